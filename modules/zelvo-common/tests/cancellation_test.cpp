/*
 * Exercises a cancellation token and the wrapper that races it against a coroutine. The wrapped
 * work is a timer that returns a number, and run_async drives each coroutine from the plain test
 * body. The wrapper gives back the work's value if it finishes, or an empty result if the token
 * stops it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "zelvo-common/cancellation.hpp"

using zelvo_common::CancellationToken;
using zelvo_common::run_unless_cancelled;
using zelvo_testing::run_async;

namespace {

boost::asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return value;
}

TEST(CancellationToken, CopiesShareOneStateAndCancelIsIdempotent) {
  CancellationToken token;
  auto copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.same_as(token));
  EXPECT_FALSE(CancellationToken{}.same_as(token));
}

TEST(CancellationToken, FinishedWorkWinsAndUnfinishedWorkIsStopped) {
  CancellationToken quiet;
  EXPECT_EQ(run_async(run_unless_cancelled(quiet, sleep_then(std::chrono::milliseconds(1), 7))), 7);

  CancellationToken fired;
  fired.cancel();
  EXPECT_FALSE(run_async(run_unless_cancelled(fired, sleep_then(std::chrono::milliseconds(1), 7))));
}

TEST(CancellationToken, ACancelFromAnotherThreadStopsAWaitingTask) {
  CancellationToken token;
  // The lambda holds its own copy of the token, so this cancel reaches the waiting task only
  // through the state that copies share.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // The timer needs an hour, so an empty result can only come from the cancel sent after about 20
  // ms.
  auto result = run_async(run_unless_cancelled(token, sleep_then(std::chrono::hours(1), 1)));
  // Joined before the checks because destroying a joinable std::thread ends the process.
  canceller.join();
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
