/*
 * Tests that a session id set for a coroutine follows that coroutine and not the thread it happens
 * to run on. The helpers yield or sleep between reads of the current id, so that other tasks can
 * run before the next read. The tests cover nested scopes, many tasks sharing one or several
 * threads, a task spawned out of a scope, and a stream whose items are produced inside a scope
 * while its consumer stays outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/session_context.hpp"

namespace asio = boost::asio;
using zelvo_common::current_session_id;
using zelvo_common::session_context_scope;
using Id = std::optional<std::string>;

namespace {

// Gives other tasks on the executor a turn, so that a thread runs them in between.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Resumes from a timer, unlike yield_once, which goes straight back into the queue. The timer
// lives in the coroutine's frame and so lasts through the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the id several times, yielding between reads.
asio::awaitable<std::vector<Id>> read_repeatedly(int times) {
  // Gives times + 1 entries, because there is one more read after the last yield;
  // read_repeatedly(1) returns two.
  std::vector<Id> seen;
  for (int i = 0; i < times; ++i) {
    seen.push_back(current_session_id());
    co_await yield_once();
  }
  seen.push_back(current_session_id());
  co_return seen;
}

// Drives one coroutine to its end on an io_context of its own and returns its value. An exception
// from the task is rethrown in the completion handler and so leaves through io.run().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  io.run();
  // The value is set by now: io.run() returns once no work is left, which is after the completion
  // handler has run.
  return std::move(*result);
}

}  // namespace

TEST(SessionContext, NoneOutsideEveryScope) {
  EXPECT_EQ(current_session_id(), std::nullopt);
  auto seen = run(read_repeatedly(2));
  for (const auto& id : seen) EXPECT_EQ(id, std::nullopt);
}

TEST(SessionContext, ScopesNestAndAnAbsentIdHidesTheOuterOne) {
  auto seen = run([]() -> asio::awaitable<std::vector<Id>> {
    // The lambda has no captures, so the coroutine does not depend on the closure object, a
    // temporary that may be gone when it resumes.
    co_return co_await session_context_scope(Id("outer"), []() -> asio::awaitable<std::vector<Id>> {
      std::vector<Id> seen;
      seen.push_back(current_session_id());
      auto hidden = co_await session_context_scope(Id(), read_repeatedly(1));
      seen.insert(seen.end(), hidden.begin(), hidden.end());
      auto inner = co_await session_context_scope(Id("inner"), read_repeatedly(1));
      seen.insert(seen.end(), inner.begin(), inner.end());
      // back in the outer scope once the inner ones completed
      seen.push_back(current_session_id());
      co_await sleep_for(std::chrono::milliseconds(1));
      seen.push_back(current_session_id());
      co_return seen;
    }());
  }());
  // One "outer" at the start, two reads for each of the inner scopes, then "outer" again both
  // right after them and after a wait on a timer.
  EXPECT_EQ(seen, (std::vector<Id>{"outer", std::nullopt, std::nullopt, "inner", "inner", "outer", "outer"}));
  EXPECT_EQ(current_session_id(), std::nullopt);
}

// Interleaved tasks on one thread, and on a pool of threads where a task may resume on any of
// them: each reads only its own id at every resume.
TEST(SessionContext, TasksOfDifferentSessionsKeepTheirOwnIds) {
  // With one thread the tasks must interleave on it; with four, a task may also change threads
  // between two reads.
  for (int threads : {1, 4}) {
    asio::thread_pool pool(threads);
    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    for (int task = 0; task < 8; ++task) {
      const std::string id = "s" + std::to_string(task);
      asio::co_spawn(pool,
                     session_context_scope(Id(id),
                                           [](std::string id, std::atomic<int>& wrong,
                                              std::atomic<int>& reads) -> asio::awaitable<void> {
                                             for (int i = 0; i < 200; ++i) {
                                               if (current_session_id() != id) ++wrong;
                                               ++reads;
                                               co_await yield_once();
                                             }
                                           }(id, wrong, reads)),
                     asio::detached);
    }
    // Plain tasks in between read none.
    for (int task = 0; task < 4; ++task) {
      asio::co_spawn(pool,
                     [](std::atomic<int>& wrong, std::atomic<int>& reads) -> asio::awaitable<void> {
                       for (int i = 0; i < 200; ++i) {
                         if (current_session_id()) ++wrong;
                         ++reads;
                         co_await yield_once();
                       }
                     }(wrong, reads),
                     asio::detached);
    }
    pool.join();
    EXPECT_EQ(wrong.load(), 0) << threads << " threads";
    // Eight scoped and four plain tasks with 200 reads each, 2400 in all. Without this check a
    // task that ended early would go unnoticed, as detached discards its outcome and wrong would
    // still be 0.
    EXPECT_EQ(reads.load(), 12 * 200);
  }
}

TEST(SessionContext, TaskSpawnedUnscopedFromInsideAScopeReadsNone) {
  asio::io_context io;
  // Both start with a value that no scope sets, so an empty id at the end can only come from the
  // read inside the spawned task.
  Id in_scope = "unset";
  Id spawned = "unset";
  asio::co_spawn(io,
                 session_context_scope(Id("parent"),
                                       [](asio::io_context& io, Id& in_scope, Id& spawned) -> asio::awaitable<void> {
                                         in_scope = current_session_id();
                                         asio::co_spawn(
                                             zelvo_common::unscoped_executor(io.get_executor()),
                                             [](Id& spawned) -> asio::awaitable<void> {
                                               spawned = current_session_id();
                                               co_return;
                                             }(spawned),
                                             asio::detached);
                                         co_return;
                                       }(io, in_scope, spawned)),
                 asio::detached);
  io.run();
  EXPECT_EQ(in_scope, Id("parent"));
  EXPECT_EQ(spawned, std::nullopt);
}

namespace {

// The interface that session_context_stream is instantiated with, so that the wrapped stream is
// used just like the one inside it.
class NumberStream {
 public:
  virtual ~NumberStream() = default;
  virtual asio::awaitable<std::optional<int>> next() = 0;
};

// Produces 0..count-1 after a short wait each, recording the id seen while producing.
class RecordingStream final : public NumberStream {
 public:
  // Keeps a reference to the caller's vector, which must outlive the stream.
  RecordingStream(int count, std::vector<Id>& seen) : count_(count), seen_(seen) {}
  asio::awaitable<std::optional<int>> next() override {
    co_await sleep_for(std::chrono::milliseconds(1));
    // Recorded after the wait, when the coroutine has been resumed, and before the check for the
    // end, so the final call that returns no item leaves an entry too.
    seen_.push_back(current_session_id());
    if (produced_ == count_) co_return std::nullopt;
    co_return produced_++;
  }

 private:
  int count_;
  int produced_ = 0;
  std::vector<Id>& seen_;
};

}  // namespace

TEST(SessionContext, WrappedStreamProducesEveryItemInScopeAndEndsWithItsInner) {
  std::vector<Id> seen;
  std::vector<Id> consumer;
  auto items = run([](std::vector<Id>& seen, std::vector<Id>& consumer) -> asio::awaitable<std::vector<int>> {
    // The wrapper takes ownership of the inner stream and is called from a coroutine that is in no
    // scope itself.
    auto stream = zelvo_common::session_context_stream<NumberStream>(Id("s1"),
                                                                     std::make_unique<RecordingStream>(3, seen));
    std::vector<int> items;
    while (auto item = co_await stream->next()) {
      items.push_back(*item);
      consumer.push_back(current_session_id());
      co_await sleep_for(std::chrono::milliseconds(2));  // the consumer waits between items
    }
    co_return items;
  }(seen, consumer));
  EXPECT_EQ(items, (std::vector<int>{0, 1, 2}));
  // With a count of 3, next() runs four times: for 0, 1, 2 and for the end.
  EXPECT_EQ(seen, (std::vector<Id>(4, Id("s1"))));  // three items and the end
  // The scope covers producing only; between items the consumer has no id.
  EXPECT_EQ(consumer, (std::vector<Id>(3, std::nullopt)));
}
