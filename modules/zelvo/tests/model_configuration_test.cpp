/*
 * Pins down how the settings of an agent's model are assembled from the session, the environment,
 * the configuration file, the provider entry and the canonical registry. The usual pattern is to
 * write a configuration into a sandbox, hold environment variables in place around the call, and
 * compare the result or its exact error text with a literal. Resolving starts from what a session
 * has stored and builds settings when there are none. The builders after it take a provider entry
 * or a parent's settings and finish with the configuration. Many cases differ in one input, so a
 * change of precedence shows up under the name of its case.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session.hpp"

using namespace zelvo::agents;
using zelvo_testing::HasValue;
namespace pt = zelvo_provider_types;
using zelvo::providers::ProviderRegistryEntry;
using zelvo::session::Session;

namespace {

// GoogleTest builds a new fixture for each test, so a configuration written by one test does not
// reach the next. Within a test, write_config replaces the earlier text, which the table loops
// rely on when they write a file per case.
class ModelConfiguration : public ::testing::Test {
 protected:
  zelvo::config::Config& config() { return sandbox_.config(); }
  void write_config(std::string_view yaml) { sandbox_.write_config(yaml); }

  zelvo::test_support::SettingsSandbox sandbox_;
};

ModelConfig named(std::string name) {
  ModelConfig c;
  c.model_name = std::move(name);
  return c;
}

// Sets the name alone. The shim flag, the known models and the catalogue id keep their defaults
// until a test fills them in, so each test shows the fields it depends on.
ProviderRegistryEntry entry_named(std::string name) {
  ProviderRegistryEntry e;
  e.metadata.name = std::move(name);
  return e;
}

// Flattens a value or an error into one string, so a table can hold both outcomes in a single
// column. Strings are returned as they are and other types as compact JSON; the "error: " prefix
// is what tells a failure from a value.
template <class T>
std::string shown(const std::expected<T, std::string>& v) {
  if (!v) return "error: " + v.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return pt::to_compact_json(*v);
  }
}

}  // namespace

// --- a session's provider and model ---------------------------------------------------------------

TEST_F(ModelConfiguration, ProviderNameOfTheSessionThenTheActiveProvider) {
  struct Case {
    const char* name;
    // Null means the session has no provider name, while an empty string is a stored name and
    // still wins. The second case expects "" although the environment says groq.
    std::optional<std::string> stored;
    std::optional<std::string> env;
    const char* file;
    const char* result;
  };
  const Case cases[] = {
      {"stored name wins", "anthropic", "groq", "active_provider: openai\n", "anthropic"},
      {"stored empty name is kept", "", "groq", "", ""},
      {"environment", std::nullopt, "groq", "active_provider: openai\n", "groq"},
      {"active_provider", std::nullopt, std::nullopt, "active_provider: openai\nZELVO_PROVIDER: old\n", "openai"},
      {"older ZELVO_PROVIDER key", std::nullopt, std::nullopt, "ZELVO_PROVIDER: old\n", "old"},
      {"none", std::nullopt, std::nullopt, "", "error: Could not configure agent: missing provider"},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    // Lives for one pass of the loop. A null value stands for the variable being unset, so neither
    // the previous case nor the shell running the tests decides the result.
    platform::ScopedEnv env("ZELVO_PROVIDER", c.env);
    Session s;
    s.provider_name = c.stored;
    EXPECT_EQ(shown(resolve_provider_name(s, config())), c.result) << c.name;
  }
}

TEST_F(ModelConfiguration, ConfiguredModelPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    const char* file;
    std::optional<std::string> model;
  };
  // The order is the environment, then the active provider's entry, then the ZELVO_MODEL key of
  // the file. Empty text is treated differently by source: an empty environment variable is the
  // answer and hides both llama and m, whereas an empty model in the entry is passed over and m is
  // used.
  const Case cases[] = {
      {"environment, even empty", "", "active_provider: groq\nproviders:\n  groq: {model: llama}\nZELVO_MODEL: m\n", ""},
      {"active provider's entry", std::nullopt,
       "active_provider: groq\nproviders:\n  groq: {model: llama}\n  openai: {model: gpt}\nZELVO_MODEL: m\n", "llama"},
      {"empty entry model falls through", std::nullopt,
       "active_provider: groq\nproviders:\n  groq: {model: ''}\nZELVO_MODEL: m\n", "m"},
      {"entry of another provider is not used", std::nullopt,
       "active_provider: groq\nproviders:\n  openai: {model: gpt}\n", std::nullopt},
      {"environment text that is not UTF-8 is ignored", "\xff\xfe", "ZELVO_MODEL: m\n", "m"},
      {"setting of another type", std::nullopt, "ZELVO_MODEL: [a]\n", std::nullopt},
      {"nothing", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    platform::ScopedEnv env("ZELVO_MODEL", c.env);
    EXPECT_EQ(config_zelvo_model(config()), c.model) << c.name;
    // The requiring variant differs in one point: no model becomes an error. An empty model from
    // the environment is still a value, so the first case expects "" here too and not the error.
    EXPECT_EQ(shown(require_zelvo_model(config())),
              c.model ? *c.model : std::string("error: Configuration value not found: ZELVO_MODEL"))
        << c.name;
  }
}

TEST_F(ModelConfiguration, StoredSettingsAreReturnedUnchecked) {
  Session s;
  s.provider_name = "openai";
  auto stored = named("gpt-4o");
  stored.temperature = 3.5f;
  s.model_config = stored;
  // Both variables are set so that any use of them would show: the first would change the model
  // name, and a negative temperature makes a build fail, as SettingsThatCannotBeBuilt shows.
  // Equality with the stored settings, including the 3.5 temperature, proves that neither was
  // consulted.
  platform::ScopedEnv model("ZELVO_MODEL", "other");
  platform::ScopedEnv bad("ZELVO_TEMPERATURE", "-1");
  EXPECT_EQ(resolve_model_config(s, config()), stored);
}

TEST_F(ModelConfiguration, SettingsWithoutStoredOnesAreBuiltForTheSessionsProvider) {
  write_config("active_provider: openai\n");
  platform::ScopedEnv model("ZELVO_MODEL", "o3-high");
  Session s;
  // For the configured provider the effort suffix moves into the request parameters ...
  auto built = resolve_model_config(s, config());
  ASSERT_THAT(built, HasValue());
  // The name "o3-high" is split into the model "o3" and the effort "high", which has to appear in
  // the request parameters or the user's choice would be lost.
  EXPECT_EQ(built->model_name, "o3");
  EXPECT_EQ(pt::request_param_get(*built, "thinking_effort"), "high");
  // ... for the session's own provider (azure_foundry) it does not.
  s.provider_name = "azure_foundry";
  // The environment and the file are unchanged since the first build, so the different outcome
  // comes from the session's provider alone. The parameter map is expected to be unset, not merely
  // empty.
  built = resolve_model_config(s, config());
  ASSERT_THAT(built, HasValue());
  EXPECT_EQ(built->model_name, "o3-high");
  EXPECT_FALSE(built->request_params);
}

TEST_F(ModelConfiguration, TheModelComesFromTheConfiguredProvidersEntryNotTheSessions) {
  // Both providers have an entry, so the test can tell which one was read. The model is looked up
  // through active_provider and gives llama; own-model is not used even though it belongs to the
  // session's provider.
  write_config("active_provider: groq\nproviders:\n  groq: {model: llama}\n  azure_foundry: {model: own-model}\n");
  Session s;
  s.provider_name = "azure_foundry";
  auto built = resolve_model_config(s, config());
  ASSERT_THAT(built, HasValue());
  EXPECT_EQ(built->model_name, "llama");
}

TEST_F(ModelConfiguration, SettingsThatCannotBeBuilt) {
  // The checks are met in order: provider, then model, then the values of the other settings. Each
  // step below supplies what the previous error asked for, so the variables have to be introduced
  // in this sequence and stay set until the test ends.
  Session s;
  EXPECT_EQ(shown(resolve_model_config(s, config())), "error: Could not configure agent: missing provider");
  s.provider_name = "openai";
  EXPECT_EQ(shown(resolve_model_config(s, config())), "error: Could not resolve model config: missing model");
  platform::ScopedEnv model("ZELVO_MODEL", "gpt-4o");
  platform::ScopedEnv bad("ZELVO_TEMPERATURE", "-0.5");
  EXPECT_EQ(shown(resolve_model_config(s, config())),
            "error: Could not resolve model config: Value for 'ZELVO_TEMPERATURE' is out of valid range: -0.5");
}

// --- thinking effort ------------------------------------------------------------------------------

TEST(ThinkingParams, AnEffortTheSettingsNameWins) {
  // The effort passed in is a default, not an override: Low survives a request for High. A numeric
  // effort such as 3 does not count as named and is replaced by "high". Null adds nothing, while
  // Off is written out as "off", so a chosen Off stays distinct from no choice.
  auto low = pt::with_thinking_effort(named("m"), pt::ThinkingEffort::Low);
  EXPECT_EQ(pt::apply_thinking_params(low, pt::ThinkingEffort::High), low);
  auto number = pt::merge_request_params(named("m"), {{"thinking_effort", 3}});
  EXPECT_EQ(pt::request_param_get(pt::apply_thinking_params(number, pt::ThinkingEffort::High), "thinking_effort"), "high");
  EXPECT_EQ(pt::apply_thinking_params(named("m"), std::nullopt), named("m"));
  EXPECT_EQ(pt::request_param_get(pt::apply_thinking_params(named("m"), pt::ThinkingEffort::Off), "thinking_effort"), "off");
}

TEST_F(ModelConfiguration, AnUnusableStoredEffortIsRepairedFromTheConfiguration) {
  const auto turbo = pt::merge_request_params(named("m"), {{"cache_ttl", "5m"}, {"thinking_effort", "turbo"}});
  // Stands for a provider that keeps its own effort. "turbo" is not among its listed values
  // either, yet the stored text must come back untouched whenever this state is passed.
  const pt::ThinkingEffortState agent_state{"effort", {"low", "high"}, "low"};
  struct Case {
    const char* name;
    ModelConfig settings;
    std::optional<pt::ThinkingEffortState> state;
    std::optional<std::string> claude_thinking;
    const char* request_params;  // "(none)" when unset
  };
  // Repair starts only from an effort that is already stored: with CLAUDE_THINKING_ENABLED "true",
  // turbo becomes "high", but settings without an effort gain none. "XHigh" is accepted despite
  // its capitals and keeps its spelling. The number 2 is unusable, so "false" turns it into "off".
  // Removing the last key leaves "{}", which is not the same as "(none)".
  const Case cases[] = {
      {"removed when nothing is configured", turbo, std::nullopt, std::nullopt, R"({"cache_ttl":"5m"})"},
      {"replaced by the configured effort", turbo, std::nullopt, "true",
       R"({"cache_ttl":"5m","thinking_effort":"high"})"},
      {"left to a provider that keeps its own", turbo, agent_state, "true",
       R"({"cache_ttl":"5m","thinking_effort":"turbo"})"},
      {"a valid effort stays", pt::merge_request_params(named("m"), {{"thinking_effort", "XHigh"}}), std::nullopt,
       "false", R"({"thinking_effort":"XHigh"})"},
      {"a number is not an effort", pt::merge_request_params(named("m"), {{"thinking_effort", 2}}), std::nullopt,
       "false", R"({"thinking_effort":"off"})"},
      {"nothing is added", named("m"), std::nullopt, "true", "(none)"},
      {"the map stays when emptied", pt::merge_request_params(named("m"), {{"thinking_effort", "turbo"}}),
       std::nullopt, std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv claude("CLAUDE_THINKING_ENABLED", c.claude_thinking);
    auto repaired = thinking_effort_param(c.settings, c.state, config());
    // The serialized text is compared, so the order of the keys matters as well as their values;
    // cache_ttl must stay in front of the effort.
    EXPECT_EQ(repaired.request_params ? repaired.request_params->dump() : "(none)", c.request_params) << c.name;
  }
}

// --- builders ---------------------------------------------------------------------------------------

TEST(ProviderMetadataLookup, FirstRecordOfTheExactName) {
  std::vector<pt::ModelInfo> models(3);
  models[0].name = "a";
  models[1].name = "b";
  models[1].context_limit = 1;
  models[2].name = "b";
  models[2].context_limit = 2;
  // Addresses are compared because two records share the name "b": the result must point at the
  // first one inside the caller's own vector, so it is valid only as long as that vector is. Case
  // counts, and no match gives null.
  EXPECT_EQ(find_provider_metadata(models, "b"), &models[1]);
  EXPECT_EQ(find_provider_metadata(models, "B"), nullptr);
  EXPECT_EQ(find_provider_metadata({}, "a"), nullptr);
}

TEST_F(ModelConfiguration, ProviderDefaultsSwitchTheShimOnButNeverOff) {
  // The two flags combine like a logical or. The entry's flag alone turns the shim on, the model's
  // flag alone survives a plain entry, and it stays off only when neither asks for it.
  auto shim_entry = entry_named("shim_kind");
  shim_entry.toolshim = true;
  auto plain = apply_provider_defaults(shim_entry, named("m"), config());
  ASSERT_THAT(plain, HasValue());
  EXPECT_TRUE(plain->toolshim);
  auto already = named("m");
  already.toolshim = true;
  auto kept = apply_provider_defaults(entry_named("plain_kind"), already, config());
  ASSERT_THAT(kept, HasValue());
  EXPECT_TRUE(kept->toolshim);
  auto off = apply_provider_defaults(entry_named("plain_kind"), named("m"), config());
  ASSERT_THAT(off, HasValue());
  EXPECT_FALSE(off->toolshim);
}

TEST_F(ModelConfiguration, ProviderDefaultsTakeVisionFromTheKindThenTheCatalogue) {
  auto kind = entry_named("custom_gateway");
  pt::ModelInfo seeing;
  seeing.name = "house-model";
  seeing.supports_vision = true;
  kind.metadata.known_models = {seeing};
  EXPECT_EQ(apply_provider_defaults(kind, named("house-model"), config())->supports_vision, true);
  // Names are matched exactly, so the capitals make this an unknown model. The answer is then
  // null, meaning nothing is known about vision, which is different from a plain false.
  EXPECT_EQ(apply_provider_defaults(kind, named("House-Model"), config())->supports_vision, std::nullopt);

  // Models the kind does not list are described by the catalogue id's canonical records.
  EXPECT_EQ(apply_provider_defaults(kind, named("sonar-pro"), config())->supports_vision, std::nullopt);
  // The same model gave null one line earlier. The catalogue id is what links this custom kind to
  // the canonical records, since its own name leads to none for this model.
  kind.catalog_provider_id = "perplexity";
  EXPECT_EQ(apply_provider_defaults(kind, named("sonar-pro"), config())->supports_vision, true);

  // The kind's own record wins over the canonical registry, also when it says no.
  auto openai = entry_named("openai");
  // The registry reports vision for this model, as the sub-agent test below expects, so a false
  // result can come only from this record. Only the vision answer is overridden: the record sets
  // no limits, and max_tokens is still filled in.
  pt::ModelInfo blind;
  blind.name = "gpt-4o";
  blind.supports_vision = false;
  openai.metadata.known_models = {blind};
  auto completed = apply_provider_defaults(openai, named("gpt-4o"), config());
  ASSERT_THAT(completed, HasValue());
  EXPECT_EQ(completed->supports_vision, false);
  EXPECT_TRUE(completed->max_tokens);  // the limits still come from the registry
}

TEST_F(ModelConfiguration, ProviderDefaultsFinishWithTheConfigurationExceptCanonicalOnAzure) {
  platform::ScopedEnv effort("ZELVO_THINKING_EFFORT", "medium");
  auto azure = apply_provider_defaults(entry_named("azure_foundry"), named("gpt-4o"), config());
  ASSERT_THAT(azure, HasValue());
  // The effort shows that the configuration was applied, while the two empty fields show that the
  // canonical records were left out. Checking both sides guards against skipping the whole step
  // for this provider.
  EXPECT_EQ(pt::request_param_get(*azure, "thinking_effort"), "medium");
  EXPECT_FALSE(azure->max_tokens);
  EXPECT_FALSE(azure->supports_vision);
  // A single space counts as set but blank, which is refused instead of being treated as unset.
  // The error has to come out of apply_provider_defaults unchanged.
  platform::ScopedEnv bad("ZELVO_TOOLSHIM_OLLAMA_MODEL", " ");
  auto shim = named("m");
  shim.toolshim = true;
  EXPECT_EQ(shown(apply_provider_defaults(entry_named("k"), shim, config())),
            "error: Invalid value for 'ZELVO_TOOLSHIM_OLLAMA_MODEL': ' ' - cannot be empty if set");
}

TEST_F(ModelConfiguration, SubagentSettingsInheritOnlyThinkingParameters) {
  auto source = pt::merge_request_params(named("parent"), {{"thinking_budget", 2048},
                                                           {"enable_thinking", true},
                                                           {"cache_ttl", "1h"},
                                                           {"temperature_hint", 1},
                                                           {"preserve_unsigned_thinking", false}});
  // Applied after the parent's parameters have been filtered, so it wins on a shared key:
  // enable_thinking goes from true to false but keeps its place, and custom is appended. cache_ttl
  // and temperature_hint are dropped because they do not concern thinking.
  nlohmann::ordered_json extra{{"enable_thinking", false}, {"custom", "x"}};
  auto c = subagent_model_config("p", "child", source, extra, config());
  ASSERT_THAT(c, HasValue());
  EXPECT_EQ(c->model_name, "child");
  EXPECT_EQ(c->request_params->dump(),
            R"({"thinking_budget":2048,"enable_thinking":false,"preserve_unsigned_thinking":false,"custom":"x"})");
  auto bare = subagent_model_config("p", "child", std::nullopt, std::nullopt, config());
  ASSERT_THAT(bare, HasValue());
  EXPECT_FALSE(bare->request_params);
}

TEST_F(ModelConfiguration, SubagentSettingsTakeTheConfiguredEffortOnlyWhenNoneIsInherited) {
  // Stays at "low" throughout, so it acts as the fallback in all three builds. It is used only in
  // the first; the parent's Max and the suffix of "o3-high" both take precedence over it.
  platform::ScopedEnv effort("ZELVO_THINKING_EFFORT", "low");
  auto own = subagent_model_config("p", "child", std::nullopt, std::nullopt, config());
  ASSERT_THAT(own, HasValue());
  EXPECT_EQ(pt::request_param_get(*own, "thinking_effort"), "low");
  auto parent = pt::with_thinking_effort(named("parent"), pt::ThinkingEffort::Max);
  auto inherited = subagent_model_config("p", "child", parent, std::nullopt, config());
  ASSERT_THAT(inherited, HasValue());
  EXPECT_EQ(pt::request_param_get(*inherited, "thinking_effort"), "max");
  // An effort suffix of the model name counts as the sub-agent's own.
  auto suffixed = subagent_model_config("openai", "o3-high", std::nullopt, std::nullopt, config());
  ASSERT_THAT(suffixed, HasValue());
  EXPECT_EQ(pt::request_param_get(*suffixed, "thinking_effort"), "high");
}

TEST_F(ModelConfiguration, SubagentSettingsUseTheCanonicalRegistryExceptOnAzure) {
  auto record = pt::canonical_model_lookup("openai", "gpt-4o");
  // The expected limit is read from the registry instead of being written here, so new registry
  // data does not break the test. Without a record or an output limit the comparison below would
  // have nothing to stand on, hence the hard stop.
  ASSERT_TRUE(record && record->limit.output);
  auto openai = subagent_model_config("openai", "gpt-4o", std::nullopt, std::nullopt, config());
  ASSERT_THAT(openai, HasValue());
  EXPECT_EQ(openai->max_tokens, static_cast<std::int32_t>(*record->limit.output));
  EXPECT_EQ(openai->supports_vision, true);
  auto azure = subagent_model_config("azure_foundry", "gpt-4o", std::nullopt, std::nullopt, config());
  ASSERT_THAT(azure, HasValue());
  EXPECT_FALSE(azure->max_tokens);
  EXPECT_FALSE(azure->supports_vision);
  platform::ScopedEnv bad("ZELVO_TOOLSHIM", "2");
  EXPECT_EQ(shown(subagent_model_config("openai", "gpt-4o", std::nullopt, std::nullopt, config())),
            "error: Invalid value for 'ZELVO_TOOLSHIM': '2' - must be one of: 1, true, yes, on, 0, false, no, off");
}

TEST_F(ModelConfiguration, CacheTtlSettingReplacesTheStoredOne) {
  // Carries the lifetime as its sole parameter, so removing it must leave no map at all. This
  // differs from thinking_effort_param, which keeps an emptied map.
  const auto only_ttl = pt::with_cache_ttl(named("m"), "1h");
  const auto with_effort = pt::with_thinking_effort(only_ttl, pt::ThinkingEffort::Low);
  struct Case {
    const char* name;
    ModelConfig settings;
    std::optional<std::string> env;
    const char* result;  // request parameters, "(none)" or the error
  };
  // The setting is the only authority: an absent key removes a stored "1h" instead of keeping it.
  // Values are trimmed and lowered before the check, so " 5M " becomes "5m", while "10m" is
  // refused with an error and no settings are returned.
  const Case cases[] = {
      {"dropped when the key is absent", only_ttl, std::nullopt, "(none)"},
      {"other parameters stay", with_effort, std::nullopt, R"({"thinking_effort":"low"})"},
      {"set anew", only_ttl, " 5M ", R"({"cache_ttl":"5m"})"},
      {"added", named("m"), "1h", R"({"cache_ttl":"1h"})"},
      {"refused", with_effort, "10m", "error: ZELVO_CACHE_TTL must be '5m' or '1h', got '10m'"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv env("ZELVO_CACHE_TTL", c.env);
    auto done = apply_cache_ttl_setting(c.settings, config());
    // The error is tested first because the parameters can be read only when a value is present.
    std::string result = !done                  ? "error: " + done.error()
                         : done->request_params ? done->request_params->dump()
                                                : "(none)";
    EXPECT_EQ(result, c.result) << c.name;
  }
}
