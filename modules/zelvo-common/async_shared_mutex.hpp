#pragma once

// A readers-writer lock without data for coroutines: any number of tasks share it, or one task
// holds it alone. A task waiting to hold it alone keeps new sharers out, so it is not starved by
// a steady stream of them. Waiting never blocks a thread, and a task abandoned while it waits
// simply stops waiting.

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"

namespace zelvo_common {

class AsyncSharedMutex {
 public:
  // Releases a shared hold.
  class SharedGuard {
   public:
    explicit SharedGuard(AsyncSharedMutex* m) : m_(m) {}
    SharedGuard(SharedGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard() { release(); }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock_shared();
    }

   private:
    AsyncSharedMutex* m_;
  };

  // Releases the sole hold.
  class Guard {
   public:
    explicit Guard(AsyncSharedMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    AsyncSharedMutex* m_;
  };

  boost::asio::awaitable<SharedGuard> lock_shared() {
    for (;;) {
      CancellationToken changed;
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && writers_waiting_ == 0) {
          ++readers_;
          co_return SharedGuard(this);
        }
        changed = changed_;
      }
      co_await changed.cancelled();
    }
  }

  boost::asio::awaitable<Guard> lock() {
    WaitingWriter waiting(this);
    for (;;) {
      CancellationToken changed;
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && readers_ == 0) {
          writer_ = true;
          waiting.taken_locked();
          co_return Guard(this);
        }
        changed = changed_;
      }
      co_await changed.cancelled();
    }
  }

  // How many tasks share the lock now; for tests and diagnostics.
  std::size_t shared_holders() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  // Counts a task waiting for the sole hold while it waits, also when it is abandoned.
  class WaitingWriter {
   public:
    explicit WaitingWriter(AsyncSharedMutex* m) : m_(m) {
      std::lock_guard lock(m_->mutex_);
      ++m_->writers_waiting_;
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;
    // Called with the mutex held, once the hold is taken.
    void taken_locked() {
      --m_->writers_waiting_;
      waiting_ = false;
    }
    ~WaitingWriter() {
      if (!waiting_) return;
      {
        std::lock_guard lock(m_->mutex_);
        --m_->writers_waiting_;
      }
      // Sharers that held back for this task may go on now.
      m_->wake();
    }

   private:
    AsyncSharedMutex* m_;
    bool waiting_ = true;
  };

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --readers_ == 0;
    }
    if (last) wake();
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      writer_ = false;
    }
    wake();
  }
  // Fires and replaces the token, so that every waiting task looks again.
  void wake() {
    CancellationToken changed;
    {
      std::lock_guard lock(mutex_);
      changed = std::exchange(changed_, CancellationToken{});
    }
    changed.cancel();
  }

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  CancellationToken changed_;
};

}  // namespace zelvo_common
