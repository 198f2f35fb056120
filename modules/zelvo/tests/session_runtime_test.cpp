#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/config/config.hpp"

using namespace zelvo::agents;
namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
using zelvo_common::CancellationToken;
using zelvo_testing::run_async;
using Ids = std::vector<std::string>;

namespace {

pt::Message steer_text(std::string text) { return pt::with_text(pt::new_user_message(), text); }

asio::awaitable<void> pause(std::chrono::milliseconds d = std::chrono::milliseconds(5)) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(SessionRuntimeCapacity, ReadsZelvoMaxActiveAgentsOrFallsBackTo100) {
  platform::ScopedEnv unset{"ZELVO_MAX_ACTIVE_AGENTS", std::nullopt};
  struct Case {
    std::string file;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"", 100},
      {"ZELVO_MAX_ACTIVE_AGENTS: 7\n", 7},
      {"ZELVO_MAX_ACTIVE_AGENTS: 0\n", 0},
      {"ZELVO_MAX_ACTIVE_AGENTS: -3\n", 100},
      {"ZELVO_MAX_ACTIVE_AGENTS: 2.5\n", 100},
      {"ZELVO_MAX_ACTIVE_AGENTS: many\n", 100},
  };
  for (const auto& c : cases) {
    zelvo_testing::TempDir dir;
    zelvo::config::Config config({dir.write("config.yaml", c.file)});
    EXPECT_EQ(max_active_agents(config), c.expected) << c.file;
  }
  zelvo_testing::TempDir dir;
  zelvo::config::Config config({dir.write("config.yaml", "ZELVO_MAX_ACTIVE_AGENTS: 7\n")});
  platform::ScopedEnv env{"ZELVO_MAX_ACTIVE_AGENTS", "3"};
  EXPECT_EQ(max_active_agents(config), 3u);

  EXPECT_EQ(SessionRuntime(0).capacity(), 1u);
  EXPECT_EQ(SessionRuntime(5).capacity(), 5u);
}

TEST(SessionRuntimeLastUse, TouchEvictsTheLeastRecentlyUsedIdleSessionsButNeverItself) {
  SessionRuntime one(1);
  EXPECT_EQ(one.touch("A"), Ids{});
  EXPECT_EQ(one.touch("B"), Ids{"A"});
  EXPECT_FALSE(one.is_listed("A"));
  EXPECT_EQ(one.touch("B"), Ids{});
  EXPECT_TRUE(one.is_listed("B"));

  SessionRuntime two(2);
  two.touch("A");
  two.touch("B");
  EXPECT_EQ(two.touch("C"), Ids{"A"});
  // Touching a listed session moves it to the front: C is now the least recently used.
  EXPECT_EQ(two.touch("B"), Ids{});
  EXPECT_EQ(two.touch("D"), Ids{"C"});
  EXPECT_EQ(two.touch("B"), Ids{});
  EXPECT_EQ(two.evict_over_capacity(), Ids{});
}

TEST(SessionRuntimeLastUse, BusySessionsCountButAreNeverChosen) {
  // Busy by a running turn in the active runs, or by a taken turn permit.
  for (bool by_permit : {false, true}) {
    SessionRuntime runtime(1);
    std::optional<TurnGuard> permit;
    runtime.touch("A");
    if (by_permit) {
      auto taken = runtime.confirmations()->for_session("A")->try_begin_turn();
      ASSERT_TRUE(taken);
      permit.emplace(std::move(*taken));
    } else {
      ASSERT_TRUE(runtime.active_runs()->begin("A", "t1", CancellationToken{}));
    }
    EXPECT_EQ(runtime.touch("B"), Ids{}) << by_permit;
    EXPECT_TRUE(runtime.is_listed("A"));
    EXPECT_TRUE(runtime.is_listed("B"));
    EXPECT_EQ(runtime.touch("B"), Ids{});
    if (by_permit) {
      permit.reset();
    } else {
      runtime.active_runs()->finish("A", "t1");
    }
    // A is the least recently used idle session now; no session is spared.
    EXPECT_EQ(runtime.evict_over_capacity(), Ids{"A"}) << by_permit;
    EXPECT_EQ(runtime.evict_over_capacity(), Ids{});
  }
}

TEST(SessionRuntimeLastUse, EvictionSkipsBusySessionsAndReturnsTheRestOldestFirst) {
  SessionRuntime wide(1);
  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(wide.active_runs()->begin(id, "t", CancellationToken{}));
  for (const char* id : {"A", "B", "C", "D"}) EXPECT_EQ(wide.touch(id), Ids{}) << id;
  wide.active_runs()->finish("A", "t");
  wide.active_runs()->finish("C", "t");
  // Three above capacity and B busy: the idle ones go, least recently used first, and the most
  // recently touched one is not spared here.
  EXPECT_EQ(wide.evict_over_capacity(), (Ids{"A", "C", "D"}));
  EXPECT_TRUE(wide.is_listed("B"));
  EXPECT_FALSE(wide.is_listed("D"));
}

TEST(SessionRuntimeLastUse, KeepAliveKeepsListedAndBusySessions) {
  SessionRuntime runtime(2);
  runtime.touch("A");
  runtime.touch("B");
  // Listed: kept, and its place is unchanged (A stays the least recently used).
  EXPECT_TRUE(runtime.keep_alive("A"));
  EXPECT_EQ(runtime.touch("C"), Ids{"A"});

  // Unlisted and idle: not kept, and not listed.
  EXPECT_FALSE(runtime.keep_alive("A"));
  EXPECT_FALSE(runtime.is_listed("A"));

  // Unlisted and busy: kept, listed as the least recently used.
  ASSERT_TRUE(runtime.active_runs()->begin("A", "t", CancellationToken{}));
  EXPECT_TRUE(runtime.keep_alive("A"));
  EXPECT_TRUE(runtime.is_listed("A"));
  runtime.active_runs()->finish("A", "t");
  EXPECT_EQ(runtime.touch("D"), (Ids{"A", "B"}));
}

TEST(SessionRuntimeRelease, ForgetsTheSessionEverywhereAndCancelsItsRun) {
  SessionRuntime runtime(4);
  CancellationToken turn;
  runtime.touch("S");
  runtime.touch("other");
  ASSERT_TRUE(runtime.active_runs()->begin("S", "t1", turn));
  auto entry = runtime.confirmations()->for_session("S");
  auto queue = runtime.steer_queue("S");
  runtime.install("S", 1, ClientAttachment{std::string("data"), {}});
  auto other_queue = runtime.steer_queue("other");

  run_async([&]() -> asio::awaitable<void> {
    auto guard = co_await runtime.lock_session("S");
    runtime.release("S");
    // The lock map is left alone: the guard is still the session's lock.
    EXPECT_EQ(runtime.locked_session_count(), 1u);
  }());
  EXPECT_EQ(runtime.locked_session_count(), 0u);

  EXPECT_TRUE(turn.is_cancelled());
  EXPECT_FALSE(runtime.is_listed("S"));
  EXPECT_FALSE(runtime.contains("S"));
  EXPECT_NE(runtime.confirmations()->for_session("S"), entry);
  EXPECT_NE(runtime.steer_queue("S"), queue);
  // Nothing of another session changes.
  EXPECT_TRUE(runtime.is_listed("other"));
  EXPECT_EQ(runtime.steer_queue("other"), other_queue);
  // Releasing an unknown session does nothing.
  runtime.release("unknown");
}

TEST(SessionRuntimeClients, TheLastAttachedClientIsCurrent) {
  SessionRuntime runtime(4);
  asio::io_context io;
  auto [first_sender, first_events] = zelvo_common::make_unbounded_channel<SessionNotification>(io.get_executor());
  runtime.install("S", 1, ClientAttachment{std::string("one"), first_sender});
  runtime.install("S", 2, ClientAttachment{std::string("two"), {}});
  runtime.install("T", 2, ClientAttachment{std::string("t-two"), {}});
  EXPECT_TRUE(runtime.contains("S"));
  EXPECT_TRUE(runtime.entry_matches("S", 1));
  EXPECT_FALSE(runtime.entry_matches("S", 3));
  EXPECT_FALSE(runtime.entry_matches("U", 1));
  auto with_two = runtime.sessions_with_client(2);
  std::ranges::sort(with_two);
  EXPECT_EQ(with_two, (Ids{"S", "T"}));
  EXPECT_EQ(runtime.sessions_with_client(1), Ids{"S"});

  // The current client takes no notifications: the earlier client's sender is not used.
  EXPECT_FALSE(runtime.latest_event_sender("S"));
  EXPECT_FALSE(runtime.latest_event_sender("U"));

  // Client 1 attaches again with new data: it replaces its old attachment and becomes current.
  runtime.install("S", 1, ClientAttachment{std::string("one again"), first_sender});
  auto sender = runtime.latest_event_sender("S");
  ASSERT_TRUE(sender);
  zelvo::session::SessionNameUpdate named;
  named.session_id = "S";
  named.name = "Norrick notes";
  ASSERT_TRUE(sender->send(named));
  auto received = first_events.try_receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<zelvo::session::SessionNameUpdate>(*received), named);

  // An unknown client changes nothing and answers the current attachment.
  auto current = runtime.detach("S", 9);
  ASSERT_TRUE(current);
  EXPECT_EQ(std::any_cast<std::string>(current->client_data), "one again");

  // Detaching the current client makes the previous one current.
  current = runtime.detach("S", 1);
  ASSERT_TRUE(current);
  EXPECT_EQ(std::any_cast<std::string>(current->client_data), "two");
  EXPECT_FALSE(runtime.entry_matches("S", 1));

  // The last one leaves: no attachment, and the session has no clients.
  EXPECT_FALSE(runtime.detach("S", 2));
  EXPECT_FALSE(runtime.contains("S"));
  EXPECT_FALSE(runtime.detach("S", 2));
  EXPECT_TRUE(runtime.contains("T"));

  // The runtime keeps no copy of a detached client's sender: once ours are gone, the client's
  // side sees the channel end.
  sender.reset();
  current.reset();
  { auto gone = std::move(first_sender); }
  EXPECT_EQ(run_async(first_events.receive()), std::nullopt);
}

TEST(SessionRuntimeSteering, RequestsQueueInOrderUntilTakenOrCleared) {
  SessionRuntime runtime(4);
  run_async([&]() -> asio::awaitable<void> {
    auto queue = runtime.steer_queue("S");
    EXPECT_EQ(runtime.session_lock("S"), queue);
    for (const char* text : {"a", "b", "c"}) co_await runtime.enqueue_steer("S", steer_text(text));
    auto taken = co_await queue->take_all();
    std::vector<std::string> texts;
    for (const auto& m : taken) texts.push_back(pt::concat_text(m));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE((co_await queue->take_all()).empty());

    // A cleared queue stays with whoever holds it; the session gets a new, empty one.
    co_await runtime.enqueue_steer("S", steer_text("late"));
    runtime.clear("S");
    auto fresh = runtime.steer_queue("S");
    EXPECT_NE(fresh, queue);
    EXPECT_TRUE((co_await fresh->take_all()).empty());
    EXPECT_EQ((co_await queue->take_all()).size(), 1u);
  }());
}

TEST(SessionRuntimeSteering, TakingWaitsForAProducerHoldingTheQueue) {
  // A producer and the steering step meet only under the queue's lock: the step sees a request
  // entirely or not at all, however the threads interleave.
  SessionRuntime runtime(4);
  asio::thread_pool pool(4);
  std::atomic<std::size_t> taken{0};
  constexpr int kProducers = 8;
  constexpr int kEach = 25;
  std::promise<void> done;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    std::vector<std::future<void>> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.push_back(asio::co_spawn(pool, [&, p]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await runtime.enqueue_steer("S", steer_text(std::to_string(p * 100 + i)));
      }, asio::use_future));
    auto queue = runtime.steer_queue("S");
    while (taken.load() < std::size_t{kProducers * kEach}) {
      taken += (co_await queue->take_all()).size();
      co_await pause(std::chrono::milliseconds(1));
    }
    for (auto& p : producers) p.get();
    done.set_value();
  }, asio::detached);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(taken.load(), std::size_t{kProducers * kEach});
}

TEST(SessionRuntimeLocks, ASecondLockerWaitsAndTheEntryLivesWhileAnyoneHoldsOrWaits) {
  asio::io_context io;
  SessionRuntime runtime(4);
  std::vector<std::string> log;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await runtime.lock_session("S");
    log.push_back("first holds");
    co_await pause();
    log.push_back("first releases");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(std::chrono::milliseconds(1));
    auto guard = co_await runtime.lock_session("S");
    log.push_back("second holds");
    // The first guard is gone but this holder keeps the entry: a third locker, started only now
    // (so that timer jitter cannot put it ahead of this one), must wait.
    EXPECT_EQ(runtime.locked_session_count(), 1u);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto third = co_await runtime.lock_session("S");
      log.push_back("third holds");
    }, asio::detached);
    co_await pause();
    log.push_back("second releases");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Another session's lock is independent.
    co_await pause(std::chrono::milliseconds(2));
    auto guard = co_await runtime.lock_session("T");
    log.push_back("other session holds");
  }, asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first holds", "other session holds", "first releases", "second holds",
                                           "second releases", "third holds"}));
  EXPECT_EQ(runtime.locked_session_count(), 0u);
}

TEST(SessionRuntimeLocks, AnAbandonedWaitLeavesNoEntryBehind) {
  asio::io_context io;
  SessionRuntime runtime(4);
  bool waiter_got_lock = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await runtime.lock_session("S");
    CancellationToken give_up;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await pause(std::chrono::milliseconds(1));
      give_up.cancel();
    }, asio::detached);
    auto got = co_await zelvo_common::run_unless_cancelled(give_up, runtime.lock_session("S"));
    waiter_got_lock = got.has_value();
    EXPECT_EQ(runtime.locked_session_count(), 1u);
  }, asio::detached);
  io.run();
  EXPECT_FALSE(waiter_got_lock);
  EXPECT_EQ(runtime.locked_session_count(), 0u);
}

TEST(SessionRuntimeLocks, OneHolderAtATimeAcrossThreads) {
  SessionRuntime runtime(4);
  asio::thread_pool pool(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  constexpr int kTasks = 64;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = i % 2 == 0 ? "S" : "T";
    tasks.push_back(asio::co_spawn(pool, [&, id]() -> asio::awaitable<void> {
      auto guard = co_await runtime.lock_session(id);
      if (id == "S" && inside.fetch_add(1) != 0) ++overlaps;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++entered;
      if (id == "S") inside.fetch_sub(1);
    }, asio::use_future));
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(entered.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(runtime.locked_session_count(), 0u);
}

}  // namespace
