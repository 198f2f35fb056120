#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/async_run.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/agents/services/session_runtime.hpp"

using namespace zelvo::agents;
namespace asio = boost::asio;
using zelvo_common::CancellationToken;
using zelvo_testing::run_async;
using Ids = std::vector<std::string>;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Agent services whose release step forgets the session in the runtime, as the real one begins,
// and records what it released; it takes a moment, so that other tasks run meanwhile.
class FakeServices : public SessionReleaseHost, public std::enable_shared_from_this<FakeServices> {
 public:
  explicit FakeServices(std::size_t capacity) : runtime(capacity) {}

  SessionRuntime& session_runtime() override { return runtime; }
  asio::awaitable<void> release_session(std::string session_id) override {
    log("release " + session_id);
    runtime.release(session_id);
    co_await pause(release_time);
    log("released " + session_id);
    std::lock_guard lock(mutex);
    released.push_back(std::move(session_id));
  }
  std::optional<asio::any_io_executor> background_executor() override { return executor; }

  void log(std::string line) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(line));
  }
  Ids released_ids() {
    std::lock_guard lock(mutex);
    return released;
  }

  SessionRuntime runtime;
  std::optional<asio::any_io_executor> executor;
  std::chrono::milliseconds release_time{1};
  std::mutex mutex;
  Ids released;
  std::vector<std::string> events;
};

TEST(ReleaseEvictedSessions, ReleasesOnlySessionsThatAreStillIdleAndUnlisted) {
  auto services = std::make_shared<FakeServices>(1);
  auto& runtime = services->runtime;
  for (const char* id : {"used", "busy", "idle", "running", "front"}) runtime.touch(id);
  // Each chosen id was evicted; then "used" is used again, "busy" takes its turn permit and
  // "running" begins a run before the release step gets to them.
  const Ids evicted = {"used", "busy", "idle", "running"};
  runtime.touch("used");
  auto permit = runtime.confirmations()->for_session("busy")->try_begin_turn();
  ASSERT_TRUE(permit);
  ASSERT_TRUE(runtime.active_runs()->begin("running", "t", CancellationToken{}));
  runtime.install("idle", 1, ClientAttachment{});

  run_async(release_evicted_sessions(*services, evicted));
  EXPECT_EQ(services->released_ids(), Ids{"idle"});
  EXPECT_FALSE(runtime.contains("idle"));
  // The busy ones were put back into the list; "used" never left it.
  for (const char* id : {"used", "busy", "running"}) EXPECT_TRUE(runtime.is_listed(id)) << id;
  EXPECT_EQ(runtime.locked_session_count(), 0u);

  run_async(release_evicted_sessions(*services, {}));
  EXPECT_EQ(services->released_ids(), Ids{"idle"});
}

TEST(ReleaseEvictedSessions, WaitsForEachSessionsLockAndHoldsOneAtATime) {
  asio::io_context io;
  auto services = std::make_shared<FakeServices>(1);
  auto& runtime = services->runtime;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await runtime.lock_session("B");
    services->log("holder has B");
    co_await pause(std::chrono::milliseconds(20));
    services->log("holder lets B go");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(std::chrono::milliseconds(1));
    Ids evicted = {"A", "B"};
    co_await release_evicted_sessions(*services, std::move(evicted));
    services->log("done");
  }, asio::detached);
  // While B's release waits, A's lock must already be free again.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(std::chrono::milliseconds(10));
    auto guard = co_await runtime.lock_session("A");
    services->log("other task has A");
  }, asio::detached);
  io.run();
  EXPECT_EQ(services->events, (std::vector<std::string>{"holder has B", "release A", "released A", "other task has A",
                                                         "holder lets B go", "release B", "released B", "done"}));
}

TEST(ActivateSession, ReleasesWhatFallsOutOfTheCapacityAfterGivingItsOwnLockBack) {
  auto services = std::make_shared<FakeServices>(1);
  auto& runtime = services->runtime;
  run_async(activate_session(*services, "A"));
  EXPECT_TRUE(services->released_ids().empty());
  run_async(activate_session(*services, "B"));
  EXPECT_EQ(services->released_ids(), Ids{"A"});
  EXPECT_TRUE(runtime.is_listed("B"));

  // An evicted session that keep_alive keeps (busy) is not released and stays listed.
  ASSERT_TRUE(runtime.active_runs()->begin("B", "t", CancellationToken{}));
  run_async(activate_session(*services, "C"));
  EXPECT_EQ(services->released_ids(), Ids{"A"});
  EXPECT_TRUE(runtime.is_listed("B"));
  EXPECT_TRUE(runtime.is_listed("C"));
  EXPECT_EQ(runtime.locked_session_count(), 0u);
}

TEST(ActivateSession, TwoActivationsEvictingEachOthersSessionDoNotWaitOnEachOther) {
  // Capacity 1: activating A evicts B and activating B evicts A. If an activation held its own
  // session's lock while releasing the other one, the two would wait on each other for ever.
  asio::thread_pool pool(4);
  auto services = std::make_shared<FakeServices>(1);
  services->release_time = std::chrono::milliseconds(0);
  std::vector<std::future<void>> tasks;
  for (int round = 0; round < 200; ++round) {
    for (const char* id : {"A", "B"}) {
      tasks.push_back(asio::co_spawn(pool, [services, id]() -> asio::awaitable<void> {
        co_await activate_session(*services, id);
      }, asio::use_future));
    }
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(services->runtime.locked_session_count(), 0u);
  EXPECT_FALSE(services->released_ids().empty());
}

TEST(ReleaseSessionLocked, WaitsForTheSessionsLockBeforeReleasingAnything) {
  asio::io_context io;
  auto services = std::make_shared<FakeServices>(4);
  services->runtime.touch("S");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await services->runtime.lock_session("S");
    services->log("holder has S");
    co_await pause(std::chrono::milliseconds(10));
    EXPECT_TRUE(services->runtime.is_listed("S"));
    services->log("holder lets S go");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(std::chrono::milliseconds(1));
    co_await release_session_locked(*services, "S");
  }, asio::detached);
  // A task that asks for the lock while the release runs gets it only afterwards.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(std::chrono::milliseconds(5));
    auto guard = co_await services->runtime.lock_session("S");
    services->log("next has S");
  }, asio::detached);
  io.run();
  EXPECT_EQ(services->events, (std::vector<std::string>{"holder has S", "holder lets S go", "release S", "released S",
                                                         "next has S"}));
  EXPECT_FALSE(services->runtime.is_listed("S"));
}

TEST(ReleaseSessionIfUntracked, ReleasesOnlyASessionTheRuntimeNoLongerLists) {
  auto services = std::make_shared<FakeServices>(1);
  run_async(activate_session(*services, "S"));
  run_async(release_session_if_untracked(*services, "S"));
  EXPECT_TRUE(services->released_ids().empty());
  EXPECT_TRUE(services->runtime.is_listed("S"));

  // Evicted, and not released by whoever evicted it: now it is.
  EXPECT_EQ(services->runtime.touch("T"), Ids{"S"});
  run_async(release_session_if_untracked(*services, "S"));
  EXPECT_EQ(services->released_ids(), Ids{"S"});
}

TEST(ReleaseIdleSessions, ReleasesNothingWithinTheCapacityAndTheIdleExcessBeyondIt) {
  auto services = std::make_shared<FakeServices>(2);
  auto& runtime = services->runtime;
  runtime.touch("A");
  runtime.touch("B");
  run_async(release_idle_sessions(*services));
  EXPECT_TRUE(services->released_ids().empty());

  // Turns on A and B kept the runtime above its capacity; once they end, the oldest idle one goes.
  ASSERT_TRUE(runtime.active_runs()->begin("A", "t", CancellationToken{}));
  ASSERT_TRUE(runtime.active_runs()->begin("B", "t", CancellationToken{}));
  EXPECT_EQ(runtime.touch("C"), Ids{});
  runtime.active_runs()->finish("A", "t");
  runtime.active_runs()->finish("B", "t");
  run_async(release_idle_sessions(*services));
  EXPECT_EQ(services->released_ids(), Ids{"A"});
  EXPECT_TRUE(runtime.is_listed("B"));
  EXPECT_TRUE(runtime.is_listed("C"));
}

TEST(BackgroundRelease, RunsOnceOnItsOwnTaskAndThenLetsTheServicesGo) {
  asio::io_context io;
  auto services = std::make_shared<FakeServices>(1);
  services->executor = io.get_executor();
  ASSERT_TRUE(services->runtime.active_runs()->begin("A", "t", CancellationToken{}));
  services->runtime.touch("A");
  services->runtime.touch("B");
  services->runtime.active_runs()->finish("A", "t");
  std::weak_ptr<FakeServices> watch = services;
  spawn_background_release(std::move(services));
  // The task holds the services until it has run.
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(watch.lock()->released_ids().empty());
  auto probe = watch.lock();
  io.run();
  EXPECT_EQ(probe->released_ids(), Ids{"A"});
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(BackgroundRelease, WithoutAnExecutorNothingHappens) {
  auto services = std::make_shared<FakeServices>(1);
  ASSERT_TRUE(services->runtime.active_runs()->begin("A", "t", CancellationToken{}));
  services->runtime.touch("A");
  services->runtime.touch("B");
  services->runtime.active_runs()->finish("A", "t");
  spawn_background_release(services);
  EXPECT_EQ(services.use_count(), 1);
  EXPECT_TRUE(services->released_ids().empty());
  EXPECT_TRUE(services->runtime.is_listed("A"));
}

TEST(BackgroundRelease, TheEndOfALiveVoiceReservationReleasesTheSessionsItKeptAlive) {
  asio::io_context io;
  auto services = std::make_shared<FakeServices>(1);
  services->executor = io.get_executor();
  auto& runtime = services->runtime;
  runtime.active_runs()->set_services(services);
  // A live-voice conversation holds A; B comes in and cannot push A out.
  ASSERT_TRUE(runtime.active_runs()->reserve("A"));
  runtime.touch("A");
  EXPECT_EQ(runtime.touch("B"), Ids{});
  runtime.active_runs()->release_reservation("A");
  EXPECT_TRUE(services->released_ids().empty());  // on its own task, not in the caller's
  io.run();
  EXPECT_EQ(services->released_ids(), Ids{"A"});
  EXPECT_FALSE(runtime.is_listed("A"));

  // Once the services are gone, releasing a reservation starts nothing.
  auto orphan = std::make_unique<SessionRuntime>(1);
  {
    auto gone = std::make_shared<FakeServices>(1);
    gone->executor = io.get_executor();
    orphan->active_runs()->set_services(gone);
  }
  ASSERT_TRUE(orphan->active_runs()->reserve("X"));
  orphan->touch("X");
  orphan->touch("Y");
  orphan->active_runs()->release_reservation("X");
  io.restart();
  EXPECT_EQ(io.run(), 0u);
  EXPECT_TRUE(orphan->is_listed("X"));
}

}  // namespace
