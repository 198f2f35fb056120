/*
 * Checks how AsyncSharedMutex orders sharers and a sole holder, with each test body a coroutine
 * driven by run_async. Competing lockers are spawned on the same executor and report through
 * captured locals, so the main coroutine has to suspend on timers to give them turns and has to
 * outlast them. A hold ends through release() or when its object goes out of scope.
 */
#include "zelvo-common/async_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_common::AsyncSharedMutex;

// Lets the other tasks of the context run until `done` holds (or a deadline passes).
awaitable<bool> until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // Suspending instead of blocking the thread lets the spawned coroutines proceed between two
    // checks.
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asks again, so a condition met during the last wait still counts.
  co_return done();
}

TEST(AsyncSharedMutex, SharersOverlapAndTheSoleHolderWaitsForThem) {
  std::vector<std::string> events;
  zelvo_testing::run_async([&]() -> awaitable<void> {
    AsyncSharedMutex mutex;
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock_shared();
    auto second = co_await mutex.lock_shared();
    EXPECT_EQ(mutex.shared_holders(), 2u);
    bool writer_in = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto sole = co_await mutex.lock();
      writer_in = true;
      events.push_back("writer");
    }, asio::detached);
    bool late_reader_in = false;
    // Waits behind the waiting writer, not beside the sharers.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto hold = co_await mutex.lock_shared();
      late_reader_in = true;
      events.push_back("late reader");
    }, asio::detached);
    // Gives both spawned coroutines time to reach their lock calls; otherwise the two checks below
    // could pass merely because neither had started.
    asio::steady_timer settle(ex, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_FALSE(writer_in);
    EXPECT_FALSE(late_reader_in);
    // Drops the sharers from two to one, which must not yet admit the writer.
    first.release();
    asio::steady_timer still(ex, 20ms);
    co_await still.async_wait(asio::use_awaitable);
    EXPECT_FALSE(writer_in);
    second.release();
    const bool both = co_await until([&] { return writer_in && late_reader_in; });
    EXPECT_TRUE(both);
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncSharedMutex, AnAbandonedWriterLetsSharersIn) {
  zelvo_testing::run_async([]() -> awaitable<void> {
    using asio::experimental::awaitable_operators::operator||;
    AsyncSharedMutex mutex;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock_shared();
    asio::steady_timer give_up(ex, 10ms);
    // The writer's wait loses the race and is abandoned.
    auto outcome = co_await (mutex.lock() || give_up.async_wait(asio::use_awaitable));
    // The variant's index follows operand order: 0 is the lock, 1 the timer. The lock cannot win
    // while `held` is alive.
    EXPECT_EQ(outcome.index(), 1u);
    // If the abandoned writer still counted as waiting, this request would queue behind it and
    // never finish.
    auto again = co_await mutex.lock_shared();
    EXPECT_EQ(mutex.shared_holders(), 2u);
    again.release();
    held.release();
    auto sole = co_await mutex.lock();
    EXPECT_EQ(mutex.shared_holders(), 0u);
  }());
}

}  // namespace
