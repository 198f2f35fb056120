#pragma once

// A lock without data for coroutines: taken by a task and released by its guard; waiting never
// blocks a thread, and a task that is abandoned while it waits simply stops waiting.

#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"

namespace zelvo_common {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  boost::asio::awaitable<Guard> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  // Fired and replaced at every unlock, so that the waiting tasks try again.
  CancellationToken released_;
};

}  // namespace zelvo_common
