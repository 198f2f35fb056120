/*
 * Exercises the inventory refresh from planning to storing, against a test database, a test
 * registry and a listing provider whose answer, failure or delay the tests choose. Planning marks
 * an entry's key in an in-memory set and records the start of the attempt in the database. Running
 * a refresh then asks the provider for its models, writes the list or the error under the planned
 * identity, and takes the key out of the set. Tests that plan without running must release the
 * keys themselves before planning the same entry again. The concurrent cases share a single
 * io_context, so their tasks take turns at suspension points.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "inventory_test_support.hpp"
#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/inventory/inventory_refresh.hpp"

namespace zelvo::providers {
namespace {

using inventory_test::EntrySettings;
using inventory_test::ListingProvider;
using inventory_test::TestRegistry;
using inventory_test::TestStore;
using session::test_support::open_plain;
using zelvo_testing::run_async;
namespace pt = zelvo_provider_types;

// The name has to be the one the inventory code logs under, because the captures below see just
// what passes through this logger.
spdlog::logger& inventory_logger() { return *zelvo_common::log_target("zelvo::providers::inventory"); }

// A failed plan is reported as a test failure and comes back empty, so a caller has to check the
// size of `started` before it indexes into it.
InventoryRefreshPlan plan(TestStore& t, TestRegistry& reg, std::vector<std::string> ids, bool force) {
  auto r = run_async(inventory_plan_refreshes(t.inventory, reg.handle(), std::move(ids), force));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : InventoryRefreshPlan{};
}

std::vector<std::string> started_ids(const InventoryRefreshPlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.started) out.push_back(s.provider_id);
  return out;
}

// Looks in the in-memory set by `inventory_key` alone. The database row plays no part, so an entry
// can be stored and unmarked at the same time.
bool marked(TestStore& t, const InventoryIdentity& identity) {
  return t.inventory.refreshing_keys().read().contains(identity.inventory_key);
}

// The identity is worked out from the registry's current settings, so a call made after a settings
// change gives a different key from one made before it.
InventoryIdentity identity_of(TestStore& t, TestRegistry& reg, std::string id) {
  return run_async(inventory_provider_status(t.inventory, reg.handle(), std::move(id))).value()->identity;
}

// nullopt means that no row exists for the key. A read that fails makes value() throw, so it
// cannot pass for a missing row.
std::optional<ProviderInventoryEntry> stored(TestStore& t, const InventoryIdentity& identity) {
  return run_async(inventory_read_models(t.inventory, identity)).value();
}

// Waits, on the calling coroutine's executor, until `condition` holds or ten seconds pass.
boost::asio::awaitable<bool> wait_until(std::function<bool()> condition) {
  // The timer runs on the caller's own executor, so waiting suspends this coroutine and lets the
  // tasks that share its thread run and make the condition true.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    // The condition is tested before the deadline, so a condition that becomes true late still
    // counts. On timeout the caller gets false and can fail the test instead of hanging.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Runs every task on one io_context until all have ended; rethrows the first failure.
void run_together(std::vector<boost::asio::awaitable<void>> tasks) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  for (auto& task : tasks) {
    // co_spawn starts nothing until io.run() is called, so the tasks are all queued before the
    // first one runs. The handlers execute on the thread inside run(), so `failure` needs no lock;
    // later exceptions are dropped in favour of the first.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
    });
  }
  // run() returns when no work is left. That includes coroutines the tasks have spawned onto the
  // same executor themselves, which the test with a refresh on its own task relies on.
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(InventoryRefresh, PlansExamineCandidatesInOrderAndReportSkips) {
  TestStore t;
  TestRegistry reg;
  reg.add("b");
  reg.add("a");
  reg.add("off", EntrySettings{.configured = false});
  // The repeated "b" is planned once and the result is in id order, not request order: b, a, b,
  // ghost becomes a, b. "off" was not asked for, so it is not reported as skipped either.
  auto p = plan(t, reg, {"b", "a", "b", "ghost"}, false);
  EXPECT_EQ(started_ids(p), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.skipped, (std::vector<SkippedInventoryRefresh>{{"ghost", InventoryRefreshSkipReason::unknown_provider}}));
  const auto a = identity_of(t, reg, "a");
  EXPECT_EQ(p.started[0].identity, a);
  EXPECT_TRUE(marked(t, a));
  const auto entry = stored(t, a);
  ASSERT_TRUE(entry.has_value()) << "the attempt start is recorded when planned";
  EXPECT_TRUE(entry->last_refresh_attempt_at.has_value());
  EXPECT_FALSE(entry->last_updated_at.has_value());
  // No refresh runs in this test, so nothing else would free the two keys, and the forced plan
  // below would skip both as already refreshing.
  inventory_release_keys(t.inventory, {p.started[0].identity, p.started[1].identity});

  // An empty id list stands for all registered entries, which brings in "off". Forcing is needed
  // because "a" and "b" have just had an attempt recorded, and an unforced plan could hold them
  // back for that.
  auto all = plan(t, reg, {}, true);
  EXPECT_EQ(started_ids(all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all.skipped, (std::vector<SkippedInventoryRefresh>{{"off", InventoryRefreshSkipReason::not_configured}}));
  EXPECT_EQ(session::test_support::query_int(*open_plain(t.database()),
                                             "SELECT count(*) FROM provider_inventory_entries"),
            2)
      << "skipped candidates write nothing";
}

TEST(InventoryRefresh, AFailedAttemptRecordReleasesEveryKeyThePlanMarked) {
  TestStore t;
  TestRegistry reg;
  for (const char* id : {"a", "b", "c", "d"}) reg.add(id);
  const auto a = identity_of(t, reg, "a");
  const auto b = identity_of(t, reg, "b");
  const auto c = identity_of(t, reg, "c");
  // "d" gets a row with an error before the plan. Recording an attempt start clears that error, so
  // finding "old" at the end shows that planning stopped at "c" and did not reach "d".
  ASSERT_TRUE(run_async(inventory_record_attempt_result(t.inventory, identity_of(t, reg, "d"), "old")).has_value());
  // The trigger refuses just the row of "c". Candidates are taken in id order, so "a" and "b" have
  // been marked and recorded by the time the plan fails.
  ASSERT_TRUE(open_plain(t.database())
                  ->run("CREATE TRIGGER refuse BEFORE INSERT ON provider_inventory_entries WHEN NEW.provider_id = 'c' "
                        "BEGIN SELECT RAISE(ABORT, 'no room for c'); END"));
  auto r = run_async(inventory_plan_refreshes(t.inventory, reg.handle(), {}, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("no room for c"), std::string::npos);
  // The caller gets an error instead of a list of started refreshes, so it has nothing to release.
  // A key left marked here would block later plans for that entry.
  for (const auto* identity : {&a, &b, &c}) EXPECT_FALSE(marked(t, *identity)) << identity->provider_id;
  // The rows written for "a" and "b" stay: the failure undoes the marks in memory, not the
  // attempts already recorded.
  EXPECT_TRUE(stored(t, a).has_value());
  EXPECT_TRUE(stored(t, b).has_value());
  EXPECT_EQ(stored(t, identity_of(t, reg, "d"))->last_refresh_error, "old") << "candidates after the failure are not examined";
}

TEST(InventoryRefresh, AFailedEntryReadReleasesTheEarlierCandidates) {
  TestStore t;
  TestRegistry reg;
  reg.add("a");
  reg.add("b");
  const auto a = identity_of(t, reg, "a");
  const auto b = identity_of(t, reg, "b");
  // Creates the row that the UPDATE below damages. Without it the UPDATE would match nothing and
  // still succeed, and the plan would not fail.
  ASSERT_TRUE(run_async(inventory_record_attempt_start(t.inventory, b)).has_value());
  // 'never' does not parse as a time, so reading the entry of "b" fails. By then "a" has been
  // planned and its key marked.
  ASSERT_TRUE(open_plain(t.database())
                  ->run("UPDATE provider_inventory_entries SET last_refresh_attempt_at = 'never' WHERE provider_id = 'b'"));
  EXPECT_FALSE(run_async(inventory_plan_refreshes(t.inventory, reg.handle(), {}, true)).has_value());
  EXPECT_FALSE(marked(t, a));
}

TEST(InventoryRefresh, ConcurrentPlansOfOneConfigurationStartItOnce) {
  for (const bool force : {false, true}) {
    // Each round needs its own store and registry, since the winning plan leaves its key marked
    // and its attempt recorded.
    TestStore t;
    TestRegistry reg;
    reg.add("a");
    // Sized before the tasks are made, because the coroutines keep references to the slots and
    // growing the vector would leave those dangling.
    std::vector<InventoryRefreshPlan> plans(2);
    std::vector<boost::asio::awaitable<void>> tasks;
    for (auto& slot : plans) {
      // The lambda captures nothing and takes what it needs as parameters. The closure is
      // destroyed at the end of this statement, before the coroutine has run, whereas parameters
      // are kept in the coroutine's frame. The objects referred to outlive run_together().
      tasks.push_back([](TestStore& t, TestRegistry& reg, InventoryRefreshPlan& out, bool force) -> boost::asio::awaitable<void> {
        std::vector<std::string> ids{"a"};
        auto r = co_await inventory_plan_refreshes(t.inventory, reg.handle(), std::move(ids), force);
        EXPECT_TRUE(r.has_value());
        if (r) out = std::move(*r);
      }(t, reg, slot, force));
    }
    run_together(std::move(tasks));
    EXPECT_EQ(plans[0].started.size() + plans[1].started.size(), 1U) << "force " << force;
    ASSERT_EQ(plans[0].skipped.size() + plans[1].skipped.size(), 1U);
    // Either plan may win, so the skip is taken from whichever of the two has one.
    const auto reason = (plans[0].skipped.empty() ? plans[1] : plans[0]).skipped[0].reason;
    if (force) {
      EXPECT_EQ(reason, InventoryRefreshSkipReason::already_refreshing);
    } else {
      // Without force the loser can be stopped by the marked key or by the attempt the winner has
      // just recorded, depending on how the two interleave. With force the recent attempt does not
      // count, which leaves the marked key as the single reason.
      EXPECT_TRUE(reason == InventoryRefreshSkipReason::already_refreshing || reason == InventoryRefreshSkipReason::backoff);
    }
  }
}

TEST(InventoryRefresh, ASuccessfulRefreshStoresTheListAndShowsIt) {
  TestStore t;
  TestRegistry reg;
  reg.add("a", EntrySettings{.toolshim = true, .known_models = {"zz-known"}});
  auto provider = std::make_shared<ListingProvider>("a");
  // The listing names three models. The embedding model is dropped when the list is stored, and
  // the entry's known model follows the listed ones in the view, which gives zz-one, zz-two,
  // zz-known.
  provider->models = std::vector<std::string>{"zz-one", "text-embedding-zz", "zz-two"};
  zelvo_testing::LogCapture log(inventory_logger(), spdlog::level::warn);
  std::optional<ProviderInventoryView> view;
  run_async(inventory_refresh_provider(t.inventory, reg.handle(), "a", "session init", provider, view));
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_TRUE(provider->last_toolshim.load()) << "the entry's toolshim flag reaches the listing";
  ASSERT_TRUE(view.has_value());
  std::vector<std::string> ids;
  for (const auto& m : view->models) ids.push_back(m.model_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zz-one", "zz-two", "zz-known"}));
  EXPECT_FALSE(view->refreshing);
  ASSERT_TRUE(view->last_updated_at.has_value());
  // A successful refresh leaves one and the same time in both fields, replacing the attempt time
  // that was recorded at planning.
  EXPECT_EQ(view->last_updated_at, view->last_refresh_attempt_at);
  EXPECT_EQ(view->last_refresh_error, std::nullopt);
  EXPECT_TRUE(log.lines().empty());

  // Fresh now: the provider is not asked again, nothing is logged, the slot still gets the view.
  view.reset();
  run_async(inventory_refresh_provider(t.inventory, reg.handle(), "a", "session init", provider, view));
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_TRUE(view.has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(InventoryRefresh, ProviderFailuresAreRecordedAndTheKeyFreed) {
  // `recorded` is the exact text expected in the row, in the view and at the end of the log line.
  // When `throws` is set it is a fixed text, not the message of the exception.
  struct Case {
    const char* name;
    bool throws;
    std::optional<pt::ProviderError> error;
    std::string recorded;
  };
  const Case cases[] = {
      {"throws", true, std::nullopt, std::string(kRefreshTaskPanicked)},
      {"authentication", false, pt::ProviderError::authentication("bad key"),
       pt::ProviderError::authentication("bad key").to_string()},
      {"service down", false, pt::ProviderError::network_error("connection refused"),
       pt::ProviderError::network_error("connection refused").to_string()},
  };
  for (const auto& c : cases) {
    TestStore t;
    TestRegistry reg;
    reg.add("a");
    const auto identity = identity_of(t, reg, "a");
    // An earlier list is stored so that the checks below can tell a failure that keeps it from one
    // that empties it.
    ASSERT_TRUE(run_async(inventory_store_models(t.inventory, identity, {"zz-old"})).has_value());
    // A list stored just now counts as fresh and the provider would not be asked at all. Moving
    // the time back to 2020 makes the entry due again.
    ASSERT_TRUE(open_plain(t.database())
                    ->run("UPDATE provider_inventory_entries SET last_updated_at = '2020-01-01T00:00:00+00:00'"));
    auto provider = std::make_shared<ListingProvider>("a");
    provider->throws = c.throws;
    if (c.error) provider->models = std::unexpected(*c.error);
    zelvo_testing::LogCapture log(inventory_logger(), spdlog::level::warn);
    std::optional<ProviderInventoryView> view;
    run_async(inventory_refresh_provider(t.inventory, reg.handle(), "a", "session init", provider, view));
    EXPECT_EQ(provider->calls.load(), 1) << c.name;
    const auto entry = stored(t, identity);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->last_refresh_error, c.recorded) << c.name;
    // The failed attempt leaves both the old list and its time in place. The text differs from the
    // one written above because format_rfc3339 ends a UTC time in Z instead of +00:00.
    EXPECT_EQ(zelvo_common::format_rfc3339(*entry->last_updated_at), "2020-01-01T00:00:00Z") << c.name;
    ASSERT_EQ(entry->models.size(), 1U);
    EXPECT_EQ(entry->models[0].model_id, "zz-old");
    EXPECT_FALSE(marked(t, identity)) << c.name;
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->last_refresh_error, c.recorded);
    // Comparing the whole list also proves that the failure was logged once, not again on its way
    // to the caller.
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"provider inventory refresh failed provider=a context=session "
                                                           "init error=" + c.recorded}))
        << c.name;
  }
}

TEST(InventoryRefresh, AChangedConfigurationIsNeitherFetchedNorStored) {
  TestStore t;
  TestRegistry reg;
  // The returned settings are shared with the registered entry, so changing them later changes the
  // identity that the registry resolves for "a".
  auto settings = reg.add("a", EntrySettings{.secret_inputs = {{"api_key", "first"}}});
  auto p = plan(t, reg, {"a"}, false);
  ASSERT_EQ(p.started.size(), 1U);
  settings->secret_inputs["api_key"] = "second";
  // The new configuration can be planned while the old refresh still holds its own key.
  auto again = plan(t, reg, {"a"}, false);
  // The secret is part of the inventory key, so the changed entry has a row and a mark of its own.
  // Neither the first plan's mark nor its recent attempt holds this one back, even without force.
  ASSERT_EQ(again.started.size(), 1U);
  EXPECT_NE(again.started[0].identity.inventory_key, p.started[0].identity.inventory_key);
  // Frees the second plan's key, as that refresh is not run. The first plan's key stays marked for
  // the run below to release.
  inventory_release_keys(t.inventory, {again.started[0].identity});

  auto provider = std::make_shared<ListingProvider>("a");
  provider->models = std::vector<std::string>{"zz-m"};
  run_async(inventory_run_refresh(t.inventory, reg.handle(), p.started[0], "provider change", provider));
  // No call at all means that the planned identity is compared with the current one before the
  // provider is asked, not just before storing.
  EXPECT_EQ(provider->calls.load(), 0);
  // The error goes to the row of the planned identity, so the row of the new configuration is left
  // alone.
  const auto entry = stored(t, p.started[0].identity);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->last_refresh_error, std::string(kIdentityChanged));
  EXPECT_TRUE(entry->models.empty());
  EXPECT_FALSE(marked(t, p.started[0].identity));
}

TEST(InventoryRefresh, AFailedStoreKeepsThePlannedStateAndFreesTheKey) {
  TestStore t;
  TestRegistry reg;
  reg.add("a");
  const auto identity = identity_of(t, reg, "a");
  // Makes a row whose attempt time can then be moved back to 2020. A recent attempt could make the
  // unforced plan below skip the entry.
  ASSERT_TRUE(run_async(inventory_record_attempt_start(t.inventory, identity)).has_value());
  ASSERT_TRUE(open_plain(t.database())
                  ->run("UPDATE provider_inventory_entries SET last_refresh_attempt_at = '2020-01-01T00:00:00+00:00'"));
  // The trigger sits on the models table, so planning can still write the entry row and the store
  // fails at its first model. The provider's list must hold a chat model for it to fire.
  ASSERT_TRUE(open_plain(t.database())
                  ->run("CREATE TRIGGER refuse BEFORE INSERT ON provider_inventory_models "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto p = plan(t, reg, {"a"}, false);
  ASSERT_EQ(p.started.size(), 1U);
  // Read after planning, so this is the time the plan wrote and not the one from 2020.
  const auto planned_at = stored(t, identity)->last_refresh_attempt_at;
  auto provider = std::make_shared<ListingProvider>("a");
  provider->models = std::vector<std::string>{"zz-m"};
  zelvo_testing::LogCapture log(inventory_logger(), spdlog::level::warn);
  run_async(inventory_run_refresh(t.inventory, reg.handle(), p.started[0], "refresh", provider));
  const auto entry = stored(t, identity);
  // The failed store leaves the row as planned. The error is not written there as a provider's
  // failure would be; the warning checked below is where it shows.
  EXPECT_EQ(entry->last_refresh_attempt_at, planned_at);
  EXPECT_EQ(entry->last_refresh_error, std::nullopt);
  EXPECT_FALSE(entry->last_updated_at.has_value());
  EXPECT_FALSE(marked(t, identity));
  const auto warnings = log.at("warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("failed to store refreshed provider inventory provider=a context=refresh error="))
      << warnings[0];
}

TEST(InventoryRefresh, TheGuardReleasesItsKeyExactlyOnce) {
  TestStore t;
  auto keys = t.inventory.refreshing_keys_handle();
  // The key is put in by hand because the guard takes over a key that is already marked; its part
  // is the removal.
  keys->write().keys().insert("k");
  {
    InventoryRefreshGuard guard("k", keys);
    guard.release();
    EXPECT_TRUE(guard.released());
    EXPECT_FALSE(keys->read().contains("k"));
    keys->write().keys().insert("k");  // marked again by a later plan: not this guard's any more
  }
  // The guard left its scope after release(), and its destructor did not remove the key a second
  // time. Otherwise an old refresh could free a key that a newer one holds.
  EXPECT_TRUE(keys->read().contains("k"));
  { InventoryRefreshGuard dropped("k", keys); }
  // A guard that is destroyed without release() frees the key too, which covers a refresh that
  // ends early or by an exception.
  EXPECT_FALSE(keys->read().contains("k"));
}

TEST(InventoryRefresh, ARefreshOnItsOwnTaskDoesNotHoldUpATurn) {
  TestStore t;
  TestRegistry reg;
  reg.add("a");
  auto provider = std::make_shared<ListingProvider>("a");
  provider->models = std::vector<std::string>{"zz-m"};
  // With the gate closed the listing stays waiting, and `waiting` counts it, so the test decides
  // when the fetch may end.
  provider->gate_closed = true;
  provider->push_text("hello");
  auto p = plan(t, reg, {"a"}, false);
  ASSERT_EQ(p.started.size(), 1U);
  const auto identity = p.started[0].identity;

  bool turn_done_while_fetching = false;
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.push_back([](TestStore& t, TestRegistry& reg, StartedInventoryRefresh started,
                     std::shared_ptr<ListingProvider> provider) -> boost::asio::awaitable<void> {
    // The call returns without waiting for the refresh, so this task ends at once while the
    // refresh goes on as a coroutine of its own on the same io_context.
    inventory_spawn_refresh(co_await boost::asio::this_coro::executor, t.inventory, reg.handle(), std::move(started),
                            "provider change", provider);
    co_return;
  }(t, reg, p.started[0], provider));
  tasks.push_back([](std::shared_ptr<ListingProvider> provider, bool& done) -> boost::asio::awaitable<void> {
    // Capturing by reference works here because `provider` is a parameter kept in this coroutine's
    // frame, which outlives the wait.
    std::function<bool()> listing_waits = [&] { return provider->waiting.load() == 1; };
    const bool fetching = co_await wait_until(std::move(listing_waits));
    EXPECT_TRUE(fetching);
    // The turn's model call runs to its end while the listing still waits.
    pt::ModelConfig model;
    std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "hi")};
    auto stream = co_await provider->stream(model, "system", messages, {});
    EXPECT_TRUE(stream.has_value());
    if (stream) {
      // The items are thrown away; reading until next() yields none is what brings the model call
      // to its end.
      while (auto item = co_await (*stream)->next()) {
      }
    }
    // The listing must still be waiting after the turn has ended. Just reaching this line would
    // not show that, as the refresh could have finished first.
    done = provider->waiting.load() == 1;
    // Opens the gate so that the listing can end; io.run() does not return while the refresh is
    // pending.
    provider->gate_closed = false;
  }(provider, turn_done_while_fetching));
  run_together(std::move(tasks));
  EXPECT_TRUE(turn_done_while_fetching);
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_FALSE(marked(t, identity));
  EXPECT_EQ(stored(t, identity)->models.size(), 1U);
}

TEST(InventoryRefresh, TwoRefreshesOfOneConfigurationFetchOnce) {
  TestStore t;
  TestRegistry reg;
  reg.add("a");
  auto provider = std::make_shared<ListingProvider>("a");
  provider->models = std::vector<std::string>{"zz-m"};
  provider->gate_closed = true;
  std::optional<ProviderInventoryView> first_view;
  std::optional<ProviderInventoryView> second_view;
  std::vector<boost::asio::awaitable<void>> tasks;
  // The coroutine writes its view through a reference, so both views are declared outside the
  // tasks and outlive run_together().
  tasks.push_back(inventory_refresh_provider(t.inventory, reg.handle(), "a", "one", provider, first_view));
  tasks.push_back([](TestStore& t, TestRegistry& reg, std::shared_ptr<ListingProvider> provider,
                     std::optional<ProviderInventoryView>& view) -> boost::asio::awaitable<void> {
    std::function<bool()> listing_waits = [&] { return provider->waiting.load() == 1; };
    const bool fetching = co_await wait_until(std::move(listing_waits));
    EXPECT_TRUE(fetching);
    // The second call has to come back while the gate is closed, since the gate is opened after
    // it. It therefore reports the running refresh instead of waiting for it.
    co_await inventory_refresh_provider(t.inventory, reg.handle(), "a", "two", provider, view);
    EXPECT_TRUE(view.has_value() && view->refreshing) << "the second caller sees the running refresh";
    provider->gate_closed = false;
  }(t, reg, provider, second_view));
  run_together(std::move(tasks));
  EXPECT_EQ(provider->calls.load(), 1);
  ASSERT_TRUE(first_view.has_value());
  // The first caller's view is no longer refreshing, so it was read after the key had been freed.
  EXPECT_FALSE(first_view->refreshing);
  EXPECT_EQ(first_view->models.size(), 1U);
}

TEST(InventoryRefresh, KeysFromTheSecretStoreReachNeitherTheStoreNorTheLog) {
  const std::string key = "sk-pelloran-test-secret-4711";
  // Has to stay alive to the end of the test, because the resolver below reads the variable anew
  // whenever an identity is worked out.
  platform::ScopedEnv secret("PELLORAN_INVENTORY_TEST_KEY", key);
  TestStore t;
  TestRegistry reg;
  for (const char* id : {"good", "bad"}) {
    auto entry = test_entry(id, std::make_shared<EntrySettings>());
    // Replaces the entry's resolver with one that takes the secret from the configuration. `id` is
    // captured by value and points to a string literal, so it stays valid after the loop.
    entry.identity_resolver = std::make_shared<const IdentityResolverFn>(
        [id]() -> std::expected<InventoryIdentityInputs, std::string> {
          InventoryIdentityInputs in{id, id, {{"host", "https://example.invalid"}}, {}};
          auto value = config::Config::global().get_secret<std::string>("PELLORAN_INVENTORY_TEST_KEY");
          if (value) in.secret_inputs["api_key"] = *value;
          return in;
        });
    reg.registry->insert_entry(std::move(entry));
  }
  // Keeps the later searches from passing for the wrong reason: had the secret not been found, the
  // key would differ and the test would stop here.
  ASSERT_EQ(identity_of(t, reg, "good"), compute_inventory_key(InventoryIdentityInputs{
                                             "good", "good", {{"host", "https://example.invalid"}}, {{"api_key", key}}})
                                             .value())
      << "the secret decides the key";
  // Captures from debug level up, so the search covers the quieter lines as well as the warning.
  zelvo_testing::LogCapture log(inventory_logger(), spdlog::level::debug);
  auto good = std::make_shared<ListingProvider>("good");
  good->models = std::vector<std::string>{"zz-m"};
  auto bad = std::make_shared<ListingProvider>("bad");
  bad->models = std::unexpected(pt::ProviderError::authentication("the key was refused"));
  // Both refreshes fill the same view, so the error checked below belongs to "bad", which runs
  // second.
  std::optional<ProviderInventoryView> view;
  run_async(inventory_refresh_provider(t.inventory, reg.handle(), "good", "session init", good, view));
  run_async(inventory_refresh_provider(t.inventory, reg.handle(), "bad", "session init", bad, view));
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->last_refresh_error.has_value());
  auto listed = run_async(inventory_list_entries(t.inventory, reg.handle(), {}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2U);

  for (const auto& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  EXPECT_FALSE(log.lines().empty()) << "the failed refresh was logged";
  // SQLite can keep recent pages in the write-ahead log before they reach the main file, so the
  // side files are searched as well.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto bytes = zelvo_testing::read_file(t.database().string() + suffix);
    EXPECT_EQ(bytes.find(key), std::string::npos) << suffix;
  }
  EXPECT_EQ(view->last_refresh_error->find(key), std::string::npos);
}

TEST(InventoryRefresh, ListingReadsEveryRequestedViewInOrder) {
  TestStore t;
  TestRegistry reg;
  reg.add("b");
  reg.add("a");
  // b, ghost, a gives two views in id order. The unknown id is left out without an error.
  auto listed = run_async(inventory_list_entries(t.inventory, reg.handle(), {"b", "ghost", "a"}));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].provider_id, "a");
  EXPECT_EQ((*listed)[1].provider_id, "b");

  auto thrower = test_entry("c", std::make_shared<EntrySettings>());
  thrower.identity_resolver = std::make_shared<const IdentityResolverFn>(
      []() -> std::expected<InventoryIdentityInputs, std::string> { throw std::runtime_error("resolver blew up"); });
  reg.registry->insert_entry(std::move(thrower));
  // The empty list takes in "c", and its throwing resolver fails the whole listing, though "a" and
  // "b" can be read. The message is a fixed text and the exception's own words go into `cause`.
  auto failed = run_async(inventory_list_entries(t.inventory, reg.handle(), {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, kEntryTaskPanicked);
  EXPECT_EQ(failed.error().cause, "resolver blew up");
}

}  // namespace
}  // namespace zelvo::providers
