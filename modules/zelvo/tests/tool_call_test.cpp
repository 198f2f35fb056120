// The limit above which a tool's text answer moves to a file, as read from config.yaml and the
// environment.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/config/config.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo::agents {
namespace {

using zelvo_testing::TempDir;

// The members are initialized in this order, and config takes its path from dir, so dir has to
// stay above it. The environment variable is unset for the fixture's lifetime, or an outer value
// would hide the file's.
struct LimitSettings {
  TempDir dir;
  platform::ScopedEnv unset{"ZELVO_MAX_TOOL_RESPONSE_SIZE", std::nullopt};
  config::Config config{{dir.path() / "config.yaml"}};

  // Rewrites the file and asks the same Config object again, so the result depends on the new
  // content being noticed.
  std::size_t limit_with(const std::string& yaml) {
    dir.write("config.yaml", yaml);
    return max_tool_response_size(config);
  }
};

TEST(MaxToolResponseSize, ReadLikeEverySettingQuotedNumbersIncluded) {
  struct Case {
    const char* yaml;
    std::size_t expected;
  };
  // Text is trimmed and may carry a plus sign, so ' +250 ' gives 250. Zero is a valid limit and
  // does not mean unset. Negative numbers, fractions, lists and a key in lower case give the
  // default.
  const Case cases[] = {
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: 1000\n", 1000},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: \"1000\"\n", 1000},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: ' +250 '\n", 250},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: 0\n", 0},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: \"lots\"\n", kDefaultMaxToolResponseSize},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: -5\n", kDefaultMaxToolResponseSize},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: \"1.5\"\n", kDefaultMaxToolResponseSize},
      {"ZELVO_MAX_TOOL_RESPONSE_SIZE: [1000]\n", kDefaultMaxToolResponseSize},
      {"zelvo_max_tool_response_size: 1000\n", kDefaultMaxToolResponseSize},
      {"other: 1\n", kDefaultMaxToolResponseSize},
  };
  LimitSettings settings;
  for (const auto& c : cases) EXPECT_EQ(settings.limit_with(c.yaml), c.expected) << c.yaml;
}

TEST(MaxToolResponseSize, TheEnvironmentWinsOverTheFile) {
  LimitSettings settings;
  settings.dir.write("config.yaml", "ZELVO_MAX_TOOL_RESPONSE_SIZE: \"1000\"\n");
  {
    platform::ScopedEnv env{"ZELVO_MAX_TOOL_RESPONSE_SIZE", "2000"};
    EXPECT_EQ(max_tool_response_size(settings.config), 2000u);
  }
  {
    // An environment value that is not a count hides the file's value: the default holds.
    platform::ScopedEnv env{"ZELVO_MAX_TOOL_RESPONSE_SIZE", "many"};
    EXPECT_EQ(max_tool_response_size(settings.config), kDefaultMaxToolResponseSize);
  }
  // With both overrides gone the file's value is back.
  EXPECT_EQ(max_tool_response_size(settings.config), 1000u);
}

}  // namespace
}  // namespace zelvo::agents
