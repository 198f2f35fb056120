#include "zelvo-common/blocking_work.hpp"

#include <algorithm>
#include <thread>

#include <openssl/crypto.h>

namespace zelvo_common {

namespace {

// OpenSSL's one-time set-up (its configuration file included) leaves state in the thread that
// runs it, which a pool thread keeps until the process ends. Running it here, on the thread that
// first asks for the pool, keeps the pool's threads clean when TLS clients or digests are made
// on them later.
bool openssl_started_first() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; }

}  // namespace

boost::asio::thread_pool& blocking_threads() {
  [[maybe_unused]] static const bool openssl = openssl_started_first();
  static boost::asio::thread_pool threads(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
  return threads;
}

}  // namespace zelvo_common
