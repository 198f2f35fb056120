/*
 * Suspends waiting tasks on a shared token; unlock fires it and they compete for the flag again,
 * with no order of arrival kept.
 */
#include "zelvo-common/async_mutex.hpp"

namespace zelvo_common {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    CancellationToken released;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      // Copied under the mutex, so that an unlock happening before the wait begins still fires
      // this token.
      released = released_;
    }
    co_await released.cancelled();
  }
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  CancellationToken released;
  {
    std::lock_guard lock(mutex_);
    locked_ = false;
    released = std::exchange(released_, CancellationToken{});
  }
  released.cancel();
}

}  // namespace zelvo_common
