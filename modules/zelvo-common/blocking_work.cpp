#include "zelvo-common/blocking_work.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include <openssl/crypto.h>

namespace zelvo_common {

namespace {

// OpenSSL's one-time set-up (its configuration file included) leaves state in the thread that
// runs it, which a pool thread keeps until the process ends. Running it here, on the thread that
// first asks for the pool, keeps the pool's threads clean when TLS clients or digests are made
// on them later.
bool openssl_started_first() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; }

const unsigned kBlockingThreadCount = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
std::atomic<bool> blocking_threads_started{false};

// The threads that reached the barrier, and whether the waiter has gone (which lets them go).
struct Barrier {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  bool released = false;
};

}  // namespace

boost::asio::thread_pool& blocking_threads() {
  [[maybe_unused]] static const bool openssl = openssl_started_first();
  static boost::asio::thread_pool threads(kBlockingThreadCount);
  blocking_threads_started.store(true, std::memory_order_release);
  return threads;
}

bool wait_until_idle(boost::asio::thread_pool& pool, std::size_t threads, std::chrono::milliseconds limit) {
  // One task per thread, each held until all have arrived: the pool runs its queue in order, so
  // once every thread holds one, everything queued before them has been run.
  auto barrier = std::make_shared<Barrier>();
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [barrier, threads] {
      std::unique_lock lock(barrier->mutex);
      ++barrier->arrived;
      barrier->changed.notify_all();
      barrier->changed.wait(lock, [&] { return barrier->released || barrier->arrived == threads; });
    });
  }
  std::unique_lock lock(barrier->mutex);
  const bool idle = barrier->changed.wait_for(lock, limit, [&] { return barrier->arrived == threads; });
  barrier->released = true;
  barrier->changed.notify_all();
  return idle;
}

bool wait_for_blocking_threads(std::chrono::milliseconds limit) {
  if (!blocking_threads_started.load(std::memory_order_acquire)) return true;
  return wait_until_idle(blocking_threads(), kBlockingThreadCount, limit);
}

}  // namespace zelvo_common
