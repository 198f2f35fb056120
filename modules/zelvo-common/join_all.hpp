#pragma once

// Runs a list of tasks at the same time on the current executor and waits for all of them; the
// results come back in the order of the list, not in the order of completion. An exception of a
// task is rethrown once all have ended. Results must be default-constructible.

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, std::move(tasks.front()), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred));
  auto joined = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                    .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (const auto& error : std::get<1>(joined))
    if (error) std::rethrow_exception(error);
  std::vector<T> results = std::move(std::get<2>(joined));
  co_return results;
}

}  // namespace zelvo_common
