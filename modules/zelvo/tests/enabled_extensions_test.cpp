#include <gtest/gtest.h>

#include <string>
#include <vector>


#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo::config::ExtensionConfig;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;

namespace {

ExtensionConfig builtin(std::string name, std::string description = "") {
  return ExtensionConfig::Builtin{std::move(name), std::move(description), std::nullopt, 300, std::nullopt, {}};
}

ExtensionConfig platform_extension(std::string name) {
  return ExtensionConfig::Platform{std::move(name), "", std::nullopt, std::nullopt, {}};
}

std::vector<std::string> names(const std::optional<std::vector<ExtensionConfig>>& list) {
  std::vector<std::string> out;
  if (!list) return {"<none>"};
  for (const auto& c : *list) out.push_back(c.name() + "/" + c.description());
  return out;
}

struct Registry {
  zelvo::config::PlatformExtensionRegistry registry;
  Registry() { registry.add({"todo", "todo", "To-do", "", true}); }
  std::optional<std::vector<ExtensionConfig>> stored(const ExtensionData& data) const {
    return EnabledExtensionsState::from_extension_data(data, registry);
  }
};

}  // namespace

TEST(EnabledExtensions, ReplaceStoresExactlyTheListInOrder) {
  Registry r;
  ExtensionData data;
  ASSERT_TRUE(replace_enabled_extensions(data, {}));
  ASSERT_NE(data.get("enabled_extensions", "v0"), nullptr);
  EXPECT_EQ(data.get("enabled_extensions", "v0")->dump(), R"({"extensions":[]})");
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{});

  ASSERT_TRUE(replace_enabled_extensions(data, {builtin("zeta"), platform_extension("todo"), builtin("alpha")}));
  EXPECT_EQ(names(r.stored(data)), (std::vector<std::string>{"zeta/", "todo/", "alpha/"}));
  const auto& value = *data.get("enabled_extensions", "v0");
  EXPECT_EQ(value["extensions"][0], zelvo_common::to_json_value(builtin("zeta")));
}

TEST(EnabledExtensions, ADuplicateKeyFailsNamingTheLaterOneAndChangesNothing) {
  Registry r;
  ExtensionData data;
  ASSERT_TRUE(replace_enabled_extensions(data, {builtin("keep")}));
  const ExtensionData before = data;
  auto failed = replace_enabled_extensions(data, {builtin("Developer"), builtin("other"), builtin("developer")});
  ASSERT_THAT(failed, ErrorIs("extension 'developer' appears twice in the selection"));
  EXPECT_EQ(data, before);
  auto spaced = replace_enabled_extensions(data, {builtin("My Ext"), builtin("my*ext"), builtin("myext")});
  ASSERT_THAT(spaced, ErrorIs("extension 'myext' appears twice in the selection"));
}

TEST(EnabledExtensions, UpsertReplacesInPlaceByKeyOrAppends) {
  Registry r;
  ExtensionData data;
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("first", "v1"), r.registry));
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{"first/v1"});
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("second", "v1"), r.registry));
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("third", "v1"), r.registry));
  // "Second " and "second" share a key: the entry keeps its place and takes the new fields.
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("Second ", "v2"), r.registry));
  EXPECT_EQ(names(r.stored(data)), (std::vector<std::string>{"first/v1", "Second /v2", "third/v1"}));
}

TEST(EnabledExtensions, UpsertRewritesWhatTheReaderLeavesOut) {
  Registry r;
  ExtensionData data;
  // A platform extension this program does not know is dropped by the rewrite.
  data.set("enabled_extensions", "v0",
           Json{{"extensions", Json::array({zelvo_common::to_json_value(platform_extension("retired")),
                                            zelvo_common::to_json_value(platform_extension("todo"))})}});
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("new"), r.registry));
  EXPECT_EQ(names(r.stored(data)), (std::vector<std::string>{"todo/", "new/"}));
  EXPECT_EQ((*data.get("enabled_extensions", "v0"))["extensions"].size(), 2u);

  // An unreadable entry counts as none and is replaced.
  data.set("enabled_extensions", "v0", Json("garbage"));
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{"<none>"});
  ASSERT_TRUE(upsert_enabled_extension(data, builtin("only"), r.registry));
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{"only/"});
}

TEST(EnabledExtensions, UpsertOverAStoredDuplicateFailsAndChangesNothing) {
  Registry r;
  ExtensionData data;
  data.set("enabled_extensions", "v0",
           Json{{"extensions", Json::array({zelvo_common::to_json_value(builtin("dup", "a")),
                                            zelvo_common::to_json_value(builtin("DUP", "b"))})}});
  const ExtensionData before = data;
  auto r1 = upsert_enabled_extension(data, builtin("dup", "c"), r.registry);
  ASSERT_THAT(r1, ErrorIs("extension 'DUP' appears twice in the selection"));
  EXPECT_EQ(data, before);
}

TEST(EnabledExtensions, ReadingNeedsTheExtensionsMember) {
  Registry r;
  for (const Json& entry : {Json::object(), Json{{"extensions", Json::object()}}, Json::array(),
                            Json{{"extensions", Json::array({Json{{"type", "nonsense"}}})}}}) {
    ExtensionData data;
    data.set("enabled_extensions", "v0", entry);
    EXPECT_EQ(r.stored(data), std::nullopt) << entry.dump();
  }
  EXPECT_EQ(r.stored(ExtensionData{}), std::nullopt);
}

// The extension manager's upserts and other entry writers of the same session, all at once: every
// extension and every entry must survive.
TEST(StoreUpsertEnabledExtension, ConcurrentWritersOfOneSessionLoseNothing) {
  OpenedStore s;
  s.run("INSERT INTO sessions (id, working_dir) VALUES ('s', '/w')");
  constexpr int kEach = 16;
  // Even tasks add an extension, odd ones set an entry of their own.
  const auto task = [&](int i) -> boost::asio::awaitable<bool> {
    const std::string n = std::to_string(i / 2);
    if (i % 2 == 0) {
      auto added = co_await store_upsert_enabled_extension(s.store, "s", builtin("ext" + n));
      co_return added.has_value();
    }
    auto set = co_await store_set_extension_value(s.store, "s", "state" + n, "v0", Json(i));
    co_return set.has_value();
  };
  EXPECT_EQ(failures_running_concurrently(2 * kEach, task), 0);
  auto stored = extension_data_from_json_text(query_texts(*s.db, "SELECT extension_data FROM sessions")[0]);
  ASSERT_TRUE(stored);
  auto list = EnabledExtensionsState::from_extension_data(*stored);
  ASSERT_TRUE(list);
  std::vector<std::string> found = names(list);
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kEach; ++i) expected.push_back("ext" + std::to_string(i) + "/");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (int i = 0; i < kEach; ++i) EXPECT_NE(stored->get("state" + std::to_string(i), "v0"), nullptr) << i;
}

TEST(StoreUpsertEnabledExtension, ItsOwnFailureIsInvalidAndWritesNothing) {
  OpenedStore s;
  s.run(R"(INSERT INTO sessions (id, working_dir, extension_data) VALUES ('s', '/w', '{"enabled_extensions.v0":)"
        R"({"extensions":[{"type":"builtin","name":"a","description":""},{"type":"builtin","name":"A","description":""}]}}'))");
  const auto before = query_texts(*s.db, "SELECT extension_data || updated_at FROM sessions");
  auto r = run_async(store_upsert_enabled_extension(s.store, "s", builtin("a")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Invalid);
  EXPECT_EQ(r.error().message, "extension 'A' appears twice in the selection");
  EXPECT_EQ(query_texts(*s.db, "SELECT extension_data || updated_at FROM sessions"), before);
}
