/*
 * Checks the access to environment variables and the directories derived from them. ScopedEnv sets
 * or unsets a variable for a block and puts the former state back at its end, which lets the
 * directory tests change HOME and the XDG variables without affecting one another.
 */
#include <gtest/gtest.h>

#include "platform/directories.hpp"
#include "platform/environment.hpp"

TEST(ScopedEnv, SetsAndRestoresPreviousState) {
  // Starts from a known state, so that the last check can expect the variable to be unset again.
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

// A relative XDG value is ignored, not resolved: the result is then the default below HOME.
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

TEST(Environment, NamesNoVariableCanHaveReadAsUnset) {
  platform::ScopedEnv a("ZELVO_TEST_A", "B=C");
  // getenv would match "ZELVO_TEST_A=B" against the entry "ZELVO_TEST_A=B=C".
  EXPECT_FALSE(platform::get_env("ZELVO_TEST_A=B").has_value());
  // The explicit length of 14 counts the 12 characters of the name, the zero byte and the "X";
  // without it the view would end at the zero byte and name the existing variable.
  EXPECT_FALSE(platform::get_env(std::string_view("ZELVO_TEST_A\0X", 14)).has_value());
  EXPECT_FALSE(platform::get_env("").has_value());
  EXPECT_EQ(platform::get_env("ZELVO_TEST_A"), "B=C");
}

// Colons alone separate, so n colons give n + 1 parts, empty ones included. Quotes, semicolons and
// spaces stay as they are.
TEST(Environment, SplitsPathListsAtColons) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::split_path_list("/a/b.yaml:rel/c.yaml"), (V{"/a/b.yaml", "rel/c.yaml"}));
  EXPECT_EQ(platform::split_path_list(""), (V{""}));
  EXPECT_EQ(platform::split_path_list("/a:"), (V{"/a", ""}));
  EXPECT_EQ(platform::split_path_list("::"), (V{"", "", ""}));
  EXPECT_EQ(platform::split_path_list("\"/x;y\" "), (V{"\"/x;y\" "}));
}

TEST(Directories, HomeFallsBackToTheAccountDatabase) {
  platform::ScopedEnv home("HOME", std::nullopt);
  auto h = platform::home_dir();
  if (!h) GTEST_SKIP() << "the account running the tests has no home directory";
  EXPECT_TRUE(h->is_absolute());
  // An empty HOME counts as unset and leads to the same fallback.
  platform::ScopedEnv empty("HOME", "");
  EXPECT_EQ(platform::home_dir(), h);
}
