#include <gtest/gtest.h>

#include "zelvo-provider-types/model_config.hpp"

using namespace zelvo_provider_types;

TEST(EffortSuffix, AppliesToReasoningFamiliesOnly) {
  struct Case {
    const char* name;
    const char* model;
    const char* effort;  // nullptr: no request parameter
  };
  const Case cases[] = {
      {"o3-high", "o3", "high"},
      {"gpt-5-xhigh", "gpt-5", "max"},
      {"gpt-5.1-none", "gpt-5.1", "off"},
      {"openai/o4-mini-low", "openai/o4-mini", "low"},
      {"GROK-3-MINI-medium", "GROK-3-MINI", "medium"},
      {"gpt-4o-high", "gpt-4o-high", nullptr},      // not a reasoning family
      {"o3-turbo", "o3-turbo", nullptr},            // last piece is no effort word
      {"claude-sonnet-high", "claude-sonnet-high", nullptr},
      {"gpt-50-high", "gpt-50-high", nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = bare_model_config(c.name);
    EXPECT_EQ(cfg.model_name, c.model) << c.name;
    if (c.effort) {
      ASSERT_TRUE(cfg.request_params) << c.name;
      EXPECT_EQ((*cfg.request_params)["thinking_effort"], c.effort) << c.name;
    } else {
      EXPECT_FALSE(cfg.request_params) << c.name;
    }
  }
}

TEST(EffortSuffix, KeepsAnExistingEffort) {
  ModelConfig c;
  c.model_name = "o3-low";
  c.request_params = nlohmann::ordered_json{{"thinking_effort", "max"}};
  reasoning_effort_from_model(c);
  EXPECT_EQ(c.model_name, "o3");
  EXPECT_EQ((*c.request_params)["thinking_effort"], "max");
}

TEST(ModelSupportsThinking, FlagWinsOverName) {
  auto c = bare_model_config("Claude-3-opus");
  EXPECT_TRUE(model_supports_thinking(c));
  c.reasoning = false;
  EXPECT_FALSE(model_supports_thinking(c));
  EXPECT_TRUE(model_supports_thinking(bare_model_config("google/gemini-3-pro")));
  EXPECT_FALSE(model_supports_thinking(bare_model_config("gemini-2.5-pro")));
}

TEST(RequestParams, MergeAndGet) {
  auto c = merge_request_params(bare_model_config("m"), {{"cache_ttl", "1h"}, {"n", 1}});
  c = merge_request_params(c, {{"cache_ttl", "5m"}});
  EXPECT_EQ(request_param_get(c, "cache_ttl"), "5m");
  EXPECT_EQ(request_param_get(c, "n"), std::nullopt);  // not a text
  EXPECT_EQ(c.request_params->begin().key(), "cache_ttl");
  c = with_thinking_effort(c, ThinkingEffort::High);
  EXPECT_EQ(request_param_get(c, "thinking_effort"), "high");
}
