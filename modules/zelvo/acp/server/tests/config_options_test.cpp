/*
 * Checks the builders that turn a provider registry, a model inventory and the thinking-effort
 * settings into the choices an ACP client is shown. The first tests call one function each on
 * hand-made input and compare whole lists, so that order and the absence of duplicates are pinned
 * along with the content. The effort table then runs one builder per row inside a fresh settings
 * sandbox, because the configured effort arrives through an environment variable. The last test
 * assembles the complete option list and fixes the positions, ids and categories in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::acp {
namespace {

namespace pt = zelvo_provider_types;

// The entry gets its two names and no constructor, so these tests can list providers but never
// build one.
void add_kind(providers::ProviderRegistry& registry, std::string id, std::string display) {
  providers::ProviderRegistryEntry e;
  e.metadata.name = std::move(id);
  e.metadata.display_name = std::move(display);
  registry.insert_entry(std::move(e));
}

std::vector<std::string> values(const std::vector<ConfigChoice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.value);
  return out;
}

TEST(ProviderChoices, TheDefaultComesFirstAndAnUnregisteredCurrentProviderIsSortedIn) {
  providers::ProviderRegistry registry;
  add_kind(registry, "openai", "OpenAI");
  add_kind(registry, "anthropic", "Anthropic");
  add_kind(registry, "zeta", "Zeta");
  // "legacy-service" has no registry entry, so its id doubles as its display name, and it lands
  // between "anthropic" and "openai". The default stays in front of the sorted part: by spelling
  // alone "zelvo" would come just before "zeta".
  auto choices = build_provider_choices(registry, std::string("legacy-service"));
  EXPECT_EQ(choices, (std::vector<ConfigChoice>{{"zelvo", "Zelvo (Default)"},
                                                {"anthropic", "Anthropic"},
                                                {"legacy-service", "legacy-service"},
                                                {"openai", "OpenAI"},
                                                {"zeta", "Zeta"}}));
  // Neither a registered provider nor the default is listed twice.
  EXPECT_EQ(values(build_provider_choices(registry, std::string("openai"))),
            (std::vector<std::string>{"zelvo", "anthropic", "openai", "zeta"}));
  EXPECT_EQ(values(build_provider_choices(registry, std::string("zelvo"))),
            (std::vector<std::string>{"zelvo", "anthropic", "openai", "zeta"}));
  // Without a current provider nothing is added to the default and the registered kinds.
  EXPECT_EQ(values(build_provider_choices(registry, std::nullopt)),
            (std::vector<std::string>{"zelvo", "anthropic", "openai", "zeta"}));
}

TEST(ModelChoices, AModelTheInventoryLacksComesFirstNamedByItself) {
  std::vector<pt::InventoryModel> models(2);
  models[0].model_id = "b-1";
  models[0].name = "B one";
  models[1].model_id = "a-1";
  models[1].name = "A one";
  // The inventory's own order is kept, "b-1" before "a-1", rather than sorted.
  EXPECT_EQ(build_model_choices("mine", models),
            (ModelChoices{"mine", {{"mine", "mine"}, {"b-1", "B one"}, {"a-1", "A one"}}}));
  // A current model that the inventory has stays in its place; it is not moved to the front.
  EXPECT_EQ(build_model_choices("a-1", models), (ModelChoices{"a-1", {{"b-1", "B one"}, {"a-1", "A one"}}}));
}

TEST(ModelFamilies, GlmAndKimiAreRecognisedByTheirNameRuns) {
  EXPECT_TRUE(is_glm_5_3_model("GLM-5.3"));
  // A dash may stand for the dot, and text may surround the family name.
  EXPECT_TRUE(is_glm_5_3_model("vendor/glm-5-3-air"));
  // The version number has to end after the 3; a plain search for "5.3" would wrongly accept
  // "5.30".
  EXPECT_FALSE(is_glm_5_3_model("glm-5.30"));
  EXPECT_FALSE(is_glm_5_3_model("glm-4.5"));
  EXPECT_TRUE(is_kimi_k3_model("moonshot/Kimi-K3"));
  EXPECT_FALSE(is_kimi_k3_model("kimi-k2"));
  EXPECT_FALSE(is_kimi_k3_model("kimik3"));
}

TEST(EffortChoiceMatch, CaseIsIgnoredAndTheThreeFallbacksApply) {
  const std::vector<std::string> choices{"Low", "xhigh", "default"};
  // The result is spelled as in the list, not as it was asked for.
  EXPECT_EQ(match_effort_choice(choices, "LOW"), "Low");
  // "max" and "xhigh" stand in for each other when only one is offered, and "off" may become
  // "default". "medium" has no substitute, so it yields nothing.
  EXPECT_EQ(match_effort_choice(choices, "MAX"), "xhigh");
  EXPECT_EQ(match_effort_choice(choices, "off"), "default");
  EXPECT_EQ(match_effort_choice(choices, "medium"), std::nullopt);
  const std::vector<std::string> with_max{"max"};
  EXPECT_EQ(match_effort_choice(with_max, "XHigh"), "max");
}

struct EffortCase {
  std::string name;
  std::string model;
  std::optional<bool> reasoning;
  std::optional<std::string> asked;       // the settings' "thinking_effort"
  std::optional<std::string> configured;  // ZELVO_THINKING_EFFORT
  // When set, its choices replace the ones derived from the model.
  std::optional<pt::ThinkingEffortState> state;
  std::string current;
  std::vector<std::string> choices;
};

TEST(EffortChoices, FromTheModelSettingsOrTheProvidersOwnState) {
  const std::vector<std::string> five{"off", "low", "medium", "high", "max"};
  const std::vector<std::string> three{"low", "high", "max"};
  const pt::ThinkingEffortState agent{"effort", {"low", "high", "xhigh"}, "low"};
  // No choice here equals or substitutes for an effort the cases ask for, and no current one is
  // named, so the builder is left with the first choice, "fast".
  const pt::ThinkingEffortState odd{"effort", {"fast", "deep"}, std::nullopt};
  // Two rows traced: "glm medium" has "medium" configured, which low/high/max lacks, so it becomes
  // "high". In "agent, max configured" the agent offers no "max", so the match falls to "xhigh",
  // even though the model has reasoning false.
  const std::vector<EffortCase> cases = {
      {"no thinking support", "m", false, "high", "high", std::nullopt, "off", {"off"}},
      {"nothing set", "m", true, std::nullopt, std::nullopt, std::nullopt, "off", five},
      {"asked wins", "m", true, "HIGH", "low", std::nullopt, "high", five},
      {"unparsable asked falls to configured", "m", true, "turbo", "low", std::nullopt, "low", five},
      {"glm none", "glm-5.3", true, std::nullopt, std::nullopt, std::nullopt, "max", three},
      {"glm medium", "glm-5.3", true, std::nullopt, "medium", std::nullopt, "high", three},
      {"kimi off", "kimi-k3", true, "off", std::nullopt, std::nullopt, "low", three},
      {"agent, max configured", "m", false, std::nullopt, "max", agent, "xhigh", {"low", "high", "xhigh"}},
      {"agent, asked text", "m", false, "HIGH", "max", agent, "high", {"low", "high", "xhigh"}},
      {"agent, own current", "m", false, "turbo", std::nullopt, agent, "low", {"low", "high", "xhigh"}},
      {"agent, nothing matches", "m", false, "high", "medium", odd, "fast", {"fast", "deep"}},
      {"agent without choices", "m", true, "high", "high", pt::ThinkingEffortState{"effort", {}, "x"}, "off", {"off"}},
  };
  for (const auto& c : cases) {
    test_support::SettingsSandbox sandbox;
    // Declared after the sandbox and therefore destroyed before it, so the variable is restored
    // while the sandbox still exists. It stays empty for rows that configure nothing.
    std::optional<platform::ScopedEnv> configured;
    if (c.configured) configured.emplace("ZELVO_THINKING_EFFORT", *c.configured);
    pt::ModelConfig model;
    model.model_name = c.model;
    model.reasoning = c.reasoning;
    // Left unset when nothing is asked, so that the builder sees a model without request
    // parameters.
    if (c.asked) model.request_params = nlohmann::ordered_json{{"thinking_effort", *c.asked}};
    auto built = build_thinking_effort_choices(model, c.state, sandbox.config());
    EXPECT_EQ(built.current, c.current) << c.name;
    EXPECT_EQ(values(built.choices), c.choices) << c.name;
    for (const auto& choice : built.choices) EXPECT_EQ(choice.name, choice.value) << c.name;
  }
}

TEST(ConfigOptionList, FourSelectsInTheirOrderWithTheirCategories) {
  test_support::SettingsSandbox sandbox;
  pt::ModelConfig model;
  model.model_name = "m";
  model.reasoning = false;
  auto options = build_config_option_list(build_mode_state(config::ZelvoMode::SmartApprove),
                                          ModelChoices{"m", {{"m", "m"}}}, model, "zelvo",
                                          {{"zelvo", "Zelvo (Default)"}}, std::nullopt, sandbox.config());
  // ASSERT ends the test here, since the lines below index the list without checking.
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].id, "provider");
  EXPECT_EQ(options[0].name, "Provider");
  EXPECT_EQ(options[0].category, std::nullopt);
  EXPECT_EQ(options[1].id, "mode");
  EXPECT_EQ(options[1].category, "mode");
  EXPECT_EQ(options[2].id, "model");
  EXPECT_EQ(options[2].category, "model");
  EXPECT_EQ(options[3].id, "thinking_effort");
  EXPECT_EQ(options[3].name, "Thinking effort");
  EXPECT_EQ(options[3].category, "thought_level");
  EXPECT_EQ(options[3].description, "Controls reasoning effort for models that support extended thinking.");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(options[i].description, std::nullopt) << i;
  // std::get throws if the option is not a select, which also fails the test.
  const auto& mode = std::get<zelvo_acp::SessionConfigSelect>(options[1].kind);
  EXPECT_EQ(mode.current_value, "smart_approve");
  const auto& modes = std::get<std::vector<zelvo_acp::SessionConfigSelectOption>>(mode.options);
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0], (zelvo_acp::SessionConfigSelectOption{"auto", "auto", "Automatically approve tool calls", std::nullopt}));
  EXPECT_EQ(modes[3].description, "Chat only, no tool calls");
  EXPECT_EQ(std::get<zelvo_acp::SessionConfigSelect>(options[0].kind).current_value, "zelvo");
}

}  // namespace
}  // namespace zelvo::acp
