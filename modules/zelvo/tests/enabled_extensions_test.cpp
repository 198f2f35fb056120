/*
 * Exercises the functions that read and change the enabled-extension list inside an ExtensionData
 * map, without a database. A test fills the map, applies a replace, upsert, remove or refresh, and
 * reads the list back through a registry that knows one platform extension. Entries are matched by
 * a key derived from the name, ignoring case and white space, and a list holding one key twice is
 * refused. The tests also fix which stored JSON shapes count as readable, and that a failed change
 * leaves the map as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/expected_matchers.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"

using namespace zelvo::session;
using zelvo::config::ExtensionConfig;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;

namespace {

// The values are positional, so they must follow the order of the fields in Builtin.
ExtensionConfig builtin(std::string name, std::string description = "") {
  return ExtensionConfig::Builtin{std::move(name), std::move(description), std::nullopt, 300, std::nullopt, {}};
}

// Platform entries differ from the other kinds when read: one whose name the registry does not
// know is left out of the list.
ExtensionConfig platform_extension(std::string name) {
  return ExtensionConfig::Platform{std::move(name), "", std::nullopt, std::nullopt, {}};
}

ExtensionConfig stdio(std::string name) {
  return ExtensionConfig::Stdio{.name = std::move(name), .description = "", .cmd = "run"};
}

ExtensionConfig http(std::string name, std::string uri, std::string description = "") {
  return ExtensionConfig::StreamableHttp{.name = std::move(name), .description = std::move(description),
                                         .uri = std::move(uri)};
}

Json value_of(const ExtensionConfig& c) { return zelvo_common::to_json_value(c); }

std::vector<std::string> names(const std::optional<std::vector<ExtensionConfig>>& list) {
  std::vector<std::string> out;
  if (!list) return {"<none>"};
  for (const auto& c : *list) out.push_back(c.name() + "/" + c.description());
  return out;
}

// A registry under the test's control, so what counts as a known platform extension does not
// depend on what the program registers.
struct Registry {
  zelvo::config::PlatformExtensionRegistry registry;
  Registry() { registry.add({"todo", "todo", "To-do", "", true}); }
  std::optional<std::vector<ExtensionConfig>> stored(const ExtensionData& data) const {
    auto state = EnabledExtensionsState::from_extension_data(data, registry);
    if (!state) return std::nullopt;
    return state->extensions;
  }
};

}  // namespace

TEST(EnabledExtensions, ReplaceStoresExactlyTheListInOrder) {
  Registry r;
  ExtensionData data;
  // An empty selection is still stored as an entry with an empty array, which reads differently
  // from no entry at all.
  ASSERT_TRUE(replace_enabled_extensions(data, {}));
  ASSERT_NE(data.get("enabled_extensions", "v0"), nullptr);
  EXPECT_EQ(data.get("enabled_extensions", "v0")->dump(), R"({"extensions":[]})");
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{});

  // The second call replaces the whole list instead of merging, and keeps the given order, not an
  // alphabetical one.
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
  // "Developer" and "developer" give one key. The error names the entry at which the repetition is
  // found, spelled as it was given.
  auto failed = replace_enabled_extensions(data, {builtin("Developer"), builtin("other"), builtin("developer")});
  ASSERT_THAT(failed, ErrorIs("extension 'developer' appears twice in the selection"));
  // The entry "keep" stored before must survive, so the check comes before the map is changed.
  EXPECT_EQ(data, before);
  // "My Ext" and "myext" both give the key "myext". "my*ext" gives another key, otherwise the
  // error would name it, as it comes first.
  auto spaced = replace_enabled_extensions(data, {builtin("My Ext"), builtin("my*ext"), builtin("myext")});
  ASSERT_THAT(spaced, ErrorIs("extension 'myext' appears twice in the selection"));
}

TEST(EnabledExtensions, UpsertReplacesInPlaceByKeyOrAppends) {
  Registry r;
  ExtensionData data;
  // Starts without any stored state: the upsert creates the entry with this one extension.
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
  // Counts the stored JSON itself. The reader hides "retired" in any case, so the list above
  // cannot show that it has left the data.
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
  // Upserting the doubled key does not repair the duplicate: "DUP" would still stand beside the
  // new "dup". Removing the key is what clears it.
  auto r1 = upsert_enabled_extension(data, builtin("dup", "c"), r.registry);
  ASSERT_THAT(r1, ErrorIs("extension 'DUP' appears twice in the selection"));
  EXPECT_EQ(data, before);
}

// Reading is strict about the list and lenient about the members around it. One element that
// cannot be read makes the whole state unreadable, whereas an unknown platform extension is merely
// skipped.
TEST(EnabledExtensions, ReadingAcceptsTheObjectOrTheOneElementArrayAndNothingElse) {
  Registry r;
  const Json a = value_of(builtin("a")), b = value_of(stdio("b"));
  struct Case {
    const char* what;
    Json entry;
    std::vector<std::string> expected;  // {"<none>"} when unreadable
  };
  // The array form holds the list as its single element, so [[a,b]] reads like
  // {"extensions":[a,b]}. With two elements the state is refused, even though the first could be
  // read.
  const std::vector<Case> cases = {
      {"empty list", Json{{"extensions", Json::array()}}, {}},
      {"object", Json{{"extensions", Json::array({a, b})}}, {"a/", "b/"}},
      {"other members ignored", Json{{"other", 1}, {"extensions", Json::array({b})}}, {"b/"}},
      {"one-element array", Json::array({Json::array({a, b})}), {"a/", "b/"}},
      {"missing extensions", Json::object(), {"<none>"}},
      {"extensions not an array", Json{{"extensions", Json::object()}}, {"<none>"}},
      {"extensions null", Json{{"extensions", nullptr}}, {"<none>"}},
      {"empty array", Json::array(), {"<none>"}},
      {"two-element array", Json::array({Json::array({a}), Json::array({b})}), {"<none>"}},
      {"string", Json("garbage"), {"<none>"}},
      {"number", Json(3), {"<none>"}},
      {"one bad element spoils the list", Json{{"extensions", Json::array({a, Json{{"type", "nonsense"}}})}},
       {"<none>"}},
      {"element missing its fields", Json{{"extensions", Json::array({a, Json{{"type", "stdio"}}})}}, {"<none>"}},
  };
  for (const auto& c : cases) {
    ExtensionData data;
    // The entry is set directly, past the checks of the replace function, since most of these
    // shapes could not be stored through it.
    data.set("enabled_extensions", "v0", c.entry);
    const ExtensionData before = data;
    EXPECT_EQ(names(r.stored(data)), c.expected) << c.what;
    EXPECT_EQ(data, before) << c.what << ": reading leaves the map alone";
  }
  // A map without the entry gives no state, while the "empty list" case above gives a state with
  // no extensions.
  EXPECT_EQ(r.stored(ExtensionData{}), std::nullopt);
  // Another version of the state is another entry.
  ExtensionData other_version;
  other_version.set("enabled_extensions", "v1", Json{{"extensions", Json::array({a})}});
  EXPECT_EQ(r.stored(other_version), std::nullopt);
}

TEST(EnabledExtensions, ToExtensionDataReplacesOnlyItsOwnEntry) {
  ExtensionData data;
  data.set("todo", "v0", Json("keep me"));
  data.set("enabled_extensions", "v0", Json("old"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  ASSERT_TRUE((EnabledExtensionsState{{builtin("a"), stdio("b")}}.to_extension_data(data)));
  EXPECT_EQ(data.get("enabled_extensions", "v0")->dump(),
            Json({{"extensions", Json::array({value_of(builtin("a")), value_of(stdio("b"))})}}).dump());
  EXPECT_EQ(*data.get("todo", "v0"), Json("keep me"));
  // The old value was overwritten under the same key, so the two entries stay two.
  EXPECT_EQ(data.size(), 2u);
  // What is written reads back as the same state.
  EXPECT_EQ(EnabledExtensionsState::from_extension_data(data),
            (EnabledExtensionsState{{builtin("a"), stdio("b")}}));
}

TEST(EnabledExtensions, EnabledExtensionsOfASessionIsEmptyWithoutAReadableState) {
  Session session;
  EXPECT_TRUE(enabled_extensions_of(session).empty());
  // This entry exists but its list is a number. The caller gets the same empty result as for a
  // session without an entry.
  session.extension_data.set("enabled_extensions", "v0", Json{{"extensions", 5}});
  EXPECT_TRUE(enabled_extensions_of(session).empty());
  ASSERT_TRUE(replace_enabled_extensions(session.extension_data, {stdio("z"), builtin("y")}));
  EXPECT_EQ(enabled_extensions_of(session), (std::vector<ExtensionConfig>{stdio("z"), builtin("y")}));
}

// The key must be passed in its normalised form. The boolean inside the result says whether an
// entry was taken out; finding none is not an error.
TEST(EnabledExtensions, RemoveDropsEveryEntryWithTheExactKey) {
  Registry r;
  struct Case {
    const char* key;
    bool removed;
    std::vector<std::string> left;
  };
  // "My Tool" and "my_tool" have different keys; "my tool" and "MyTool" share "mytool".
  const std::vector<Case> cases = {
      {"mytool", true, {"other/", "my_tool/"}},
      {"my_tool", true, {"My Tool/", "other/"}},
      {"My Tool", false, {"My Tool/", "other/", "my_tool/"}},  // the given key is not normalised again
      {"nothing", false, {"My Tool/", "other/", "my_tool/"}},
  };
  for (const auto& c : cases) {
    ExtensionData data;
    // The map is built anew for each case, so no case sees the removals of another.
    ASSERT_TRUE(replace_enabled_extensions(data, {builtin("My Tool"), builtin("other"), builtin("my_tool")}));
    auto removed = remove_enabled_extension(data, c.key, r.registry);
    ASSERT_TRUE(removed) << c.key;
    EXPECT_EQ(*removed, c.removed) << c.key;
    EXPECT_EQ(names(r.stored(data)), c.left) << c.key;
  }
  // Stored data that already holds one key twice loses both entries.
  ExtensionData doubled;
  doubled.set("enabled_extensions", "v0",
              Json{{"extensions", Json::array({value_of(builtin("dup")), value_of(builtin("b")),
                                               value_of(builtin("DUP"))})}});
  // Taking out "b" would leave "dup" and "DUP" together, so the change is refused.
  auto blocked = remove_enabled_extension(doubled, "b", r.registry);
  EXPECT_THAT(blocked, ErrorIs("extension 'DUP' appears twice in the selection"));
  // Succeeds on the same map: both entries of the key go, and "b" remains, which shows that the
  // refused call had not removed it.
  auto cleared = remove_enabled_extension(doubled, "dup", r.registry);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(names(r.stored(doubled)), std::vector<std::string>{"b/"});
}

TEST(EnabledExtensions, RemoveStoresTheListEvenWithoutAStoredState) {
  Registry r;
  // Covers both starting points that give no list: no entry, and an entry that cannot be read. In
  // both, the removal leaves a readable empty list behind.
  for (const std::optional<Json>& entry : {std::optional<Json>(), std::optional<Json>(Json("unreadable"))}) {
    ExtensionData data;
    if (entry) data.set("enabled_extensions", "v0", *entry);
    auto removed = remove_enabled_extension(data, "anything", r.registry);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    ASSERT_NE(data.get("enabled_extensions", "v0"), nullptr);
    EXPECT_EQ(data.get("enabled_extensions", "v0")->dump(), R"({"extensions":[]})");
  }
  // A platform extension no longer registered goes with the rewrite, and does not count as removed.
  ExtensionData data;
  data.set("enabled_extensions", "v0",
           Json{{"extensions", Json::array({value_of(platform_extension("retired")), value_of(builtin("a"))})}});
  // The reader has already left "retired" out before keys are compared, so the key matches nothing
  // and the answer is false.
  auto removed = remove_enabled_extension(data, "retired", r.registry);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Only "a" is left in the stored JSON.
  EXPECT_EQ((*data.get("enabled_extensions", "v0"))["extensions"].size(), 1u);
}

// Only a literal address counts: IPv4 addresses beginning with 127, and ::1. A name such as
// localhost is not resolved, and an address in the path is not the host. Text that does not parse
// as a URI gives false.
TEST(EnabledExtensions, LoopbackAddressHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/mcp", true},
      {"http://127.255.3.4/", true},
      {"https://[::1]:9000/mcp", true},
      {"http://localhost:8080/mcp", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://example.com/127.0.0.1", false},
      {"127.0.0.1:8080", false},  // no scheme: does not parse
      {"not a uri", false},
      {"", false},
  };
  for (const auto& [uri, loopback] : cases) EXPECT_EQ(has_loopback_address_host(uri), loopback) << uri;
}

TEST(EnabledExtensions, RefreshDropsStaleLoopbackServersAndAppendsTheClientOnes) {
  Registry r;
  ExtensionData data;
  // An unrelated entry, there to show that the refresh leaves the rest of the map alone.
  data.set("other", "v0", Json(1));
  ASSERT_TRUE(replace_enabled_extensions(
      data, {stdio("a"), http("b", "http://127.0.0.1:3000/mcp"), http("c", "http://localhost:3000/mcp"),
             http("e", "http://[::1]:3000/mcp"), http("f", "https://example.com/mcp")}));
  const std::vector<ExtensionConfig> client = {http("d", "http://127.0.0.1:4000/mcp")};
  // Takes the client's server names and their configurations separately. Stored servers on a
  // loopback address that are not among the names are dropped and counted, then the client's
  // configurations go to the end of the list.
  auto removed = refresh_client_extensions(data, {"d"}, client, r.registry);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);  // b and e; c's host is a name
  EXPECT_EQ(names(r.stored(data)), (std::vector<std::string>{"a/", "c/", "f/", "d/"}));
  EXPECT_EQ(*data.get("other", "v0"), Json(1));
}

TEST(EnabledExtensions, RefreshMovesAClientServerOfTheSameNameToTheEnd) {
  Registry r;
  ExtensionData data;
  // "srv" is stored first, so its move to the end is visible in the result.
  ASSERT_TRUE(replace_enabled_extensions(data, {http("srv", "http://127.0.0.1:1/", "old"), stdio("a"),
                                                http("other", "http://127.0.0.1:2/")}));
  // A loopback server that the client supplies again is not dropped, and not counted; the second
  // configuration of a name given twice in the request wins.
  const std::vector<ExtensionConfig> client = {http("srv", "http://127.0.0.1:1/", "new"), stdio("x"),
                                               http("srv", "http://127.0.0.1:1/", "newest")};
  // Of the stored "srv", "a" and "other", only "other" is both loopback and not supplied by the
  // client, so the count is 1. "srv" leaves its old place uncounted, and its last configuration
  // comes in after "x".
  auto removed = refresh_client_extensions(data, {"srv", "x"}, client, r.registry);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);  // "other"
  EXPECT_EQ(names(r.stored(data)), (std::vector<std::string>{"a/", "x/", "srv/newest"}));
  // Names are compared exactly: "SRV" is not the client's "srv", so it is dropped as stale.
  ASSERT_TRUE(replace_enabled_extensions(data, {http("SRV", "http://127.0.0.1:1/")}));
  // The names list says "srv" while no configuration is given, so this call tests the dropping
  // alone, with nothing appended.
  removed = refresh_client_extensions(data, {"srv"}, {}, r.registry);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names(r.stored(data)), std::vector<std::string>{});
}

TEST(EnabledExtensions, RefreshWithClientNamesOfOneKeyFailsAndKeepsTheSet) {
  Registry r;
  ExtensionData data;
  ASSERT_TRUE(replace_enabled_extensions(data, {stdio("a"), http("b", "http://127.0.0.1:1/")}));
  const ExtensionData before = data;
  const std::vector<ExtensionConfig> client = {stdio("My Server"), stdio("my server")};
  // The two names differ as text, so neither replaces the other, yet both give the key "myserver"
  // and the list is refused.
  auto refreshed = refresh_client_extensions(data, {"My Server", "my server"}, client, r.registry);
  EXPECT_THAT(refreshed, ErrorIs("extension 'my server' appears twice in the selection"));
  // The stale loopback server "b" stays as well: a failed refresh does not keep half of its work.
  EXPECT_EQ(data, before);
}

TEST(EnabledExtensions, UpsertOverAnUnreadableStateStoresExactlyTheNewOne) {
  Registry r;
  ExtensionData data;
  // The number 7 spoils the list, so "valid" is lost together with it. The upsert starts from an
  // empty list and does not rescue readable elements.
  data.set("enabled_extensions", "v0", Json{{"extensions", Json::array({value_of(builtin("valid")), Json(7)})}});
  ASSERT_TRUE(upsert_enabled_extension(data, stdio("x"), r.registry));
  EXPECT_EQ(*data.get("enabled_extensions", "v0"), (Json{{"extensions", Json::array({value_of(stdio("x"))})}}));
}
