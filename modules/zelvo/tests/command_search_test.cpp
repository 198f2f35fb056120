/*
 * Checks how a command name becomes the path to run: which folders are searched, in what order,
 * and how they are put in front of PATH. Store gives a test its own config file and home folder
 * and clears the search path variable, so that settings of the machine do not leak in. The tests
 * then set further variables with ScopedEnv objects, each for the length of its scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/command_search.hpp"
#include "zelvo/config/config.hpp"

using namespace zelvo::config;
using Paths = std::vector<std::filesystem::path>;

namespace {

// A store over one config.yaml holding `yaml`, with a home directory of its own.
struct Store {
  // Has to stay the first member: `home` and `config` use it in their initialisers, and members
  // are built in the order of their declaration.
  zelvo_testing::TempDir dir;
  platform::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  platform::ScopedEnv from_env{"ZELVO_SEARCH_PATHS", std::nullopt};
  zelvo::config::Config config;

  explicit Store(const std::string& yaml)
      : config(std::vector<std::filesystem::path>{dir.write("config.yaml", yaml)}) {
    std::filesystem::create_directories(dir.path() / "home");
  }
  std::string home_text() const { return (dir.path() / "home").string(); }
};

std::filesystem::path executable(const zelvo_testing::TempDir& dir, const std::string& name) {
  auto path = dir.write(name, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(ExtensionSearchPaths, ExpandsALeadingTildeOnly) {
  // Only "~" alone or before a slash or backslash stands for the home folder, so "~other/bin"
  // stays as it is. The local bin folder comes last.
  Store s("ZELVO_SEARCH_PATHS: ['~', '~/tools', '~other/bin', '/opt/abs', '~\\win', 'rel/dir']\n");
  const auto home = s.home_text();
  EXPECT_EQ(extension_search_paths(s.config), (Paths{home, home + "/tools", "~other/bin", "/opt/abs", home + "\\win",
                                                     "rel/dir", home + "/.local/bin"}));
}

TEST(ExtensionSearchPaths, MissingOrMalformedSettingGivesOnlyTheLocalBin) {
  // One entry that is no string spoils the whole list: with ['/a', 2] even "/a" is dropped.
  for (const char* yaml : {"other: 1\n", "ZELVO_SEARCH_PATHS: /opt/one\n", "ZELVO_SEARCH_PATHS: ['/a', 2]\n",
                           "ZELVO_SEARCH_PATHS: {a: b}\n"}) {
    Store s(yaml);
    EXPECT_EQ(extension_search_paths(s.config), (Paths{s.home_text() + "/.local/bin"})) << yaml;
  }
}

TEST(ExtensionSearchPaths, EnvironmentVariableWinsOverTheFile) {
  Store s("ZELVO_SEARCH_PATHS: ['/from/file']\n");
  // Written as a JSON list. It replaces the file's list and is not merged with it.
  platform::ScopedEnv env("ZELVO_SEARCH_PATHS", R"(["/from/env"])");
  EXPECT_EQ(extension_search_paths(s.config), (Paths{"/from/env", s.home_text() + "/.local/bin"}));
}

TEST(SearchPathEnv, PutsTheFoldersBeforeTheAgentsPath) {
  platform::ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(search_path_env({"/first", "/second"}), "/first:/second:/usr/bin:/bin");
  {
    platform::ScopedEnv unset("PATH", std::nullopt);
    // No colon may trail here, since an empty entry in PATH means the current folder.
    EXPECT_EQ(search_path_env({"/only"}), "/only");
  }
  auto refused = search_path_env({"/good", "/has:colon"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("/has:colon"));
}

TEST(ResolveCommandPath, FindsCommandsInSearchPathsThenNpmThenPath) {
  Store s("other: 1\n");
  zelvo_testing::TempDir bins;
  auto tool = executable(bins, "search/zelvo-tool");
  // Same name as in the search folder, so the first lookup below shows which folder wins.
  auto shadowed = executable(bins, "path/zelvo-tool");
  auto on_path = executable(bins, "path/zelvo-path-only");
  // Found only through the .CMD ending that PATHEXT lists below.
  auto npm_tool = executable(bins, "npm/bin/zelvo-npm-tool.CMD");
  bins.write("search/zelvo-not-executable", "text");
  platform::ScopedEnv search("ZELVO_SEARCH_PATHS", "[\"" + (bins.path() / "search").string() + "\"]");
  platform::ScopedEnv path("PATH", (bins.path() / "path").string());
  platform::ScopedEnv npm("NPM_CONFIG_PREFIX", (bins.path() / "npm").string());
  platform::ScopedEnv pathext("PATHEXT", ".COM;.CMD");

  EXPECT_EQ(resolve_command_path("zelvo-tool", s.config), tool.string());
  EXPECT_EQ(resolve_command_path("zelvo-path-only", s.config), on_path.string());
  EXPECT_EQ(resolve_command_path("zelvo-npm-tool", s.config), npm_tool.string());
  EXPECT_EQ(resolve_command_path("zelvo-not-executable", s.config), "zelvo-not-executable");
  EXPECT_EQ(resolve_command_path("zelvo-found-nowhere", s.config), "zelvo-found-nowhere");
  // A name with a slash is already a path and is left alone, although a search folder holds such a
  // tool.
  EXPECT_EQ(resolve_command_path("./zelvo-tool", s.config), "./zelvo-tool");
  (void)shadowed;
}

TEST(AddNpmGlobalDir, UsesTheConfiguredPrefix) {
  Store s("other: 1\n");
  {
    platform::ScopedEnv npm("NPM_CONFIG_PREFIX", "/opt/npm-global");
    EXPECT_EQ(add_npm_global_dir({"/a"}), (Paths{"/a", "/opt/npm-global/bin"}));
  }
  // Both spellings have to be unset before the .npmrc in the home folder can decide.
  platform::ScopedEnv upper("NPM_CONFIG_PREFIX", std::nullopt);
  platform::ScopedEnv lower("npm_config_prefix", std::nullopt);
  EXPECT_EQ(add_npm_global_dir({"/a"}), (Paths{"/a"}));
  s.dir.write("home/.npmrc", "registry=https://example.invalid/\n  prefix = ~/.npm-global\n");
  EXPECT_EQ(add_npm_global_dir({}), (Paths{s.home_text() + "/.npm-global/bin"}));
}
