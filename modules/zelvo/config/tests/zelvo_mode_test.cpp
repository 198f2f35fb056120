/*
 * Checks the text and JSON forms of ZelvoMode and where the configured mode comes from. A name
 * must survive writing and reading, near misses must be refused with the exact message, and
 * get_zelvo_mode must prefer the environment over the file.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/zelvo_mode.hpp"

using namespace zelvo::config;
using zelvo_testing::ErrorIs;

TEST(ZelvoMode, NamesRoundTripInRankOrder) {
  // Listed in the order of the enumerators' numbers. The loop compares index and value, so
  // reordering the enum fails here.
  const ZelvoMode modes[] = {ZelvoMode::Auto, ZelvoMode::Approve, ZelvoMode::SmartApprove, ZelvoMode::Chat};
  for (int rank = 0; rank < 4; ++rank) {
    auto name = serialize_zelvo_mode(modes[rank]);
    EXPECT_EQ(parse_zelvo_mode(name), modes[rank]);
    EXPECT_EQ(deserialize_zelvo_mode(std::string(name)), modes[rank]);
    EXPECT_EQ(static_cast<int>(modes[rank]), rank);
  }
  EXPECT_EQ(serialize_zelvo_mode(ZelvoMode::SmartApprove), "smart_approve");
}

TEST(ZelvoMode, TextMustMatchExactly) {
  const std::string expected_list = ", expected one of `auto`, `approve`, `smart_approve`, `chat`";
  // Near misses in case, surrounding blanks, separator and length; the empty text is refused like
  // the others.
  for (const char* text : {"smart_approv", "Smart_Approve", "smart_approve ", " auto", "AUTO", "smart-approve", ""}) {
    auto mode = parse_zelvo_mode(text);
    ASSERT_FALSE(mode) << text;
    EXPECT_EQ(mode.error(), fmt::format("unknown variant `{}`{}", text, expected_list));
  }
}

TEST(ZelvoMode, JsonShapes) {
  using json = nlohmann::ordered_json;
  // A map with one name and a null value is the other accepted form besides a string.
  EXPECT_EQ(deserialize_zelvo_mode(json::parse(R"({"chat": null})")), ZelvoMode::Chat);
  struct Case {
    const char* json;
    const char* error;
  };
  // The number of members is checked first; only a map with exactly one gets its value looked at.
  const Case refused[] = {
      {"3", "invalid type: integer `3`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"chat\"]", "invalid type: sequence, expected string or map"},
      {R"({"chat": null, "auto": null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"chat": 1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : refused) {
    auto mode = deserialize_zelvo_mode(json::parse(c.json));
    ASSERT_FALSE(mode) << c.json;
    EXPECT_EQ(mode.error(), c.error) << c.json;
  }
}

TEST(ZelvoMode, ConfiguredModeComesFromEnvironmentThenFiles) {
  zelvo_testing::TempDir dir;
  Config config({dir.write("config.yaml", "ZELVO_MODE: smart_approve\n")});
  // Clears the variable for the test, since a value set on the machine would win over the file.
  platform::ScopedEnv env("ZELVO_MODE", std::nullopt);
  EXPECT_EQ(get_zelvo_mode(config), ZelvoMode::SmartApprove);
  {
    platform::ScopedEnv set("ZELVO_MODE", "chat");
    EXPECT_EQ(get_zelvo_mode(config), ZelvoMode::Chat);
  }
  {
    // The variable's text is read as a value, so 3 arrives as an integer and not as the string
    // "3".
    platform::ScopedEnv set("ZELVO_MODE", "3");
    auto mode = get_zelvo_mode(config);
    ASSERT_THAT(mode, ErrorIs("Failed to deserialize value: invalid type: integer `3`, expected string or map"));
  }
  // With neither variable nor file the result is an error; there is no default mode.
  Config empty({dir.path() / "missing.yaml"});
  EXPECT_EQ(get_zelvo_mode(empty).error(), ConfigError::not_found("ZELVO_MODE"));
}
