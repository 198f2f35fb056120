/*
 * Runs lists of coroutines through `join_all` on a thread pool and checks the order of the
 * results, the failure path, the empty list and many tasks ending at once. Small coroutines stand
 * for slow, instant and failing work. `run_on_pool` starts the joined task on the pool and blocks
 * the test thread until it has a value or an exception.
 */
#include "zelvo-common/join_all.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace zelvo_common {
namespace {

boost::asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return value;
}

boost::asio::awaitable<int> at_once(int value) { co_return value; }

boost::asio::awaitable<int> failing() {
  // The co_return after the throw makes this a coroutine. Without it the exception would leave the
  // call itself, before join_all had a task to run.
  throw std::runtime_error("task failed");
  co_return 0;
}

template <class T>
T run_on_pool(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  // Capturing `result` by reference works because the function waits in `get` until the handler
  // has set it. An exception passes through the promise and is thrown again by `get`.
  boost::asio::co_spawn(pool, std::move(task), [&result](std::exception_ptr e, T value) {
    if (e)
      result.set_exception(e);
    else
      result.set_value(std::move(value));
  });
  return future.get();
}

TEST(JoinAll, ResultsComeInListOrderWhateverOrderTheTasksEnd) {
  boost::asio::thread_pool pool(4);
  std::vector<boost::asio::awaitable<int>> tasks;
  // The first task ends last, so results stored in order of completion would not read 1, 2, 3.
  tasks.push_back(after(std::chrono::milliseconds(30), 1));
  tasks.push_back(after(std::chrono::milliseconds(10), 2));
  tasks.push_back(at_once(3));
  EXPECT_EQ(run_on_pool(pool, join_all(std::move(tasks))), (std::vector<int>{1, 2, 3}));
}

TEST(JoinAll, AFailedTaskIsRethrownAfterTheOthersEnded) {
  boost::asio::thread_pool pool(4);
  std::vector<boost::asio::awaitable<int>> tasks;
  tasks.push_back(at_once(1));
  tasks.push_back(failing());
  tasks.push_back(after(std::chrono::milliseconds(10), 3));
  EXPECT_THROW(run_on_pool(pool, join_all(std::move(tasks))), std::runtime_error);
}

TEST(JoinAll, NoTasksGiveNoResults) {
  boost::asio::thread_pool pool(1);
  EXPECT_TRUE(run_on_pool(pool, join_all(std::vector<boost::asio::awaitable<int>>{})).empty());
}

// Tasks that end at once on other threads while the list is still being started: the waiting
// task must not be resumed before every task was started, nor read anything freed.
TEST(JoinAll, ManyInstantTasksOnManyThreads) {
  boost::asio::thread_pool pool(8);
  for (int round = 0; round < 200; ++round) {
    std::vector<boost::asio::awaitable<int>> tasks;
    for (int i = 0; i < 16; ++i) tasks.push_back(at_once(i));
    const auto results = run_on_pool(pool, join_all(std::move(tasks)));
    ASSERT_EQ(results.size(), 16u);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(results[static_cast<std::size_t>(i)], i);
  }
}

}  // namespace
}  // namespace zelvo_common
