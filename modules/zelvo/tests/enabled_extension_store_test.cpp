/*
 * Runs the persist and remove operations for enabled extensions against an opened session database
 * and checks what lands in the row. A test seeds one session "s" with chosen extension_data,
 * awaits the operation through run_async, then reads the column back, either as raw text or
 * decoded into the list. That column is one JSON object shared with other entries such as the
 * to-do state, so the tests also check that those survive. The seeded old updated_at tells a write
 * from no write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"

using namespace zelvo::session::test_support;
using zelvo::agents::extension::ExtensionError;
using zelvo::agents::persist_enabled_extension;
using zelvo::agents::remove_enabled_extension;
using zelvo::config::ExtensionConfig;
using zelvo::session::EnabledExtensionsState;
using zelvo::session::ExtensionData;
using Json = nlohmann::ordered_json;

namespace {

// Fields not named here keep their defaults, so two calls with the same arguments give equal
// configurations.
ExtensionConfig builtin(std::string name, std::string description = "") {
  return ExtensionConfig::Builtin{.name = std::move(name), .description = std::move(description)};
}

// Expected values are built with the program's own serialisation, so they follow the
// configuration's JSON form when it gains fields.
Json value_of(const ExtensionConfig& c) { return zelvo_common::to_json_value(c); }

// A session row whose updated_at lies in the past, so that a write shows.
struct Store : OpenedStore {
  // The argument is pasted into the statement as SQL, not bound. Pass NULL or a literal with its
  // single quotes, and keep single quotes out of the JSON.
  explicit Store(std::string_view extension_data = "NULL") {
    run("INSERT INTO sessions (id, working_dir, updated_at, extension_data) VALUES ('s', '/w', "
        "'2000-01-01 00:00:00', " +
        std::string(extension_data) + ")");
  }
  // A NULL column comes back as the text "<null>", which differs from an empty object.
  std::string column() { return query_texts(*db, "SELECT extension_data FROM sessions WHERE id = 's'").at(0); }
  std::string updated_at() { return query_texts(*db, "SELECT updated_at FROM sessions WHERE id = 's'").at(0); }
  // Returns a value, so it cannot use ASSERT. On unreadable text it records a failure and goes on
  // with an empty map.
  ExtensionData data() {
    auto parsed = zelvo::session::extension_data_from_json_text(column());
    EXPECT_TRUE(parsed) << column();
    return parsed ? *parsed : ExtensionData{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto state = EnabledExtensionsState::from_extension_data(data());
    if (!state) return {"<none>"};
    for (const auto& c : state->extensions) out.push_back(c.name() + "/" + c.description());
    return out;
  }
  zelvo::agents::ExtensionResult persist(ExtensionConfig c) { return run_async(persist_enabled_extension(store, "s", c)); }
  zelvo::agents::ExtensionResult remove(std::string key) { return run_async(remove_enabled_extension(store, "s", key)); }
};

}  // namespace

TEST(EnabledExtensionStore, PersistIntoANullColumnStoresTheOneEntry) {
  Store s;
  ASSERT_TRUE(s.persist(builtin("developer")));
  // Compares the whole column, so an extra entry or a different layout would fail too.
  EXPECT_EQ(s.column(), Json({{"enabled_extensions.v0", {{"extensions", Json::array({value_of(builtin("developer"))})}}}})
                            .dump());
  EXPECT_NE(s.updated_at(), "2000-01-01 00:00:00");
}

TEST(EnabledExtensionStore, PersistReplacesBySameKeyInPlaceAndAppendsNewKeys) {
  Store s(R"('{"todo.v0":{"items":[1,2]}}')");
  ASSERT_TRUE(s.persist(builtin("alpha", "1")));
  ASSERT_TRUE(s.persist(builtin("beta", "1")));
  ASSERT_TRUE(s.persist(builtin("gamma", "1")));
  // Differs from "beta" only in case and white space: same key, same place, whole new entry.
  ASSERT_TRUE(s.persist(builtin(" Beta", "2")));
  // Persisting an identical entry again must not append a second "gamma".
  ASSERT_TRUE(s.persist(builtin("gamma", "1")));
  // Only the key is normalised: the stored name keeps its leading space and capital letter.
  EXPECT_EQ(s.names(), (std::vector<std::string>{"alpha/1", " Beta/2", "gamma/1"}));
  EXPECT_EQ(*s.data().get("todo", "v0"), (Json{{"items", {1, 2}}}));
}

TEST(EnabledExtensionStore, RemoveTakesTheKeyOutAndLeavesTheRest) {
  Store s(R"('{"todo.v0":"kept","enabled_extensions.v0":{"extensions":[)"
          R"({"type":"platform","name":"retired","description":""},)"
          R"({"type":"builtin","name":"a","description":""},{"type":"builtin","name":"b","description":""}]}}')");
  ASSERT_TRUE(s.remove("a"));
  // The unknown platform extension goes with the first change.
  EXPECT_EQ(s.names(), std::vector<std::string>{"b/"});
  // Taken after the first removal, which has already dropped the unknown platform extension. From
  // here a removal that finds nothing rewrites the same text, and still counts as success.
  const std::string before = s.column();
  ASSERT_TRUE(s.remove("not-there"));
  EXPECT_EQ(s.column(), before);
  EXPECT_EQ(*s.data().get("todo", "v0"), Json("kept"));
}

TEST(EnabledExtensionStore, FailuresAreSetupErrorsAndKeepTheStoredSet) {
  {
    Store s;
    auto missing = run_async(persist_enabled_extension(s.store, "nope", builtin("a")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<ExtensionError::SetupError>());
    EXPECT_EQ(missing.error().display(), "error during extension setup: Session not found: nope");
    auto removal = run_async(remove_enabled_extension(s.store, "nope", "a"));
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().display(), "error during extension setup: Session not found: nope");
    // Neither failed call may touch the session that does exist.
    EXPECT_EQ(s.column(), "<null>");
  }
  {
    Store s("'{not json'");
    auto broken = s.persist(builtin("a"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<ExtensionError::SetupError>());
    // Only the prefix is fixed here, since the rest of the text comes from the failed read.
    EXPECT_TRUE(broken.error().display().starts_with("error during extension setup: ")) << broken.error().display();
    // The column cannot be parsed, so nothing is written: text and timestamp both stay.
    EXPECT_EQ(s.column(), "{not json");
    EXPECT_EQ(s.updated_at(), "2000-01-01 00:00:00");
  }
}

TEST(EnabledExtensionStore, AStoredDuplicateRefusesOtherChangesUntilItsKeyIsRemoved) {
  Store s(R"('{"enabled_extensions.v0":{"extensions":[{"type":"builtin","name":"dup","description":""},)"
          R"({"type":"builtin","name":"DUP","description":""}]}}')");
  const std::string before = s.column();
  // Both operations end with a list that still holds "dup" and "DUP". These share one key, and the
  // error names the later one.
  for (auto result : {s.persist(builtin("other")), s.remove("other")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "error during extension setup: extension 'DUP' appears twice in the selection");
  }
  // The refused change wrote the map back as it was: only updated_at moved.
  EXPECT_EQ(s.column(), before);
  EXPECT_NE(s.updated_at(), "2000-01-01 00:00:00");
  // Removal takes out both entries of the key at once, which leaves a list without duplicates that
  // can be stored.
  ASSERT_TRUE(s.remove("dup"));
  EXPECT_EQ(s.names(), std::vector<std::string>{});
}

// Persists and removals of different extensions of one session, and writers of other entries,
// all at once: every change must survive.
TEST(EnabledExtensionStore, ConcurrentChangesOfOneSessionLoseNothing) {
  Store s(R"('{"enabled_extensions.v0":{"extensions":[{"type":"builtin","name":"gone0","description":""},)"
          R"({"type":"builtin","name":"gone1","description":""},{"type":"builtin","name":"gone2","description":""}]}}')");
  constexpr int kEach = 12;
  // The index picks the work: i % 3 is the kind and i / 3 the number. For example, 7 removes
  // "gone2", 8 stores "state2", and 9 persists "ext3".
  const auto task = [&](int i) -> boost::asio::awaitable<bool> {
    const std::string n = std::to_string(i / 3);
    switch (i % 3) {
      case 0:
        co_return (co_await persist_enabled_extension(s.store, "s", builtin("ext" + n))).has_value();
      case 1:
        // Only three extensions were seeded for removal, so later indices of this kind do nothing
        // and report success.
        if (i / 3 < 3) co_return (co_await remove_enabled_extension(s.store, "s", "gone" + n)).has_value();
        co_return true;
      default:
        co_return (co_await zelvo::session::store_set_extension_value(s.store, "s", "state" + n, "v0", Json(i)))
            .has_value();
    }
  };
  EXPECT_EQ(failures_running_concurrently(3 * kEach, task), 0);
  std::vector<std::string> found = s.names();
  // The order of the appended entries depends on which task commits first, so it is sorted away.
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kEach; ++i) expected.push_back("ext" + std::to_string(i) + "/");
  // Sorted as text as well, which puts "ext10/" before "ext2/". The equality below also proves
  // that the three "gone" entries have left.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  const auto data = s.data();
  for (int i = 0; i < kEach; ++i) EXPECT_NE(data.get("state" + std::to_string(i), "v0"), nullptr) << i;
}
