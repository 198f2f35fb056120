/*
 * Checks how the active provider, the provider and model values, and the settings for a newly
 * selected model are worked out from configuration files, environment variables and the previous
 * model's request parameters. The configuration tests create a sandbox first, then layer a written
 * file and scoped environment variables over it, so the order of those statements decides which
 * source a lookup sees. The carry-over tests call the merge directly with hand-built configs, and
 * the selection tests run that merge together with configured defaults, registry limits and error
 * reporting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "zelvo/acp/server/provider_settings.hpp"
#include "zelvo/config/config_error.hpp"

namespace zelvo::acp {
namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

// Stands for the settings in use before a switch. The name "before" differs from the "after" of
// the new settings, so a result that took its name from the wrong side would show.
pt::ModelConfig with_params(Json params) {
  pt::ModelConfig c;
  c.model_name = "before";
  c.request_params = std::move(params);
  return c;
}

TEST(ActiveProvider, TheEnvironmentWinsOverTheFilesAndNoneIsTheNotFoundError) {
  test_support::SettingsSandbox sandbox;
  auto none = require_active_provider(sandbox.config());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), config::ConfigError::not_found("ZELVO_PROVIDER"));
  EXPECT_EQ(none.error().message(), "Configuration value not found: ZELVO_PROVIDER");
  // The two lookups treat a missing provider differently: the map still succeeds and just lacks
  // the key, so a caller has to test for it before using at().
  auto values = require_provider_and_model(sandbox.config());
  ASSERT_TRUE(values);
  EXPECT_FALSE(values->contains("ZELVO_PROVIDER"));
  EXPECT_FALSE(values->contains("ZELVO_MODEL"));

  // Both spellings are in the file with different values, which shows that active_provider is
  // preferred: the lookup gives "from_file", not "stale".
  sandbox.write_config("active_provider: from_file\nZELVO_PROVIDER: stale\nZELVO_MODEL: file-model\n");
  EXPECT_EQ(require_active_provider(sandbox.config()), "from_file");
  platform::ScopedEnv env("ZELVO_PROVIDER", "from_env");
  EXPECT_EQ(require_active_provider(sandbox.config()), "from_env");
  values = require_provider_and_model(sandbox.config());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("ZELVO_PROVIDER"), Json("from_env"));
  EXPECT_EQ(values->at("ZELVO_MODEL"), Json("file-model"));
  // The environment replaces only the ZELVO_PROVIDER entry; active_provider keeps the file's
  // value, so the two entries of one map may disagree.
  EXPECT_EQ(values->at("active_provider"), Json("from_file"));
}

TEST(ActiveProvider, TheMapKeepsEveryTextKeyedValueAndDropsOtherKeys) {
  test_support::SettingsSandbox sandbox;
  // The key 12 is a YAML number, not text, which is why it must be absent later, even under the
  // string "12".
  sandbox.write_config("ZELVO_PROVIDER: from_file\n12: numeric\nlimits:\n  a: 1\nflag: true\n");
  platform::ScopedEnv model("ZELVO_MODEL", "env-model");
  auto values = require_provider_and_model(sandbox.config());
  ASSERT_TRUE(values);
  // The shipped platform extensions join the section once the process has registered them.
  values->erase("extensions");
  // The four are ZELVO_PROVIDER, limits and flag from the file, plus ZELVO_MODEL, which exists
  // only in the environment and is added to the map.
  EXPECT_EQ(values->size(), 4u) << Json(*values).dump();
  EXPECT_FALSE(values->contains("12"));
  EXPECT_EQ(values->at("ZELVO_PROVIDER"), Json("from_file"));
  EXPECT_EQ(values->at("ZELVO_MODEL"), Json("env-model"));
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(values->at("limits"), (Json{{"a", 1}}));
  EXPECT_EQ(values->at("flag"), Json(true));
}

TEST(CarryThinkingParams, OnlyTheThinkingKeysTheNewSettingsLackAreCarriedAndExtraWins) {
  pt::ModelConfig next;
  next.model_name = "after";
  next.request_params = Json{{"enable_thinking", false}};
  // These keys stand in another order than the expected text, and ordered_json keeps insertion
  // order, so the dump proves that the order is not copied from here. temperature_hint must
  // vanish, and enable_thinking must stay false as the new settings have it.
  auto previous = with_params(Json{{"temperature_hint", 1},
                                   {"preserve_unsigned_thinking", true},
                                   {"enable_thinking", true},
                                   {"budget_tokens", 4096},
                                   {"thinking_effort", "high"}});
  auto carried = carry_thinking_params(next, previous, std::nullopt);
  // Carried in the fixed key order, after what the new settings had.
  EXPECT_EQ(carried.request_params->dump(),
            R"({"enable_thinking":false,"thinking_effort":"high","budget_tokens":4096,"preserve_unsigned_thinking":true})");
  EXPECT_EQ(carried.model_name, "after");

  // The extra parameters are applied last and unfiltered: "low" replaces the carried "high", and x
  // gets in although it is no thinking key.
  auto merged = carry_thinking_params(next, previous, Json{{"thinking_effort", "low"}, {"x", 1}});
  EXPECT_EQ(merged.request_params->at("thinking_effort"), "low");
  EXPECT_EQ(merged.request_params->at("x"), 1);

  pt::ModelConfig bare;
  // With nothing to carry, request_params stays unset instead of becoming an empty object, whether
  // the previous parameters are empty, unrelated or absent altogether.
  EXPECT_FALSE(carry_thinking_params(bare, with_params(Json::object()), std::nullopt).request_params);
  EXPECT_FALSE(carry_thinking_params(bare, with_params(Json{{"other", 1}}), std::nullopt).request_params);
  EXPECT_FALSE(carry_thinking_params(bare, std::nullopt, std::nullopt).request_params);
  EXPECT_EQ(carry_thinking_params(bare, std::nullopt, Json{{"x", 2}}).request_params, (Json{{"x", 2}}));
}

TEST(ModelConfigForSelection, ACarriedEffortBeatsTheConfiguredOneWhichFillsTheGap) {
  test_support::SettingsSandbox sandbox;
  platform::ScopedEnv effort("ZELVO_THINKING_EFFORT", "low");
  auto kept = model_config_for_selection("openai", "gpt-4o", with_params(Json{{"thinking_effort", "high"}}),
                                         std::nullopt, sandbox.config());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->model_name, "gpt-4o");
  EXPECT_EQ(pt::request_param_get(*kept, "thinking_effort"), "high");

  // Here the previous settings have no effort, so the configured "low" is used, while
  // budget_tokens is carried and t is dropped as in the plain merge.
  auto filled = model_config_for_selection("openai", "gpt-4o", with_params(Json{{"budget_tokens", 10}, {"t", 0.5}}),
                                           std::nullopt, sandbox.config());
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(pt::request_param_get(*filled, "thinking_effort"), "low");
  EXPECT_EQ(filled->request_params->at("budget_tokens"), 10);
  EXPECT_FALSE(filled->request_params->contains("t"));
}

TEST(ModelConfigForSelection, TheCanonicalRegistryFillsLimitsExceptForAzureFoundry) {
  test_support::SettingsSandbox sandbox;
  pt::ModelConfig previous;
  auto openai = model_config_for_selection("openai", "gpt-4o", previous, std::nullopt, sandbox.config());
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_TRUE(openai->max_tokens);
  EXPECT_EQ(openai->supports_vision, true);
  // Same model name and same previous settings as above, so the provider id alone accounts for the
  // missing limits.
  auto azure = model_config_for_selection("azure_foundry", "gpt-4o", previous, std::nullopt, sandbox.config());
  ASSERT_TRUE(azure) << azure.error();
  EXPECT_FALSE(azure->max_tokens);
  EXPECT_FALSE(azure->supports_vision);
}

TEST(ModelConfigForSelection, ConfigurationErrorsComeBackUnchanged) {
  test_support::SettingsSandbox sandbox;
  {
    // The inner block ends this override before the next case. With both bad values set at once,
    // the second message would depend on which one is checked first.
    platform::ScopedEnv bad("ZELVO_TEMPERATURE", "-1");
    auto failed = model_config_for_selection("openai", "gpt-4o", {}, Json{{"x", 1}}, sandbox.config());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Value for 'ZELVO_TEMPERATURE' is out of valid range: -1");
  }
  // Zero is the boundary case: the smallest accepted limit is 1.
  platform::ScopedEnv bad("ZELVO_MAX_TOKENS", "0");
  auto failed = model_config_for_selection("openai", "gpt-4o", {}, std::nullopt, sandbox.config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ZELVO_MAX_TOKENS must be greater than 0");
}

}  // namespace
}  // namespace zelvo::acp
