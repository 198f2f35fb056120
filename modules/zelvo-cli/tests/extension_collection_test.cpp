/*
 * Tests how a session's extension list is put together from the configuration, the plugins, a
 * recipe and the command line, and how it is stored. The first tests call the naming and merging
 * functions directly on lists held in memory. The later ones run the whole collection through a
 * fixture that owns a sandboxed configuration, a session store, a fake plugin source and a console
 * writing to strings. They usually create a session, seed it with a list, collect, and then read
 * the stored names back. Where nothing may be written, the raw database column is compared as
 * well.
 */
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo-cli/session/builder/extension_collection.hpp"
#include "zelvo-cli/session/extension_strings.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

using zelvo::config::ExtensionConfig;
using zelvo_testing::run_async;
using namespace zelvo_cli;

namespace {

using Names = std::vector<std::string>;

ExtensionConfig builtin(std::string name) { return ExtensionConfig(ExtensionConfig::Builtin{.name = std::move(name)}); }
ExtensionConfig platform_extension(std::string name) { return ExtensionConfig(ExtensionConfig::Platform{.name = std::move(name)}); }
// The command is a filler: the tests that use this helper compare names and order, so only the
// name matters.
ExtensionConfig named_stdio(std::string name) {
  return ExtensionConfig(ExtensionConfig::Stdio{.name = std::move(name), .cmd = "run"});
}
// A failed EXPECT does not stop the test, so the fallback entry keeps an empty result from being
// dereferenced, and its odd name makes the later comparison fail visibly.
ExtensionConfig parsed(std::string_view text) {
  auto config = parse_extension_string(text);
  EXPECT_TRUE(config.has_value()) << text;
  return config ? *config : named_stdio("unparsable");
}

// The names in order, leaving out the platform extensions the process registers, which every
// read of the configuration adds.
Names names(const std::vector<ExtensionConfig>& list) {
  Names out;
  for (const auto& c : list) out.push_back(c.name());
  return out;
}

// auto_named tells a name taken from the command, which may be changed on a clash, from a name the
// user gave, which may not.
CliExtensionItem item(ExtensionConfig config, bool auto_named = false) {
  // The label is taken before the return statement moves config away.
  std::string label = config.name();
  return CliExtensionItem{std::move(config), std::move(label), auto_named};
}

}  // namespace

// The words of the command's file name and of the arguments are lowercased and joined, a run of
// other characters giving a single "_". Blanks inside an argument vanish instead, so " spaced out
// " becomes "spacedout".
TEST(AutoNamedBaseName, JoinsProgramAndArgumentsIntoAtMost32Characters) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string base;
  };
  // For the last case, "run", 27 times "b" and "cccc" join to 4 + 27 + 1 + 4 = 36 characters. The
  // last 32 are the "b" word, "_" and "cccc", and cutting after that "_" leaves "cccc". A tail
  // without any "_", as with 33 times "a", is kept at its full 32 characters.
  const Case cases[] = {
      // npx_y_mcp_kit_server_filesystem_tmp has 35 characters; its last 32 start inside a word.
      {"npx", {"-y", "mcp-kit/server-filesystem", "/tmp"}, "y_mcp_kit_server_filesystem_tmp"},
      {"uvx", {"tool-a"}, "uvx_tool_a"},
      {"uvx", {"mcp-server-fetch"}, "uvx_mcp_server_fetch"},
      {"C:\\tools\\Srv.EXE", {"--Port", "80"}, "srv_exe_port_80"},
      {"/usr/local/bin/node", {"__main__.js", " spaced out "}, "node_main_js_spacedout"},
      // A command ending in a separator, or whose file name is not UTF-8, counts whole.
      {"/usr/bin/", {}, "usr_bin"},
      {"/opt/\xff", {}, "opt"},
      {"+++", {"--"}, ""},
      {"abcdefghij_abcdefghij_abcdefghij", {}, "abcdefghij_abcdefghij_abcdefghij"},
      {std::string(33, 'a'), {}, std::string(32, 'a')},
      {std::string(40, 'x'), {"y"}, "y"},
      // The cut is made after the tail's first "_" even when the tail starts at a word.
      {"run", {std::string(31, 'b') + "_" + std::string(5, 'c')}, "ccccc"},
      {"run", {std::string(27, 'b'), "cccc"}, "cccc"},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_named_base_name(c.cmd, c.args), c.base) << c.cmd;
}

// Names clash when they differ only in case, as "UVX" and "uvx" do. Just the entries whose index
// is listed get a new name, and they keep their old one when nothing clashes, as "python" does.
TEST(RenameClashingAutoNamed, GivesClashingCommandNamedExtensionsTheirOwnNames) {
  struct Case {
    std::string what;
    std::vector<ExtensionConfig> list;
    // Indexes into list of the entries named after their command.
    std::vector<std::size_t> auto_named;
    Names renamed;
  };
  const auto twice = parsed("npx -y mcp-kit/server-filesystem /tmp");
  // In the case with taken candidates, both commands start out as "uvx" and have the base name
  // "uvx_tool_a". The built-in holds that already, so counting starts at 2 and gives
  // "uvx_tool_a_2", then "uvx_tool_a_3". With "+++" the base name is empty, which leaves just the
  // numbered suffixes.
  const Case cases[] = {
      {"the same command twice", {twice, twice}, {0, 1},
       {"y_mcp_kit_server_filesystem_tmp", "y_mcp_kit_server_filesystem_tmp_2"}},
      {"one launcher, two tools", {parsed("uvx tool-a"), parsed("uvx tool-b")}, {0, 1}, {"uvx_tool_a", "uvx_tool_b"}},
      {"a configured extension named after the launcher", {builtin("uvx"), parsed("uvx mcp-server-fetch")}, {1},
       {"uvx", "uvx_mcp_server_fetch"}},
      {"a given name is never changed", {named_stdio("UVX"), parsed("uvx x")}, {1}, {"UVX", "uvx_x"}},
      {"no clash", {builtin("developer"), parsed("python server.py")}, {1}, {"developer", "python"}},
      {"candidates already taken", {builtin("uvx_tool_a"), parsed("uvx tool-a"), parsed("uvx tool-a")}, {1, 2},
       {"uvx_tool_a", "uvx_tool_a_2", "uvx_tool_a_3"}},
      {"nothing left of the command", {parsed("+++"), parsed("+++")}, {0, 1}, {"_2", "_3"}},
  };
  // Each case is copied because the renaming changes the list in place and the table is const.
  for (auto c : cases) {
    rename_clashing_auto_named(c.list, c.auto_named);
    EXPECT_EQ(names(c.list), c.renamed) << c.what;
  }
}

// The configured entries come first and keep their order; the items follow in the order given.
TEST(MergeCliExtensions, DropsRepeatedBuiltinsAndAppendsTheRest) {
  auto merged = merge_cli_extensions(
      {builtin("developer"), named_stdio("notes"), platform_extension("todo")},
      {item(parsed("uvx tool-a"), true), item(builtin("memory")), item(builtin("Developer")), item(builtin("todo")),
       item(builtin("memory")), item(streamable_http_extension_from_url("https://example.com/mcp", 300))});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(names(*merged), (Names{"developer", "notes", "todo", "uvx", "memory", "example_com_mcp"}));
}

// Only a repeated built-in is dropped silently. Any other item with a given name that is taken
// makes the whole merge fail, since neither entry may be renamed or left out. The message quotes
// the spelling already in the list: "Fetch", not the "fetch" from the command line.
TEST(MergeCliExtensions, RefusesTwoGivenNamesWithOneKey) {
  struct Case {
    std::string what;
    std::vector<ExtensionConfig> base;
    std::vector<CliExtensionItem> items;
    std::string error;
  };
  const Case cases[] = {
      {"a named entry clashing with a configured one", {named_stdio("Fetch")}, {item(parsed("fetch:uvx other"))},
       "extension name 'Fetch' is already in use"},
      {"a named entry given twice", {}, {item(parsed("db:run a")), item(parsed("db:run b"))},
       "extension name 'db' is already in use"},
      {"a stdio entry named like a built-in", {builtin("developer")}, {item(parsed("developer:run"))},
       "extension name 'developer' is already in use"},
      {"an address named like a configured extension", {named_stdio("example_com_mcp")},
       {item(streamable_http_extension_from_url("https://example.com/mcp", 300))},
       "extension name 'example_com_mcp' is already in use"},
  };
  for (const auto& c : cases) {
    auto merged = merge_cli_extensions(c.base, c.items);
    ASSERT_FALSE(merged.has_value()) << c.what;
    EXPECT_EQ(merged.error(), c.error) << c.what;
  }
}

namespace {

// Plugins as the plugins code would report them.
class FakePluginServers final : public zelvo::agents::PluginServers {
 public:
  // Returned for whichever plugin is asked about; a test may replace it before collecting.
  std::vector<ExtensionConfig> servers;
  // One entry for each time the plugin configuration is loaded, so an empty vector proves that the
  // plugins were not consulted. It is mutable because the overridden method that fills it is
  // const.
  mutable std::vector<std::filesystem::path> asked_for;

  std::vector<zelvo::plugins::EnabledPlugin> load_plugin_config_entries(const std::filesystem::path& directory,
                                                                        zelvo::config::Config&) const override {
    asked_for.push_back(directory);
    return {{"tools", "/plugins/tools", false}};
  }
  std::expected<std::vector<ExtensionConfig>, std::string> load_plugin_mcp_servers(
      const std::string&, const std::filesystem::path&) const override {
    return servers;
  }
};

// The order of the entries is the order the tests expect in the stored list. "switched_off" must
// never show up there, and "uvx" is present to clash with commands started through the launcher of
// that name.
constexpr std::string_view kProfile = R"(extensions:
  developer:
    enabled: true
    type: builtin
    name: developer
  fetch:
    enabled: true
    type: stdio
    name: fetch
    cmd: uvx
    args: [mcp-server-fetch]
  switched_off:
    enabled: false
    type: builtin
    name: switched_off
  uvx:
    enabled: true
    type: builtin
    name: uvx
)";

// Each test gets its own sandbox, store and streams, so nothing stored or printed carries over
// from one test to the next.
class ExtensionCollection : public ::testing::Test {
 protected:
  ExtensionCollection() {
    sandbox.write_config(kProfile);
    plugins->servers = {named_stdio("tools:db")};
  }

  // ASSERT macros need a function returning void, so a failure here is only recorded and an empty
  // id is returned.
  std::string new_session() {
    auto created = run_async(zelvo::session::create_session(store, sandbox.root() / "project", "cli",
                                                           zelvo::session::SessionType::User,
                                                           zelvo::config::ZelvoMode::Auto));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().display());
    return created ? created->id : std::string();
  }

  // Stores a list directly, without going through the collection. A failed ASSERT in here leaves
  // this helper but not the test that called it.
  void seed(const std::string& id, std::vector<ExtensionConfig> list) {
    const zelvo::session::ExtensionDataChange change =
        [&list](zelvo::session::ExtensionData& data) -> zelvo::session::StoreResult<void> {
      EXPECT_TRUE(zelvo::session::replace_enabled_extensions(data, list).has_value());
      // An unrelated entry beside the list, there to show that replacing the extensions leaves
      // other session data alone.
      data.set("todo", "v0", nlohmann::ordered_json{{"items", 1}});
      return {};
    };
    auto done = run_async(zelvo::session::store_update_extension_data(store, id, change));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // The input shares the fixture's plugin object, so asked_for can still be inspected after the
  // input has been moved into the collection.
  CollectionInput input_for(const std::string& id) {
    CollectionInput input;
    input.session_id = id;
    input.plugins = plugins;
    return input;
  }

  std::expected<void, CliError> collect(CollectionInput input) {
    return run_async(collect_cli_extensions(std::move(input), store, sandbox.config(), console));
  }

  // The stored list; none when the session has none stored.
  std::optional<Names> stored(const std::string& id) {
    auto session = run_async(zelvo::session::get_session(store, id, false));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
    if (!session) return std::nullopt;
    auto state = zelvo::session::EnabledExtensionsState::from_extension_data(session->extension_data);
    // An empty optional means that no list is stored, which is different from a stored list with
    // no names in it.
    if (!state) return std::nullopt;
    return names(state->extensions);
  }

  // Reads the column as text over a separate connection, without parsing it, so tests can show
  // that a refused write left it unchanged to the byte and can also look at content that is not
  // valid JSON.
  std::string column(const std::string& id) {
    auto db = zelvo::session::test_support::open_plain(store.database_path());
    auto rows = zelvo::session::test_support::query_texts(
        *db, "SELECT extension_data FROM sessions WHERE id = '" + id + "'");
    return rows.size() == 1 ? rows.front() : "<no row>";
  }

  // The declaration order matters: store takes its path from sandbox, and console is built on out
  // and err, so these have to be constructed first.
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo::session::SessionStore store{sandbox.root() / "data"};
  std::shared_ptr<FakePluginServers> plugins = std::make_shared<FakePluginServers>();
  std::ostringstream out;
  std::ostringstream err;
  output::Console console = output::plain_console(out, err);
};

}  // namespace

TEST_F(ExtensionCollection, NewSessionGetsProfileThenPluginsThenCommandLine) {
  const auto id = new_session();
  // This entry must disappear: a session that is not resumed gets a new list whatever it had
  // stored before.
  seed(id, {builtin("stale")});
  auto input = input_for(id);
  // All three values are named after their command. The first two would both be "uvx", like the
  // configured extension, and so get longer names; "python" clashes with nothing and stays short.
  input.extensions = {"uvx tool-a", "uvx tool-b", "python server.py"};
  input.streamable_http_extensions = {{"https://example.com/mcp", 60}};
  // A value may hold several names separated by commas. "developer" is in the profile already and
  // the second "memory" repeats the first, so only one "memory" is added, after the address.
  input.builtins = {"developer, memory", "memory"};
  auto done = collect(std::move(input));
  ASSERT_TRUE(done.has_value()) << done.error().message;

  EXPECT_EQ(stored(id), (Names{"developer", "fetch", "uvx", "Extension Manager", "tools:db", "uvx_tool_a", "uvx_tool_b", "python",
                               "example_com_mcp", "memory"}));
  // Comparing the whole vector also checks that the plugins were loaded exactly once.
  EXPECT_EQ(plugins->asked_for, std::vector<std::filesystem::path>{std::filesystem::current_path()});
  // The other entries of the session's extension data stay.
  EXPECT_NE(column(id).find(R"("todo.v0":{"items":1})"), std::string::npos) << column(id);
  EXPECT_NE(column(id).find(R"("enabled_extensions.v0":{"extensions":[)"), std::string::npos) << column(id);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ExtensionCollection, NoProfileStoresOnlyTheCommandLineEvenWhenEmpty) {
  const auto id = new_session();
  seed(id, {builtin("stale")});
  auto input = input_for(id);
  input.no_profile = true;
  ASSERT_TRUE(collect(input).has_value());
  // The expected value is a stored empty list, not a missing one: the empty selection is written
  // and replaces "stale".
  EXPECT_EQ(stored(id), Names{});
  EXPECT_TRUE(plugins->asked_for.empty());

  input.builtins = {"developer"};
  ASSERT_TRUE(collect(input).has_value());
  EXPECT_EQ(stored(id), Names{"developer"});
}

// On resuming, the stored list takes the place of the profile, so "fetch" and "uvx" do not appear.
// The built-in "memory" is stored already and is dropped, while "notes-server" is a different name
// from "notes" and is appended.
TEST_F(ExtensionCollection, ResumedSessionKeepsItsListAndAppendsTheCommandLine) {
  const auto id = new_session();
  seed(id, {builtin("memory"), named_stdio("notes")});
  auto input = input_for(id);
  input.resume = true;
  input.builtins = {"memory", "developer"};
  input.extensions = {"notes-server --port 1"};
  ASSERT_TRUE(collect(input).has_value());
  EXPECT_EQ(stored(id), (Names{"memory", "notes", "notes-server", "developer"}));
  EXPECT_TRUE(plugins->asked_for.empty());

  // Without a stored list a resumed session starts from the configured extensions.
  const auto bare = new_session();
  auto resumed = input_for(bare);
  resumed.resume = true;
  ASSERT_TRUE(collect(resumed).has_value());
  // The profile's extensions are used here but "tools:db" is missing, because resuming does not
  // consult the plugins even when no list is stored.
  EXPECT_EQ(stored(bare), (Names{"developer", "fetch", "uvx", "Extension Manager"}));
  EXPECT_TRUE(plugins->asked_for.empty());
}

TEST_F(ExtensionCollection, RecipeExtensionsReplaceProfileAndPlugins) {
  const auto id = new_session();
  auto input = input_for(id);
  input.recipe = zelvo::recipe::Recipe{};
  // "fetch" is also in the profile, yet this is no clash, as the profile is not read into the list
  // when the recipe brings its own.
  input.recipe->extensions = std::vector<ExtensionConfig>{builtin("recipe_tool"), named_stdio("fetch")};
  input.builtins = {"developer"};
  ASSERT_TRUE(collect(input).has_value());
  EXPECT_EQ(stored(id), (Names{"recipe_tool", "fetch", "developer"}));
  EXPECT_TRUE(plugins->asked_for.empty());

  // A recipe without an extension list leaves the profile and the plugins in place.
  input.recipe->extensions.reset();
  ASSERT_TRUE(collect(input).has_value());
  EXPECT_EQ(stored(id), (Names{"developer", "fetch", "uvx", "Extension Manager", "tools:db"}));
  // The count is still one after two collections, so the single load belongs to the second. The
  // input's "developer" is dropped this time because the profile has it.
  EXPECT_EQ(plugins->asked_for.size(), 1u);
}

TEST_F(ExtensionCollection, AGivenNameInUseFailsAndStoresNothing) {
  const auto id = new_session();
  seed(id, {builtin("before")});
  const auto before = column(id);
  auto input = input_for(id);
  input.extensions = {"fetch:uvx other-fetch"};
  auto done = collect(std::move(input));
  ASSERT_FALSE(done.has_value());
  // The prefix shows that the failure came from merging, before anything was saved; failures while
  // saving carry a different one.
  EXPECT_EQ(done.error().message, "Failed to collect extensions: extension name 'fetch' is already in use");
  EXPECT_EQ(column(id), before);
}

TEST_F(ExtensionCollection, InvalidValuesAreWarnedAboutAndSkipped) {
  const auto id = new_session();
  auto input = input_for(id);
  input.no_profile = true;
  // "FOO=1" is read as a variable and leaves no command, and the last value has an open quote.
  // Both are reported in the order given, and the valid one between them is still stored.
  input.extensions = {"FOO=1", "srv:run", "echo 'a"};
  ASSERT_TRUE(collect(std::move(input)).has_value());
  EXPECT_EQ(stored(id), Names{"srv"});
  EXPECT_EQ(err.str(),
            "Warning: Invalid --extension value 'FOO=1' (No command provided in extension string); ignoring\n"
            "Warning: Invalid --extension value 'echo 'a' (Unmatched quote in command); ignoring\n");
}

// Both ways of failing are reported with the prefix for saving, not the one for collecting.
TEST_F(ExtensionCollection, StoreFailuresAreReportedAndWriteNothing) {
  // No such session, whether new or resumed (a resumed one that cannot be read counts as one
  // without a stored list).
  new_session();
  for (const bool resume : {false, true}) {
    auto input = input_for("20990101_404");
    input.resume = resume;
    auto done = collect(std::move(input));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "Failed to save session extensions: Session not found: 20990101_404");
  }

  // A stored column that is not readable extension data.
  const auto id = new_session();
  {
    auto db = zelvo::session::test_support::open_plain(store.database_path());
    ASSERT_TRUE(db->execute_script("UPDATE sessions SET extension_data = 'not json' WHERE id = '" + id + "'"));
  }
  auto input = input_for(id);
  // Even an empty selection has to read the column first, because the new list is put in beside
  // the session's other entries. Unreadable data therefore fails the update instead of being
  // overwritten.
  input.no_profile = true;
  auto done = collect(std::move(input));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("Failed to save session extensions: ")) << done.error().message;
  // The wording after the prefix is left open; there only has to be some.
  EXPECT_GT(done.error().message.size(), std::string_view("Failed to save session extensions: ").size());
  EXPECT_EQ(column(id), "not json");
}

TEST_F(ExtensionCollection, StoringRefusesARepeatedKeyAndRollsBack) {
  const auto id = new_session();
  seed(id, {builtin("before")});
  const auto before = column(id);
  // "a" and "A" count as one key although their types differ, and the message names the later of
  // the two.
  auto done = run_async(store_enabled_extensions(store, id, {builtin("a"), named_stdio("A")}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "extension 'A' appears twice in the selection");
  EXPECT_EQ(column(id), before);

  // The same session accepts a valid list right after the refusal, and that list replaces the old
  // one entirely.
  auto replaced = run_async(store_enabled_extensions(store, id, {named_stdio("one"), builtin("two")}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(stored(id), (Names{"one", "two"}));
}
