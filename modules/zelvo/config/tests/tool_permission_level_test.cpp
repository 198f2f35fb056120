/*
 * Checks that the three permission levels convert between enum value, text and JSON without loss.
 * The same name is accepted as plain text, as a JSON string and as the single key of a JSON
 * object, and text that is no exact name is refused with an error listing the accepted ones.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelvo/config/tool_permission_level.hpp"

using namespace zelvo::config;
using json = nlohmann::ordered_json;

TEST(ToolPermissionLevel, NamesRoundTripInRankOrder) {
  const std::pair<ToolPermissionLevel, const char*> levels[] = {
      {ToolPermissionLevel::AlwaysAllow, "always_allow"},
      {ToolPermissionLevel::AskBefore, "ask_before"},
      {ToolPermissionLevel::NeverAllow, "never_allow"},
  };
  // The numeric values are pinned to 0, 1 and 2, so reordering the enumerators fails here even
  // while the names still round-trip.
  for (int rank = 0; rank < 3; ++rank) {
    auto [level, name] = levels[rank];
    EXPECT_EQ(static_cast<int>(level), rank);
    EXPECT_EQ(serialize_tool_permission_level(level), name);
    EXPECT_EQ(parse_tool_permission_level(name), level);
    EXPECT_EQ(deserialize_tool_permission_level(json(name)), level);
    EXPECT_EQ(deserialize_tool_permission_level(json::object({{name, nullptr}})), level);
  }
}

TEST(ToolPermissionLevel, TextMustMatchExactly) {
  // Case, separator, surrounding blanks and shortened names all count as differences; nothing is
  // trimmed or folded before the comparison.
  for (const char* text : {"Always_Allow", "always-allow", "always_allow ", " ask_before", "never", "deny", ""}) {
    auto level = parse_tool_permission_level(text);
    ASSERT_FALSE(level) << text;
    EXPECT_EQ(level.error(),
              fmt::format("unknown variant `{}`, expected one of `always_allow`, `ask_before`, `never_allow`", text));
  }
}

TEST(ToolPermissionLevel, RefusedJsonShapes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The object form needs exactly one key, and its value must be null: `true` is refused even
  // under a known name.
  const Case refused[] = {
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"ask_before": null, "never_allow": null})", "invalid value: map, expected map with a single key"},
      {R"({"ask_before": true})", "invalid type: boolean `true`, expected unit variant"},
      {R"({"ask": null})", "unknown variant `ask`, expected one of `always_allow`, `ask_before`, `never_allow`"},
  };
  for (const auto& c : refused) {
    auto level = deserialize_tool_permission_level(json::parse(c.json));
    ASSERT_FALSE(level) << c.json;
    EXPECT_EQ(level.error(), c.error) << c.json;
  }
}
