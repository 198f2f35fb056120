#pragma once

// Threads for blocking work that is not the session store's (file scans, whole-file reads and
// writes, image decoding), so that no io_context thread waits on the disk. A coroutine hands its
// work over with `run_blocking` and resumes on its own executor once the work is done.

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

// A few threads, started on first use, kept until the process ends.
boost::asio::thread_pool& blocking_threads();

// Waits at most `limit` until every one of the pool's `threads` threads has finished what was
// handed to the pool before the call; true when they all did. A program calls it after its own
// event loop has stopped and before that loop is destroyed: work still queued then holds the
// loop's executor, and must run (or finish) while the loop exists.
bool wait_until_idle(boost::asio::thread_pool& pool, std::size_t threads, std::chrono::milliseconds limit);

// The same for the blocking threads, when they were started.
bool wait_for_blocking_threads(std::chrono::milliseconds limit);

// The completion token of a hand-off to a thread pool: the awaiting task's cancellation is not
// connected to the handed-off work, which cannot be stopped once it runs. (Connected, the
// library forwards a cancellation to the pool's thread, where it can reach the awaiting task's
// cancellation state after that task has already resumed and freed it.)
inline auto uncancellable_hand_off() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// Runs `work` on the blocking threads and gives its result to the awaiting coroutine, on that
// coroutine's own executor. An exception from `work` is rethrown there. Callers pass a named
// lambda (`run_blocking(std::move(work))`): g++ 12 destroys a lambda temporary of an awaited
// expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  // The task is a named local, not a temporary of the awaited expression: g++ 12 destroys such
  // temporaries twice, and with them whatever the work captured.
  if constexpr (std::is_void_v<R>) {
    auto task = [w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      w();
      co_return;
    };
    co_await boost::asio::co_spawn(blocking_threads(), std::move(task), uncancellable_hand_off());
  } else {
    auto task = [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); };
    R result = co_await boost::asio::co_spawn(blocking_threads(), std::move(task), uncancellable_hand_off());
    co_return result;
  }
}

}  // namespace zelvo_common
