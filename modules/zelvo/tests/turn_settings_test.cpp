/*
 * Checks how TurnSettings::from_config turns configuration keys into typed fields: defaults,
 * values from config.yaml, values from the environment, and values it can't read. A test writes
 * the file or sets scoped variables, then calls read(), which builds a new TurnSettings from the
 * fixture's one Config. expect_defaults serves both the test with nothing configured and the one
 * where no value is usable, so the two outcomes have to be identical.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/services/turn_settings.hpp"
#include "zelvo/config/config.hpp"

using namespace zelvo::agents;
using namespace std::chrono_literals;

namespace {

// A variable left set in the surrounding shell would win over the file a test writes, so a key
// read by these tests belongs in this list.
constexpr const char* kKeys[] = {
    "ZELVO_MAX_TURNS",           "ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS", "ZELVO_RECIPE_ON_FAILURE_TIMEOUT_SECONDS",
    "ZELVO_STOP_HOOK_BLOCK_CAP", "ZELVO_TOOL_PAIR_SUMMARIZATION",      "ZELVO_TOOL_DEFERRAL",
    "ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD", "ZELVO_AUTO_COMPACT_THRESHOLD", "ZELVO_AUTO_COMPACT_TOKEN_LIMIT",
    "ZELVO_TOOL_CALL_CUTOFF",
};

// Every key unset in the environment and a store over one config.yaml in a fresh directory.
class TurnSettingsTest : public ::testing::Test {
 protected:
  TurnSettingsTest() {
    // The guards go into a member so that they last for the whole test; as locals they would end
    // inside the constructor.
    for (const char* key : kKeys) unset_.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
  }
  void write_config(std::string_view yaml) { dir_.write("config.yaml", yaml); }
  TurnSettings read() const { return TurnSettings::from_config(config_); }

  // Must stay declared before config_, whose initializer calls dir_.path(): members are built in
  // declaration order.
  zelvo_testing::TempDir dir_;
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
  zelvo::config::Config config_{{dir_.path() / "config.yaml"}};
};

// Every field at the value it has when nothing is configured.
void expect_defaults(const TurnSettings& s) {
  EXPECT_EQ(s.tool_call_cutoff, std::nullopt);
  EXPECT_TRUE(s.tool_deferral_always_load.empty());
  EXPECT_EQ(s.recipe_retry_timeout, 300s);
  EXPECT_EQ(s.recipe_on_failure_timeout, 600s);
  // EXPECT_EQ compares doubles exactly, so the default has to be the same double as the literal
  // 0.8.
  EXPECT_EQ(s.auto_compact_threshold, 0.8);
  EXPECT_EQ(s.auto_compact_token_limit, 225000u);
  EXPECT_EQ(s.extra_operation, nullptr);
  EXPECT_EQ(s.max_turns, 1000u);
  EXPECT_EQ(s.stop_hook_block_cap, 8u);
  EXPECT_FALSE(s.tool_pair_summarization);
  EXPECT_FALSE(s.tool_deferral);
}

}  // namespace

TEST_F(TurnSettingsTest, DefaultsWithoutAnySetting) { expect_defaults(read()); }

TEST_F(TurnSettingsTest, ReadsEveryKeyFromTheFiles) {
  write_config(R"(ZELVO_MAX_TURNS: 0
ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS: 5
ZELVO_RECIPE_ON_FAILURE_TIMEOUT_SECONDS: 7
ZELVO_STOP_HOOK_BLOCK_CAP: 0
ZELVO_TOOL_PAIR_SUMMARIZATION: true
ZELVO_TOOL_DEFERRAL: lookup
ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD: "developer__shell"
ZELVO_AUTO_COMPACT_THRESHOLD: 1.5
ZELVO_AUTO_COMPACT_TOKEN_LIMIT: 1000
ZELVO_TOOL_CALL_CUTOFF: 12
)");
  const auto s = read();
  // Zero is kept as a configured value here and for the block cap; it does not mean "unset" and
  // bring back 1000 or 8.
  EXPECT_EQ(s.max_turns, 0u);
  EXPECT_EQ(s.recipe_retry_timeout, 5s);
  EXPECT_EQ(s.recipe_on_failure_timeout, 7s);
  EXPECT_EQ(s.stop_hook_block_cap, 0u);
  EXPECT_TRUE(s.tool_pair_summarization);
  EXPECT_TRUE(s.tool_deferral);
  EXPECT_EQ(s.tool_deferral_always_load, std::vector<std::string>{"developer__shell"});
  EXPECT_EQ(s.auto_compact_threshold, 1.5);  // taken as read, outside (0, 1) included
  EXPECT_EQ(s.auto_compact_token_limit, 1000u);
  EXPECT_EQ(s.tool_call_cutoff, 12u);
}

TEST_F(TurnSettingsTest, UnreadableValuesFallBackToDefaults) {
  // The values fail in different ways: words for numbers, a negative timeout, lists for single
  // values, a fraction for a whole-number limit, and 4294967296, which is 2^32 and one more than
  // 32 unsigned bits can hold.
  write_config(R"(ZELVO_MAX_TURNS: many
ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS: -5
ZELVO_RECIPE_ON_FAILURE_TIMEOUT_SECONDS: [1]
ZELVO_STOP_HOOK_BLOCK_CAP: 4294967296
ZELVO_TOOL_PAIR_SUMMARIZATION: maybe
ZELVO_TOOL_DEFERRAL: true
ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD: [a, b]
ZELVO_AUTO_COMPACT_THRESHOLD: high
ZELVO_AUTO_COMPACT_TOKEN_LIMIT: 2.5
ZELVO_TOOL_CALL_CUTOFF: none
)");
  expect_defaults(read());
}

TEST_F(TurnSettingsTest, DeferralOnlyForExactlyLookup) {
  struct Case {
    const char* value;
    bool on;
  };
  // The match neither trims nor ignores case, unlike the name list in the next test: one trailing
  // space is enough to leave deferral off.
  for (const auto& c : {Case{"lookup", true}, Case{"Lookup", false}, Case{"lookup ", false}, Case{" lookup", false},
                        Case{"LOOKUP", false}, Case{"", false}, Case{"eager", false}}) {
    platform::ScopedEnv env("ZELVO_TOOL_DEFERRAL", c.value);
    EXPECT_EQ(read().tool_deferral, c.on) << '"' << c.value << '"';
  }
}

TEST_F(TurnSettingsTest, AlwaysLoadNamesAreTrimmedAndEmptyOnesDropped) {
  struct Case {
    const char* value;
    std::vector<std::string> names;
  };
  // The first value splits into " a ", " b", "", "c " and ""; trimming and dropping the empty
  // pieces leaves a, b and c.
  const Case cases[] = {
      {" a , b,,c ,", {"a", "b", "c"}},
      {"b,a,b", {"b", "a", "b"}},  // order and repeats kept
      {"\xE2\x80\x83x\t\n,\xC2\xA0", {"x"}},  // Unicode white space (em space, no-break space)
      {",, ,", {}},
      {"", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv env("ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD", c.value);
    EXPECT_EQ(read().tool_deferral_always_load, c.names) << '"' << c.value << '"';
  }
}

TEST_F(TurnSettingsTest, EnvironmentWinsOverTheFiles) {
  write_config("ZELVO_MAX_TURNS: 3\nZELVO_AUTO_COMPACT_THRESHOLD: 0.5\n");
  platform::ScopedEnv turns("ZELVO_MAX_TURNS", "9");
  EXPECT_EQ(read().max_turns, 9u);
  // Precedence is decided key by key: the variable for the turn limit does not hide the file's
  // other entries.
  EXPECT_EQ(read().auto_compact_threshold, 0.5);
  {
    // For this block the inner guard replaces "9". Falling through to the file would give 3, so
    // 1000 shows that the default was used.
    platform::ScopedEnv bad("ZELVO_MAX_TURNS", "lots");
    EXPECT_EQ(read().max_turns, 1000u);  // an unreadable variable does not fall through to the files
  }
}

TEST_F(TurnSettingsTest, EachReadSeesTheCurrentConfiguration) {
  write_config("ZELVO_AUTO_COMPACT_THRESHOLD: 0.5\n");
  EXPECT_EQ(read().auto_compact_threshold, 0.5);
  // The same Config object sees the rewritten file. If it held on to its first parse, the second
  // read would still give 0.5.
  write_config("ZELVO_AUTO_COMPACT_THRESHOLD: 0.6\n");
  EXPECT_EQ(read().auto_compact_threshold, 0.6);
}

TEST_F(TurnSettingsTest, HugeTimeoutsDoNotWrapAround) {
  // The value is 2^64 - 1. Converted straight to a signed 64-bit count it would become -1 second,
  // so the expected result is the largest duration instead.
  platform::ScopedEnv env("ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS", "18446744073709551615");
  EXPECT_EQ(read().recipe_retry_timeout, std::chrono::seconds::max());
}
