/*
 * Checks how an extension's configuration is found by name. One function builds the default set
 * from a list of built-in server names and a platform registry; the other looks a name up among
 * the configured extensions first and falls back to those defaults. The fixture supplies both
 * inputs, plus a config.yaml written to a temporary directory. Each lookup tries exact names
 * before it compares keys, and most of the table rows turn on that order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "zelvo/agents/extension_lookup.hpp"
#include "zelvo/config/config.hpp"

namespace {

using zelvo::agents::default_extension_configs;
using zelvo::agents::lookup_extension_config;
using zelvo::config::Config;
using zelvo::config::ExtensionConfig;
using zelvo::config::PlatformExtensionRegistry;

class ExtensionLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add({"todo", "todo", "To-do", "Keeps a to-do list", false, false});
    registry_.add({"extensionmanager", "Extension Manager", "Extension Manager", "Enables extensions", true, false});
  }

  // The YAML has to be on disk before the Config is built from its path. The secrets file is
  // empty, and both files live in dir_, so the returned Config belongs inside a single test.
  std::unique_ptr<Config> store(std::string_view config_yaml) {
    dir_.write("config.yaml", config_yaml);
    auto secrets = dir_.write("secrets.yaml", "");
    return std::make_unique<Config>(std::vector<std::filesystem::path>{dir_.path() / "config.yaml"},
                                    zelvo::config::SecretStore::file(secrets), nullptr, secrets);
  }

  zelvo_testing::TempDir dir_;
  PlatformExtensionRegistry registry_;
  const std::vector<std::string> builtins_{"memory", "computercontroller"};
};

TEST_F(ExtensionLookup, DefaultsListTheBuiltInServersThenThePlatformExtensionsEachSortedByName) {
  auto defaults = default_extension_configs(builtins_, registry_);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& d : defaults) seen.emplace_back(std::string(d.type_tag()), d.name());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"builtin", "computercontroller"},
                                                                    {"builtin", "memory"},
                                                                    {"platform", "Extension Manager"},
                                                                    {"platform", "todo"}}));
  // Index 1 is memory after sorting. A built-in is known by its name alone, so that name doubles
  // as display name and the description stays empty.
  const auto& builtin = std::get<ExtensionConfig::Builtin>(defaults[1].variant());
  EXPECT_EQ(builtin.display_name, "memory");
  EXPECT_EQ(builtin.description, "");
  EXPECT_EQ(builtin.bundled, true);
  EXPECT_FALSE(builtin.timeout.has_value());
  const auto& platform = std::get<ExtensionConfig::Platform>(defaults[3].variant());
  EXPECT_EQ(platform.display_name, "To-do");
  EXPECT_EQ(platform.description, "Keeps a to-do list");
}

TEST_F(ExtensionLookup, ConfiguredExtensionsWinOverDefaultsAndExactNamesOverKeys) {
  auto config = store(R"(extensions:
  memory:
    enabled: false
    type: stdio
    name: memory
    description: my own memory server
    cmd: memory-server
    args: []
  helper:
    enabled: true
    type: stdio
    name: Helper
    cmd: helper
    args: []
  helper_two:
    enabled: true
    type: stdio
    name: HELPER
    cmd: helper-two
    args: []
)");
  struct Case {
    std::string name;
    // No type means that the lookup has to come back empty.
    std::optional<std::string> type;
    std::optional<std::string> description_or_cmd;
  };
  const Case cases[] = {
      // A disabled configured extension still wins over the built-in default of that name.
      {"memory", "stdio", "memory-server"},
      // An exact name match anywhere wins over a match by key.
      {"HELPER", "stdio", "helper-two"},
      // Found through its key ("helper") in the second pass.
      {"hElPeR", "stdio", "helper"},
      {"computercontroller", "builtin", std::nullopt},
      {"Computer Controller", "builtin", std::nullopt},  // by key
      {"TODO", "platform", std::nullopt},
      {"extension manager", "platform", std::nullopt},
      {"nothing-like-it", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = lookup_extension_config(*config, c.name, builtins_, registry_);
    if (!c.type) {
      EXPECT_FALSE(found.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->type_tag(), *c.type) << c.name;
    // Filled in for the stdio rows alone, since std::get throws when the variant holds another
    // alternative. The command tells Helper and HELPER apart, which share a type and a key.
    if (c.description_or_cmd) {
      EXPECT_EQ(std::get<ExtensionConfig::Stdio>(found->variant()).cmd, *c.description_or_cmd) << c.name;
    }
  }
}

}  // namespace
