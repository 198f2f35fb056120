/*
 * Creates the store's two thread pools on first call and lets shutdown wait for whichever exist,
 * tracked by one atomic flag per pool.
 */
#include "zelvo/session/database_threads.hpp"

#include <atomic>

#include "zelvo-common/blocking_work.hpp"

#include "zelvo/session/conversation_rows.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::session {

namespace {
std::atomic<bool> readers_started{false};
std::atomic<bool> writer_started{false};
}  // namespace

boost::asio::thread_pool& database_threads() {
  // Statics are destroyed in reverse order, so constructing the workers' holder first keeps it
  // alive until this pool is gone.
  construct_decode_workers();
  static boost::asio::thread_pool pool(kServingPoolSize);
  readers_started.store(true, std::memory_order_release);
  return pool;
}

boost::asio::thread_pool& writer_thread() {
  construct_decode_workers();
  static boost::asio::thread_pool pool(1);
  writer_started.store(true, std::memory_order_release);
  return pool;
}

bool wait_for_database_threads(std::chrono::milliseconds limit) {
  bool idle = true;
  if (readers_started.load(std::memory_order_acquire)) {
    idle = zelvo_common::wait_until_idle(database_threads(), kServingPoolSize, limit) && idle;
  }
  if (writer_started.load(std::memory_order_acquire)) {
    // The wait stands left of `&&`, so it runs even when the readers did not finish.
    idle = zelvo_common::wait_until_idle(writer_thread(), 1, limit) && idle;
  }
  return idle;
}

}  // namespace zelvo::session
