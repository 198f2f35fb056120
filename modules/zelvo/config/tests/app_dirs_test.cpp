/*
 * Checks how the application directories follow from ZELVO_PATH_ROOT, HOME and the XDG variables,
 * and which calls create something on disk. Each test sets the variables it depends on through
 * scoped objects, so the order of declaration matters: a later object overrides an earlier one
 * until its scope ends. The scheduler tests work in a real temporary directory, while the others
 * compare paths only or check that nothing was created.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "testing/temp_dir.hpp"

using namespace zelvo::config;
using std::filesystem::path;

namespace {

struct PerUserEnv {
  // A fixed home and no XDG variables, so that the settings of the machine running the tests
  // cannot change the expected paths.
  platform::ScopedEnv home{"HOME", "/home/tester"};
  platform::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  platform::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  platform::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
};

}  // namespace

TEST(AppDirs, AbsoluteRootHoldsAllKinds) {
  PerUserEnv env;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", "/z/agent");
  EXPECT_EQ(resolve_app_dir(AppDirKind::Config), path("/z/agent/config"));
  EXPECT_EQ(resolve_app_dir(AppDirKind::Data), path("/z/agent/data"));
  EXPECT_EQ(resolve_app_dir(AppDirKind::State), path("/z/agent/state"));
  // Plugins and agents go into .agents directly under the root, not into its config or data
  // folder.
  EXPECT_EQ(resolve_app_dir(AppDirKind::Plugins), path("/z/agent/.agents/plugins"));
  EXPECT_EQ(resolve_app_dir(AppDirKind::Agents), path("/z/agent/.agents/agents"));
  EXPECT_EQ(resolve_app_dir(AppDirKind::AgentsRoot), path("/z/agent/.agents"));
  EXPECT_EQ(data_dir(), path("/z/agent/data"));
}

TEST(AppDirs, RelativeOrEmptyRootIsIgnored) {
  PerUserEnv env;
  // None of these is an absolute path. "~/agent" is among them because the tilde is not expanded;
  // it counts as relative like the others.
  for (const char* root : {"", "agent", "./agent", "~/agent"}) {
    platform::ScopedEnv r("ZELVO_PATH_ROOT", root);
    EXPECT_EQ(resolve_app_dir(AppDirKind::Config), path("/home/tester/.config/zelvo")) << root;
    EXPECT_EQ(resolve_app_dir(AppDirKind::Data), path("/home/tester/.local/share/zelvo")) << root;
    EXPECT_EQ(resolve_app_dir(AppDirKind::State), path("/home/tester/.local/state/zelvo")) << root;
    EXPECT_EQ(resolve_app_dir(AppDirKind::Plugins), path("/home/tester/.agents/plugins")) << root;
    EXPECT_EQ(resolve_app_dir(AppDirKind::AgentsRoot), path("/home/tester/.agents")) << root;
  }
}

TEST(AppDirs, PerUserDirectoriesFollowXdgAndAreReadEachTime) {
  PerUserEnv env;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", std::nullopt);
  {
    // These two live only in the inner block; the check after it shows that the variable is read
    // anew on each call and not remembered from the first.
    platform::ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
    platform::ScopedEnv state("XDG_STATE_HOME", "/xdg/state");
    EXPECT_EQ(resolve_app_dir(AppDirKind::Config), path("/xdg/config/zelvo"));
    EXPECT_EQ(resolve_app_dir(AppDirKind::State), path("/xdg/state/zelvo"));
    // The .agents tree is shared with other tools and stays under the home directory.
    EXPECT_EQ(resolve_app_dir(AppDirKind::Agents), path("/home/tester/.agents/agents"));
  }
  EXPECT_EQ(resolve_app_dir(AppDirKind::Config), path("/home/tester/.config/zelvo"));
}

TEST(AppDirs, ResolvingCreatesNothing) {
  // The path must not exist beforehand, or the last check would fail for a reason that has nothing
  // to do with resolving.
  auto root = std::filesystem::temp_directory_path() / "zelvo-app-dirs-never-created";
  platform::ScopedEnv r("ZELVO_PATH_ROOT", root.string());
  for (auto kind : {AppDirKind::Config, AppDirKind::Data, AppDirKind::State, AppDirKind::Plugins}) {
    ASSERT_TRUE(resolve_app_dir(kind));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(AppDirs, EntriesUnderTheDirectories) {
  // An absolute root is enough here: these paths do not depend on the home directory, so
  // PerUserEnv is not needed.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", "/z");
  EXPECT_EQ(logs_dir(), path("/z/state/logs"));
  EXPECT_EQ(prompts_dir(), path("/z/config/prompts"));
  EXPECT_EQ(gateway_dir("example-chat", "bot-1"), path("/z/config/gateway/example-chat/bot-1"));
  // The plugin settings hang on the project directory given and ignore the root; the flag picks
  // the "local" variant of the file.
  EXPECT_EQ(plugin_settings_file("/work/project", false), path("/work/project/.config/zelvo/settings.json"));
  EXPECT_EQ(plugin_settings_file("/work/project", true), path("/work/project/.config/zelvo/settings.local.json"));
}

TEST(AppDirs, SchedulerPathsCreateTheirDirectories) {
  zelvo_testing::TempDir dir;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());

  auto schedule = schedule_file_path();
  ASSERT_TRUE(schedule) << schedule.error();
  EXPECT_EQ(*schedule, dir.path() / "data" / "schedule.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));
  // Only the directory is created; the schedule file itself is left to whoever writes it.
  EXPECT_FALSE(std::filesystem::exists(*schedule));

  auto recipes = scheduled_recipes_dir();
  ASSERT_TRUE(recipes) << recipes.error();
  EXPECT_EQ(*recipes, dir.path() / "data" / "scheduled_recipes");
  EXPECT_TRUE(std::filesystem::is_directory(*recipes));
}

TEST(AppDirs, SchedulerPathsReturnCreationFailures) {
  zelvo_testing::TempDir dir;
  // A file where the data directory should be.
  dir.write("data", "not a directory");
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  auto recipes = scheduled_recipes_dir();
  ASSERT_FALSE(recipes);
  // The error is the plain system text, so it is compared with the message of the same error code
  // instead of a fixed string, which could differ between platforms.
  EXPECT_EQ(recipes.error(), std::make_error_code(std::errc::not_a_directory).message());
  // The data directory itself exists as a file, which create_directories refuses.
  EXPECT_FALSE(schedule_file_path());
}
