/*
 * Pins down three name rules with plain tables: which model names count as reasoning models, when
 * a trailing effort word is cut off a name, and which characters a tool name may hold. The second
 * rule rests on the first, since a suffix is cut only from a name of a reasoning family.
 */
#include "zelvo-provider-types/formats/model_name_rules.hpp"

#include <gtest/gtest.h>

namespace zelvo_provider_types {
namespace {

TEST(ModelNameRules, TheReasoningFamiliesAreNamedBySegment) {
  // A family name has to fill a whole segment, so "model-o1" and "openai/o4-mini" match while
  // "o3x" and "gpt-50" in the next list do not.
  for (const char* name : {"o1", "o3-mini", "openai/o4-mini", "model-o1", "gpt-5", "gpt-5-mini", "gpt-5.1", "GPT-6.2"})
    EXPECT_TRUE(reasoning_model_pattern().is_match(name)) << name;
  for (const char* name : {"gpt-4o", "gpt-4.1", "gpt-50", "gpt-5o", "o3x", "grok-3-mini", "deepseek-r1",
                           "claude-sonnet-4", "-high"})
    EXPECT_FALSE(reasoning_model_pattern().is_match(name)) << name;
}

TEST(ModelNameRules, AnEffortSuffixSplitsOnlyFromReasoningModels) {
  const struct {
    const char* name;
    const char* base;
    std::optional<std::string> effort;
  } cases[] = {
      {"gpt-5-high", "gpt-5", "high"},
      {"o3-mini-LOW", "o3-mini", "low"},
      {"GPT-5.1-Codex-XHigh", "GPT-5.1-Codex", "xhigh"},
      {"gpt-5-high-low", "gpt-5-high", "low"},
      {"openai/o4-mini-medium", "openai/o4-mini", "medium"},
      {"o3-high", "o3", "high"},
      {"gpt-5-none", "gpt-5", "none"},
      {"gpt-5-minimal", "gpt-5-minimal", std::nullopt},
      {"gpt-4o-high", "gpt-4o-high", std::nullopt},
      {"claude-sonnet-4-high", "claude-sonnet-4-high", std::nullopt},
      {"grok-3-mini-high", "grok-3-mini-high", std::nullopt},
      {"-high", "-high", std::nullopt},
  };
  // One suffix is cut per call: "gpt-5-high-low" gives base "gpt-5-high" and effort "low". The
  // effort comes back in lower case, the base keeps its letters.
  for (const auto& c : cases)
    EXPECT_EQ(split_model_effort_suffix(c.name), (ModelEffortSplit{c.base, c.effort})) << c.name;
}

TEST(ModelNameRules, ToolNamesHoldLettersDigitsUnderscoresAndDashes) {
  EXPECT_TRUE(tool_name_pattern().is_match("todo__todo_write"));
  EXPECT_TRUE(tool_name_pattern().is_match("read-file2"));
  for (const char* name : {"", "dotted.name", "with space", "caf\xc3\xa9"})
    EXPECT_FALSE(tool_name_pattern().is_match(name)) << name;
  // A character, not a byte, is replaced: the two bytes of "é" give one "_".
  EXPECT_EQ(tool_name_forbidden_char().replace_all("my tool.v2/\xc3\xa9", "_"), "my_tool_v2__");
}

}  // namespace
}  // namespace zelvo_provider_types
