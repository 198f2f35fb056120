#pragma once

// Runs a list of tasks at the same time on the current executor and waits for all of them; the
// results come back in the order of the list, not in the order of completion. An exception of a
// task is rethrown once all have ended. Results must be default-constructible.
//
// The tasks report into one shared state and the last one to end wakes the waiting task. (The
// library's ranged parallel group reads its list of operations after starting them, which races
// with a waiting task that is resumed on another thread and frees that list.)

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto executor = co_await boost::asio::this_coro::executor;
  struct State {
    State(const decltype(executor)& ex, std::size_t count)
        : done(ex, 1), remaining(count), results(count), errors(count) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::mutex mutex;
    std::size_t remaining;
    std::vector<T> results;
    std::vector<std::exception_ptr> errors;
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(executor, std::move(tasks[i]), [state, i](std::exception_ptr error, T value) {
      {
        std::lock_guard lock(state->mutex);
        if (error)
          state->errors[i] = error;
        else
          state->results[i] = std::move(value);
        if (--state->remaining != 0) return;
      }
      state->done.try_send(boost::system::error_code{});
    });
  }
  co_await state->done.async_receive(boost::asio::use_awaitable);
  for (const auto& error : state->errors)
    if (error) std::rethrow_exception(error);
  std::vector<T> results = std::move(state->results);
  co_return results;
}

}  // namespace zelvo_common
