#pragma once

// The threads that run the session store's blocking work (every SQLite call), apart from the
// io_context threads. A coroutine hands its work over with `on_database_threads` (reads) or
// `on_writer_thread` (writes) and resumes on its own executor once the work is done. Only the
// store's own sources include this, and the program's entry for wait_for_database_threads.

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo/session/store_counters.hpp"

namespace zelvo::session {

// As many threads as the serving pool has connections, started on first use.
boost::asio::thread_pool& database_threads();
// One thread for every write of the process: writes run one at a time, in the order they were
// handed over, and a write waiting for another process's lock holds up no read.
boost::asio::thread_pool& writer_thread();

// Waits at most `limit` for the reads and writes handed to the store's threads so far (see
// zelvo_common::wait_until_idle); true when they all finished. Threads never started are idle.
bool wait_for_database_threads(std::chrono::milliseconds limit);

// Runs `work` on `threads`; the awaiting coroutine resumes on its own executor with the result.
// An exception from `work` is rethrown in the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& threads, F work) {
  using R = std::invoke_result_t<F&>;
  counting::add(counting::Counter::Handoffs);
  co_return co_await boost::asio::co_spawn(
      threads, [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); },
      zelvo_common::uncancellable_hand_off());
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_database_threads(F work) {
  return run_on(database_threads(), std::move(work));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_writer_thread(F work) {
  return run_on(writer_thread(), std::move(work));
}

}  // namespace zelvo::session
