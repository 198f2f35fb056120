/*
 * Exercises refresh planning against a stored inventory and a registry whose settings a test can
 * alter. The path is the same in most tests: a provider's status yields its identity, and the
 * identity's key leads to both the stored entry and the mark in `refreshing_keys`. Decisions have
 * a lasting effect, since a go-ahead marks the key until it is released, so the order of calls
 * within a test matters. Stored ages are written by plain SQL, because the inventory's own
 * functions record the current time.
 */
#include <gtest/gtest.h>

#include "inventory_test_support.hpp"
#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/inventory/inventory_planning.hpp"

namespace zelvo::providers {
namespace {

using inventory_test::EntrySettings;
using inventory_test::TestRegistry;
using inventory_test::TestStore;
using session::test_support::open_plain;
using zelvo_testing::run_async;

// An empty result means an unknown provider; a failed call also returns empty but has already
// failed the test through EXPECT_TRUE.
std::optional<ProviderInventoryStatus> status_of(TestStore& t, TestRegistry& reg, std::string id) {
  auto r = run_async(inventory_provider_status(t.inventory, reg.handle(), std::move(id)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::nullopt;
}

// Not a pure query: when the refresh may go ahead, the provider's key is marked as refreshing, and
// a second call for it can answer differently.
InventoryRefreshDecision decide(TestStore& t, TestRegistry& reg, std::string id, bool force = false) {
  auto r = run_async(inventory_refresh_decision(t.inventory, reg.handle(), std::move(id), force));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : InventoryRefreshDecision(SkippedInventoryRefresh{"<failed>", InventoryRefreshSkipReason::unknown_provider});
}

// Empty means the refresh was allowed.
std::optional<InventoryRefreshSkipReason> skip_of(const InventoryRefreshDecision& d) {
  if (const auto* s = std::get_if<SkippedInventoryRefresh>(&d)) return s->reason;
  return std::nullopt;
}

// Sets the stored times of the entry of `key` (creating it).
void set_times(TestStore& t, const InventoryIdentity& identity, std::optional<std::chrono::seconds> updated_ago,
               std::optional<std::chrono::seconds> attempted_ago) {
  // Creates the row if the key is new; the UPDATE below would otherwise match nothing. A failed
  // ASSERT ends this helper alone, not the test that called it.
  ASSERT_TRUE(run_async(inventory_record_attempt_start(t.inventory, identity)).has_value());
  const auto now = inventory_now();
  auto ago = [&](std::optional<std::chrono::seconds> d) -> std::optional<std::string> {
    if (!d) return std::nullopt;
    // Ages are whole seconds, so the nanoseconds carry over unchanged. The text is in the stored
    // format, so it can be parsed again on reading.
    return inventory_time_text({now.seconds - *d, now.nanos});
  };
  auto c = open_plain(t.database());
  auto stmt = c->prepare("UPDATE provider_inventory_entries SET last_updated_at = ?, last_refresh_attempt_at = ? "
                         "WHERE inventory_key = ?");
  ASSERT_TRUE(stmt);
  stmt->bind(1, ago(updated_ago)).bind(2, ago(attempted_ago)).bind(3, identity.inventory_key);
  ASSERT_TRUE(stmt->run());
}

TEST(InventoryPlanning, UnknownProvidersHaveNoStatusNoViewAndAreSkipped) {
  TestStore t;
  TestRegistry reg;
  reg.add("alpha");
  EXPECT_EQ(status_of(t, reg, "Alpha"), std::nullopt);
  EXPECT_EQ(run_async(inventory_entry_view(t.inventory, reg.handle(), "Alpha")).value(), std::nullopt);
  EXPECT_EQ(std::get<SkippedInventoryRefresh>(decide(t, reg, "Alpha")),
            (SkippedInventoryRefresh{"Alpha", InventoryRefreshSkipReason::unknown_provider}));
  // The database file may not have been created at all; && then skips the query, and the absence
  // of a file counts as no rows.
  EXPECT_FALSE(std::filesystem::exists(t.database()) &&
               session::test_support::query_int(*open_plain(t.database()),
                                                "SELECT count(*) FROM provider_inventory_entries") > 0);
}

TEST(InventoryPlanning, StatusTakesTheResolvedIdentityOrTheDefaultOne) {
  TestStore t;
  TestRegistry reg;
  // The family "fam" differs from the canonical "x-ai", so the test can tell a resolved identity
  // from the default one.
  auto settings = reg.add("xai", EntrySettings{.family = "fam", .public_inputs = {{"host", "h"}}});
  const auto resolved = status_of(t, reg, "xai");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->identity,
            compute_inventory_key(InventoryIdentityInputs{"xai", "fam", {{"host", "h"}}, {}}).value());
  EXPECT_EQ(resolved->display_name, "Display xai");
  EXPECT_TRUE(resolved->configured);
  EXPECT_TRUE(resolved->available);
  EXPECT_TRUE(resolved->visible_in_setup);
  EXPECT_FALSE(resolved->deprecated);

  // With the resolver failing, the status is still given, but its identity is built from the
  // default inputs.
  settings->resolver_error = "cannot read";
  const auto fallback = status_of(t, reg, "xai");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->identity, compute_inventory_key(default_identity_inputs("xai")).value());
  EXPECT_EQ(fallback->identity.provider_family, "x-ai");
}

TEST(InventoryPlanning, AnAgentKindIsConfiguredOnlyBySavedSetup) {
  zelvo_testing::TempDir dir;
  TestRegistry reg;
  reg.add("agent-a");
  reg.add("agent-b");
  for (const char* id : {"agent-a", "agent-b"}) {
    // The entry is copied, given agent metadata and inserted again under the same id.
    auto entry = provider_registry_entry(*reg.registry, id).value();
    entry.metadata.setup = zelvo_providers::ProviderSetupMetadata{};
    entry.metadata.setup->acp = true;
    entry.metadata.deprecation = zelvo_providers::ProviderDeprecation{};
    entry.metadata.deprecation->replacement = "agent-c";
    reg.registry->insert_entry(std::move(entry));
  }
  // Both agents are enabled; `configured` is the one setting that differs, so it must account for
  // the different results.
  const auto config_file = dir.write("config.yaml",
                                     "providers:\n  agent-a:\n    enabled: true\n    configured: true\n"
                                     "  agent-b:\n    enabled: true\n    configured: false\n");
  auto config = std::make_shared<const config::Config>(std::vector<std::filesystem::path>{config_file});
  TestStore t;
  // A separate service over the same store, because t.inventory wasn't built with this
  // configuration.
  ProviderInventory inventory(t.store, config);
  auto a = run_async(inventory_provider_status(inventory, reg.handle(), "agent-a")).value();
  auto b = run_async(inventory_provider_status(inventory, reg.handle(), "agent-b")).value();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->acp);
  EXPECT_TRUE(a->configured);
  EXPECT_FALSE(b->configured);
  EXPECT_TRUE(b->available) << "the kind's own check still answers for availability";
  EXPECT_TRUE(b->deprecated);
  EXPECT_FALSE(b->visible_in_setup);
  EXPECT_EQ(b->replacement, "agent-c");
}

TEST(InventoryPlanning, ToolshimSettingTurnsItOnForEveryProvider) {
  TestStore t;
  TestRegistry reg;
  reg.add("plain");
  reg.add("shimmed", EntrySettings{.toolshim = true});
  {
    // nullopt removes the variable for the scope, so a value in the surrounding environment can't
    // switch "plain" on.
    platform::ScopedEnv unset("ZELVO_TOOLSHIM", std::nullopt);
    EXPECT_FALSE(status_of(t, reg, "plain")->toolshim);
    EXPECT_TRUE(status_of(t, reg, "shimmed")->toolshim);
  }
  {
    platform::ScopedEnv on("ZELVO_TOOLSHIM", "true");
    EXPECT_TRUE(toolshim_setting(t.inventory.config()));
    EXPECT_TRUE(status_of(t, reg, "plain")->toolshim);
  }
  {
    // Text that isn't a boolean counts as off rather than as an error.
    platform::ScopedEnv odd("ZELVO_TOOLSHIM", "sometimes");
    EXPECT_FALSE(toolshim_setting(t.inventory.config()));
  }
}

TEST(InventoryPlanning, RefreshIsDueAfterADayWithAListOrSixHoursWithout) {
  using namespace std::chrono;
  // A fixed time with 500 ns lets the cases test the limits to the nanosecond.
  const zelvo_common::UtcDateTime now{sys_days{2025y / March / 1} + 12h, 500};
  // Works in nanoseconds and floors to seconds, so the remainder isn't negative. For 24h + 1ns the
  // total is 499 ns above minus 86400 s: a day earlier with nanos 499. A negative argument gives a
  // time in the future.
  auto before = [&](nanoseconds d) {
    const auto total = nanoseconds(now.nanos) - d;
    const auto secs = floor<seconds>(total);
    return zelvo_common::UtcDateTime{now.seconds + secs, static_cast<std::uint32_t>((total - secs).count())};
  };
  using Opt = std::optional<zelvo_common::UtcDateTime>;
  struct Case {
    const char* name;
    Opt updated;
    Opt attempted;
    bool due;
  };
  // The limits are exclusive: exactly 24 or 6 hours isn't due yet. When there is a list its age
  // decides, so an attempt one second ago doesn't hold back a list that is too old. An attempt 7
  // hours ahead isn't due, which shows that the difference keeps its sign.
  const Case cases[] = {
      {"nothing stored", {}, {}, true},
      {"list 23 hours old", before(23h), before(1h), false},
      {"list exactly a day old", before(24h), {}, false},
      {"list a day and 1 ns old", before(24h + 1ns), {}, true},
      {"list a day and 1 s old, recent attempt", before(24h + 1s), before(1s), true},
      {"no list, attempt 5 hours ago", {}, before(5h), false},
      {"no list, attempt exactly 6 hours ago", {}, before(6h), false},
      {"no list, attempt 7 hours ago", {}, before(7h), true},
      {"list in the future", before(-1h), {}, false},
      {"attempt in the future", {}, before(-7h), false},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory_refresh_due(c.updated, c.attempted, now), c.due) << c.name;
}

TEST(InventoryPlanning, DecisionRulesApplyInTheirFixedOrder) {
  using namespace std::chrono;
  TestStore t;
  TestRegistry reg;
  // Fails two rules at once; the reason returned shows that support for refreshing is tested
  // before configuration.
  reg.add("neither", EntrySettings{.configured = false, .supports_refresh = false});
  reg.add("unset", EntrySettings{.configured = false});
  reg.add("fresh");
  reg.add("stale");
  reg.add("failed-lately");
  reg.add("failed-long-ago");
  reg.add("new");
  // Asking for the status doesn't mark the key, so this can be used freely between decisions.
  const auto key_of = [&](const char* id) { return status_of(t, reg, id)->identity; };
  set_times(t, key_of("fresh"), 23h, 23h);
  // An old list with a fresh attempt, the pair in which the list's age must win.
  set_times(t, key_of("stale"), 24h + 1s, 1s);
  // No list time, so the attempt decides: 5 hours is within the six-hour wait, while the 7 hours
  // below are past it.
  set_times(t, key_of("failed-lately"), std::nullopt, 5h);
  set_times(t, key_of("failed-long-ago"), std::nullopt, 7h);

  EXPECT_EQ(skip_of(decide(t, reg, "neither")), InventoryRefreshSkipReason::does_not_support_refresh);
  EXPECT_EQ(skip_of(decide(t, reg, "unset")), InventoryRefreshSkipReason::not_configured);
  EXPECT_EQ(skip_of(decide(t, reg, "fresh")), InventoryRefreshSkipReason::backoff);
  EXPECT_EQ(skip_of(decide(t, reg, "failed-lately")), InventoryRefreshSkipReason::backoff);
  for (const char* id : {"stale", "failed-long-ago", "new"}) {
    // This first decision allows the refresh and marks the key; the forced one further down then
    // meets that mark.
    const auto d = decide(t, reg, id);
    ASSERT_TRUE(std::holds_alternative<ProviderInventoryStatus>(d)) << id;
    // The read guard is a temporary released at the end of this statement, before the next
    // decision needs the lock.
    EXPECT_TRUE(t.inventory.refreshing_keys().read().contains(std::get<ProviderInventoryStatus>(d).identity.inventory_key));
    // Force doesn't override a running refresh.
    EXPECT_EQ(skip_of(decide(t, reg, id, true)), InventoryRefreshSkipReason::already_refreshing) << id;
  }
  // A fresh provider whose key is marked is backoff without force, already_refreshing with it.
  const auto fresh_forced = decide(t, reg, "fresh", true);
  ASSERT_TRUE(std::holds_alternative<ProviderInventoryStatus>(fresh_forced));
  EXPECT_EQ(skip_of(decide(t, reg, "fresh")), InventoryRefreshSkipReason::backoff);
  EXPECT_EQ(skip_of(decide(t, reg, "fresh", true)), InventoryRefreshSkipReason::already_refreshing);

  // The third identity was not marked; releasing it must do no harm and must not disturb the
  // others.
  inventory_release_keys(t.inventory, {key_of("fresh"), key_of("new"), InventoryIdentity{"x", "x", "absent"}});
  EXPECT_FALSE(t.inventory.refreshing_keys().read().contains(key_of("fresh").inventory_key));
  // Keys that weren't named in the release stay marked.
  EXPECT_TRUE(t.inventory.refreshing_keys().read().contains(key_of("stale").inventory_key));
  // A released key can be taken again.
  EXPECT_TRUE(std::holds_alternative<ProviderInventoryStatus>(decide(t, reg, "new", true)));
}

TEST(InventoryPlanning, CandidatesAreSortedWithoutRepeats) {
  TestRegistry reg;
  reg.add("b");
  reg.add("c");
  reg.add("a");
  EXPECT_EQ(inventory_refresh_candidates(*reg.registry, {"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // Unknown ids are kept, not dropped; a later decision reports them as unknown_provider. "B"
  // comes before "zz" in byte order.
  EXPECT_EQ(inventory_refresh_candidates(*reg.registry, {"zz", "B"}), (std::vector<std::string>{"B", "zz"}));
  // An empty request stands for every registered provider.
  EXPECT_EQ(inventory_refresh_candidates(*reg.registry, {}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(InventoryPlanning, MergedModelsAreTheStoredListThenMissingKnownModels) {
  const std::vector<zelvo_provider_types::ModelInfo> known = [] {
    std::vector<zelvo_provider_types::ModelInfo> out(2);
    out[0].name = "zz-m1";
    out[1].name = "zz-m2";
    return out;
  }();
  ProviderInventoryEntry stored;
  stored.last_updated_at = inventory_now();
  // Same id as the first known model but a different name, so the name in the result reveals which
  // source supplied it.
  stored.models.push_back(ProviderInventoryModel{"zz-m1", "Stored M1", "fam", 100, true, false});
  // Collects names, not ids, for that reason.
  auto ids = [](const std::vector<ProviderInventoryModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.name);
    return out;
  };
  // zz-m1 appears once, in its stored form; only zz-m2 is missing from the stored list and gets
  // appended.
  EXPECT_EQ(ids(inventory_merge_models(stored, "house", known, true)), (std::vector<std::string>{"Stored M1", "zz-m2"}));
  // With the last argument false the stored list is left out altogether, so zz-m1 comes back in
  // its known form.
  EXPECT_EQ(ids(inventory_merge_models(stored, "house", known, false)), (std::vector<std::string>{"zz-m1", "zz-m2"}));
  EXPECT_EQ(ids(inventory_merge_models(std::nullopt, "house", known, true)), (std::vector<std::string>{"zz-m1", "zz-m2"}));
  // A list time with no models: the known models still appear instead of an empty list.
  ProviderInventoryEntry emptied;
  emptied.last_updated_at = inventory_now();
  EXPECT_EQ(ids(inventory_merge_models(emptied, "house", known, true)), (std::vector<std::string>{"zz-m1", "zz-m2"}));
  // An entry that holds just an attempt time has no list, so the result equals that of no entry.
  ProviderInventoryEntry only_attempted;
  only_attempted.last_refresh_attempt_at = inventory_now();
  EXPECT_EQ(ids(inventory_merge_models(only_attempted, "house", known, true)),
            (std::vector<std::string>{"zz-m1", "zz-m2"}));
}

TEST(InventoryPlanning, ViewShowsTheCurrentKeysEntryAndWhetherItRefreshes) {
  TestStore t;
  TestRegistry reg;
  auto settings = reg.add("alpha", EntrySettings{.secret_inputs = {{"api_key", "one"}}, .known_models = {"zz-known"}});
  const auto first = status_of(t, reg, "alpha")->identity;
  ASSERT_TRUE(run_async(inventory_store_models(t.inventory, first, {"zz-stored"})).has_value());

  auto view = run_async(inventory_entry_view(t.inventory, reg.handle(), "alpha")).value();
  ASSERT_TRUE(view.has_value());
  // One stored model followed by one known model.
  ASSERT_EQ(view->models.size(), 2U);
  EXPECT_EQ(view->models[0].model_id, "zz-stored");
  EXPECT_EQ(view->models[1].model_id, "zz-known");
  EXPECT_TRUE(view->last_updated_at.has_value());
  EXPECT_FALSE(view->refreshing);

  // The write guard lives until the end of this statement; a named guard would keep the lock
  // exclusively held while the view tries to read it.
  t.inventory.refreshing_keys().write().keys().insert(first.inventory_key);
  EXPECT_TRUE(run_async(inventory_entry_view(t.inventory, reg.handle(), "alpha")).value()->refreshing);

  // A new secret gives a new key. The row and the mark belong to the old key, so the view loses
  // the stored model, the list time and the refreshing state together.
  settings->secret_inputs["api_key"] = "two";
  view = run_async(inventory_entry_view(t.inventory, reg.handle(), "alpha")).value();
  ASSERT_TRUE(view.has_value());
  // The one model left is zz-known, which comes from the settings and not from the database.
  EXPECT_EQ(view->models.size(), 1U) << "another key's list is not shown";
  EXPECT_FALSE(view->last_updated_at.has_value());
  EXPECT_FALSE(view->refreshing);
}

TEST(InventoryPlanning, ALookupFailureIsLoggedAndGivesNone) {
  TestStore t;
  TestRegistry reg;
  reg.add("alpha");
  const auto identity = status_of(t, reg, "alpha")->identity;
  ASSERT_TRUE(run_async(inventory_store_models(t.inventory, identity, {"zz-m"})).has_value());
  // Text that isn't a timestamp makes stored_time fail and with it the whole read. Plain SQL is
  // needed here, since the inventory functions write formatted times.
  ASSERT_TRUE(open_plain(t.database())->run("UPDATE provider_inventory_entries SET last_updated_at = 'garbled'"));
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::providers::inventory"), spdlog::level::warn);
  // The view passes the error to its caller, whereas inventory_get_entry below logs it and returns
  // empty. The count of one warning confirms that the view itself logs nothing.
  EXPECT_FALSE(run_async(inventory_entry_view(t.inventory, reg.handle(), "alpha")).has_value());
  EXPECT_EQ(run_async(inventory_get_entry(t.inventory, reg.handle(), "alpha")), std::nullopt);
  const auto warnings = log.at("warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("failed to look up provider inventory entry provider=alpha error=")) << warnings[0];
  EXPECT_FALSE(run_async(inventory_refresh_decision(t.inventory, reg.handle(), "alpha", true)).has_value());
  // The failed decision must not leave its mark behind, or later decisions would answer
  // already_refreshing although no refresh is running.
  EXPECT_FALSE(t.inventory.refreshing_keys().read().contains(identity.inventory_key));
}

}  // namespace
}  // namespace zelvo::providers
