#pragma once

// Threads for blocking work that is not the session store's (file scans, whole-file reads and
// writes, image decoding), so that no io_context thread waits on the disk. A coroutine hands its
// work over with `run_blocking` and resumes on its own executor once the work is done.

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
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
      // The work cannot be stopped once it runs. A cancellation of the awaiting task must not
      // reach the hand-back either: the library would throw it out of the task's own frame.
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      w();
    };
    co_await boost::asio::co_spawn(blocking_threads(), std::move(task), boost::asio::use_awaitable);
  } else {
    auto task = [w = std::move(work)]() mutable -> boost::asio::awaitable<R> {
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      co_return w();
    };
    R result = co_await boost::asio::co_spawn(blocking_threads(), std::move(task), boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace zelvo_common
