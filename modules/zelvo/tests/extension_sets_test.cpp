/*
 * Checks which extensions a session gets from three sources: the configuration file, the session's
 * own stored list, and the servers that plugins bring along. The fixture writes config.yaml into a
 * temporary folder and one Config object reads it, so a test writes its text before it asks for a
 * list. A stored session list is tried first and the configured extensions stand in when it is
 * absent or unreadable. The plugin tests put an in-memory fake behind the plugin interface, so the
 * plugins, their servers and their failures are whatever the test sets.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/services/extension_sets.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/enabled_extensions.hpp"

using namespace zelvo::agents;
using zelvo::config::ExtensionConfig;
using zelvo::plugins::EnabledPlugin;
using zelvo::session::ExtensionData;

namespace {

ExtensionConfig builtin(std::string name) {
  return ExtensionConfig(ExtensionConfig::Builtin{.name = std::move(name), .description = "d"});
}
ExtensionConfig platform_extension(std::string name) {
  return ExtensionConfig(ExtensionConfig::Platform{.name = std::move(name), .description = "d"});
}
ExtensionConfig stdio(std::string name) {
  return ExtensionConfig(ExtensionConfig::Stdio{.name = std::move(name), .description = "", .cmd = "run"});
}

// The names in order, leaving out the platform extensions the process registers, which every
// configuration read adds.
std::vector<std::string> configured_names(const std::vector<ExtensionConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    // The registry is asked by key while the result holds names, because the two can differ in
    // case and spacing.
    if (!zelvo::config::PlatformExtensionRegistry::global().contains(c.key())) out.push_back(c.name());
  }
  return out;
}
// Unlike configured_names this hides nothing, so a comparison with it also proves that no platform
// extension was added to the list.
std::vector<std::string> names(const std::vector<ExtensionConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name());
  return out;
}

class ExtensionSetsTest : public ::testing::Test {
 protected:
  void write_config(std::string_view yaml) { dir_.write("config.yaml", yaml); }

  // dir_ must stay ahead of config_, whose initializer takes its path from it. The file does not
  // exist yet when config_ is built; the tests write it later, through write_config.
  zelvo_testing::TempDir dir_;
  zelvo::config::Config config_{{dir_.path() / "config.yaml"}};
};

constexpr std::string_view kThreeExtensions = R"(extensions:
  a:
    enabled: true
    type: builtin
    name: a
  b:
    enabled: false
    type: builtin
    name: b
  c:
    enabled: true
    type: stdio
    name: c
    cmd: run
    args: []
)";

}  // namespace

TEST_F(ExtensionSetsTest, ConfiguredEnabledExtensionsInOrder) {
  write_config(kThreeExtensions);
  // Entry b is in the file but has enabled: false, so of a, b and c just a and c remain, in file
  // order.
  EXPECT_EQ(configured_names(get_enabled_extensions(config_)), (std::vector<std::string>{"a", "c"}));
  const auto enabled = get_enabled_extensions(config_);
  // front() on an empty vector is undefined, hence the hard stop. The list is unfiltered here, so
  // a configured entry has to come before the platform extensions added by the read.
  ASSERT_FALSE(enabled.empty());
  EXPECT_TRUE(enabled.front().is<ExtensionConfig::Builtin>());
}

TEST_F(ExtensionSetsTest, UnreadableSectionGivesNoneConfigured) {
  // A sequence stands where a mapping of entries belongs; the read gives no configured extensions
  // instead of failing. The second write drops the section altogether, and the same Config object
  // must give the same result.
  write_config("extensions: [a, b]\n");
  EXPECT_TRUE(configured_names(get_enabled_extensions(config_)).empty());
  write_config("other: 1\n");
  EXPECT_TRUE(configured_names(get_enabled_extensions(config_)).empty());
}

TEST_F(ExtensionSetsTest, SessionListWinsEvenWhenEmpty) {
  write_config(kThreeExtensions);
  ExtensionData empty;
  // Storing an empty list is a choice of its own, different from having no list: a and c from the
  // file must not come back.
  ASSERT_TRUE(zelvo::session::replace_enabled_extensions(empty, {}));
  EXPECT_TRUE(enabled_extensions_or_default(&empty, config_).empty());

  ExtensionData own;
  ASSERT_TRUE(zelvo::session::replace_enabled_extensions(own, {builtin("z"), stdio("y")}));
  EXPECT_EQ(names(enabled_extensions_or_default(&own, config_)), (std::vector<std::string>{"z", "y"}));
}

TEST_F(ExtensionSetsTest, SessionListLosesPlatformExtensionsNoLongerKnown) {
  // A registry of the test's own is passed in, so the result does not depend on what the process
  // has registered.
  zelvo::config::PlatformExtensionRegistry registry;
  registry.add({.key = "todo", .name = "todo", .display_name = "Todo", .description = "", .enabled_by_default = true});
  ExtensionData data;
  ASSERT_TRUE(zelvo::session::replace_enabled_extensions(
      data, {builtin("first"), platform_extension("todo"), platform_extension("ghost"), builtin("last")}));
  EXPECT_EQ(names(enabled_extensions_or_default(&data, config_, registry)),
            (std::vector<std::string>{"first", "todo", "last"}));
}

TEST_F(ExtensionSetsTest, WithoutAReadableSessionListTheConfiguredOnesApply) {
  write_config(kThreeExtensions);
  const std::vector<std::string> configured{"a", "c"};
  EXPECT_EQ(configured_names(enabled_extensions_or_default(nullptr, config_)), configured);

  ExtensionData none;
  // Session data exists here but holds another entry, which counts as having no extension list.
  none.set("todo", "v0", nlohmann::ordered_json::object());
  EXPECT_EQ(configured_names(enabled_extensions_or_default(&none, config_)), configured);

  ExtensionData broken;
  // The entry has the right name and version but a string in place of the list. It must fall back
  // to a and c, not be taken for an empty list.
  broken.set("enabled_extensions", "v0", nlohmann::ordered_json{{"extensions", "not a list"}});
  EXPECT_EQ(configured_names(enabled_extensions_or_default(&broken, config_)), configured);
}

namespace {

// Plugins and their servers as the plugins code would report them; a plugin without servers in
// the map fails to load them.
class FakePluginServers final : public PluginServers {
 public:
  std::vector<EnabledPlugin> plugins;
  std::map<std::string, std::vector<ExtensionConfig>> servers;
  // Mutable because the interface's methods are const, yet the fake has to note the directories it
  // was asked about.
  mutable std::vector<std::filesystem::path> asked_for;

  std::vector<EnabledPlugin> load_plugin_config_entries(const std::filesystem::path& directory,
                                                        zelvo::config::Config&) const override {
    asked_for.push_back(directory);
    return plugins;
  }
  std::expected<std::vector<ExtensionConfig>, std::string> load_plugin_mcp_servers(
      const std::string& name, const std::filesystem::path& root) const override {
    // A lookup with find keeps a plugin with an empty server list (success, no servers) apart from
    // a plugin missing from the map (failure).
    auto found = servers.find(name);
    if (found == servers.end()) return std::unexpected("broken .mcp.json under " + root.string());
    return found->second;
  }
};

}  // namespace

TEST_F(ExtensionSetsTest, PluginServersInPluginOrderSkippingBrokenPlugins) {
  FakePluginServers fake;
  // "broken" gets no entry in servers, so loading it fails. It stands first to show that a failure
  // does not stop the plugins after it.
  fake.plugins = {{"broken", "/p/broken", true}, {"one", "/p/one", false}, {"two", "/p/two", false}};
  fake.servers["one"] = {stdio("one:a"), stdio("one:b")};
  fake.servers["two"] = {stdio("two:a")};

  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::plugins::mcp_servers"));
  const auto configs = plugin_extension_configs("/work/project", fake, config_);
  EXPECT_EQ(names(configs), (std::vector<std::string>{"one:a", "one:b", "two:a"}));
  // One element means the project directory was passed on unchanged and asked about once.
  EXPECT_EQ(fake.asked_for, std::vector<std::filesystem::path>{"/work/project"});
  EXPECT_EQ(log.at("warning"),
            std::vector<std::string>{"Failed to load plugin MCP servers; skipping plugin=\"broken\" root=\"/p/broken\" "
                                     "error=\"broken .mcp.json under /p/broken\""});
}

TEST_F(ExtensionSetsTest, NoPluginsNoServers) {
  FakePluginServers fake;
  EXPECT_TRUE(plugin_extension_configs("/work/project", fake, config_).empty());
}
