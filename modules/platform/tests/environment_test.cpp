#include <gtest/gtest.h>

#include "platform/directories.hpp"
#include "platform/environment.hpp"

TEST(ScopedEnv, SetsAndRestoresPreviousState) {
  platform::unset_env("ZELVO_TEST_SCOPED");
  {
    platform::ScopedEnv guard("ZELVO_TEST_SCOPED", "one");
    EXPECT_EQ(platform::get_env("ZELVO_TEST_SCOPED"), "one");
    {
      platform::ScopedEnv inner("ZELVO_TEST_SCOPED", std::nullopt);
      EXPECT_FALSE(platform::get_env("ZELVO_TEST_SCOPED").has_value());
    }
    EXPECT_EQ(platform::get_env("ZELVO_TEST_SCOPED"), "one");
  }
  EXPECT_FALSE(platform::get_env("ZELVO_TEST_SCOPED").has_value());
}

TEST(Directories, XdgVariablesWinOnlyWhenAbsolute) {
  platform::ScopedEnv home("HOME", "/home/tester");
  {
    platform::ScopedEnv xdg("XDG_CONFIG_HOME", "/custom/config");
    EXPECT_EQ(platform::user_config_base(), std::filesystem::path("/custom/config"));
  }
  {
    platform::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(platform::user_config_base(), std::filesystem::path("/home/tester/.config"));
  }
  platform::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(platform::user_data_base(), std::filesystem::path("/home/tester/.local/share"));
}
