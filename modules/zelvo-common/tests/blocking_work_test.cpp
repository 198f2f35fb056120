#include "zelvo-common/blocking_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/async_run.hpp"
#include "zelvo-common/session_context.hpp"

namespace {

using zelvo_common::run_blocking;
using zelvo_testing::run_async;

struct Outcome {
  std::string text;
  std::thread::id worked_on;
  std::thread::id resumed_on;
};

// Work that owns what it captured (heap-held text and a move-only value), run on the blocking
// threads; the caller resumes on its own thread with the result.
boost::asio::awaitable<Outcome> owned_work() {
  auto owned = std::make_unique<std::string>(std::string(100, 'x'));
  std::thread::id worked_on;
  auto work = [text = std::string(64, 'y'), owned = std::move(owned), &worked_on] {
    worked_on = std::this_thread::get_id();
    return text + *owned;
  };
  std::string text = co_await run_blocking(std::move(work));
  co_return Outcome{std::move(text), worked_on, std::this_thread::get_id()};
}

TEST(BlockingWork, RunsOwnedWorkElsewhereAndResumesTheCaller) {
  for (int i = 0; i < 20; ++i) {
    const auto outcome = run_async(owned_work());
    EXPECT_EQ(outcome.text, std::string(64, 'y') + std::string(100, 'x'));
    EXPECT_NE(outcome.worked_on, std::this_thread::get_id());
    EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
  }
}

boost::asio::awaitable<std::string> void_and_failing_work() {
  std::string log;
  auto append = [&log, suffix = std::string("done")] { log += suffix; };
  co_await run_blocking(std::move(append));
  auto fail = [why = std::string("disk gone")]() -> int { throw std::runtime_error(why); };
  try {
    const int never = co_await run_blocking(std::move(fail));
    log += std::to_string(never);
  } catch (const std::runtime_error& e) {
    log += std::string(" / ") + e.what();
  }
  co_return log;
}

TEST(BlockingWork, VoidWorkCompletesAndAnExceptionReachesTheCaller) {
  EXPECT_EQ(run_async(void_and_failing_work()), "done / disk gone");
}

TEST(BlockingWork, WaitingUntilIdleSeesQueuedWorkFinishAndGivesUpOnWorkThatHangs) {
  using namespace std::chrono_literals;
  boost::asio::thread_pool pool(2);
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    boost::asio::post(pool, [&finished] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  EXPECT_TRUE(zelvo_common::wait_until_idle(pool, 2, 5s));
  EXPECT_EQ(finished.load(), 5);

  // One thread held until released: the wait gives up, and its own tasks do not stay behind.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  boost::asio::post(pool, [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(zelvo_common::wait_until_idle(pool, 2, 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(zelvo_common::wait_until_idle(pool, 2, 5s));
  pool.join();
}

// A hand-off that loses a race: the parent's cancellation reaches the handed-off task while its
// work runs, and the parent must still get its answer (the library used to throw the
// cancellation out of the task's own frame, which ends the program).
boost::asio::awaitable<int> lost_races() {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  int won_by_timer = 0;
  for (int i = 0; i < 20; ++i) {
    auto slow = [] {
      std::this_thread::sleep_for(5ms);
      return 1;
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    auto raced = co_await (run_blocking(std::move(slow)) || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) ++won_by_timer;

    // The same through a scope of its own on the caller's executor.
    boost::asio::steady_timer again(co_await boost::asio::this_coro::executor, 1ms);
    auto scoped = zelvo_common::session_context_scope<int>("s", [](std::chrono::milliseconds wait) -> boost::asio::awaitable<int> {
      boost::asio::steady_timer inner(co_await boost::asio::this_coro::executor, wait);
      boost::system::error_code ignored;
      co_await inner.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      co_return 2;
    }(5ms));
    auto second = co_await (std::move(scoped) || again.async_wait(boost::asio::use_awaitable));
    if (second.index() == 1) ++won_by_timer;
  }
  co_return won_by_timer;
}

TEST(BlockingWork, AHandOffThatLosesARaceStillAnswersItsParent) {
  EXPECT_GT(run_async(lost_races()), 0);
}

}  // namespace
