/*
 * Checks how a model's settings come together from its name, the caller's record, the environment,
 * the config file and the canonical registry, and which source wins when several answer. The first
 * tests need no configuration; the fixture tests read a store in a temporary directory, with the
 * relevant variables cleared. Environment variables belong to the whole process, so each is set
 * through a scoped guard that must outlive the call under test and end before the next case.
 * Results and errors are mostly compared as exact text. The last part covers small copy operations
 * and the JSON form, including error positions and reading back what was written.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/config/config.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::HasValue;

TEST(EffortSuffix, AppliesToReasoningFamiliesOnly) {
  struct Case {
    const char* name;
    const char* model;
    const char* effort;  // nullptr: no request parameter
  };
  // The effort is stored in its normal form, so xhigh becomes max and none becomes off. Provider
  // prefix and capitals do not stop a match and stay in the shortened name. The family must end
  // where the name does: gpt-5.1 belongs to gpt-5, gpt-50 does not.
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
      // The optional is dereferenced on the next line, so a missing value has to end the test
      // here.
      ASSERT_TRUE(cfg.request_params) << c.name;
      EXPECT_EQ((*cfg.request_params)["thinking_effort"], c.effort) << c.name;
    } else {
      // A name that does not match must leave request_params unset, not set to an empty object.
      EXPECT_FALSE(cfg.request_params) << c.name;
    }
  }
}

TEST(EffortSuffix, KeepsAnExistingEffort) {
  ModelConfig c;
  c.model_name = "o3-low";
  c.request_params = nlohmann::ordered_json{{"thinking_effort", "max"}};
  // Changes the record in place. The suffix is cut off even when its effort is not used: o3-low
  // with a stored max ends as o3 with max, so the suffix never reaches the model name.
  reasoning_effort_from_model(c);
  EXPECT_EQ(c.model_name, "o3");
  EXPECT_EQ((*c.request_params)["thinking_effort"], "max");
}

TEST(ModelSupportsThinking, FlagWinsOverName) {
  // The capital C shows that the name is matched without regard to case. With no flag set the name
  // decides; once reasoning is false, the same name no longer counts.
  auto c = bare_model_config("Claude-3-opus");
  EXPECT_TRUE(model_supports_thinking(c));
  c.reasoning = false;
  EXPECT_FALSE(model_supports_thinking(c));
  // The provider prefix is ignored here, and the version matters: gemini-3 qualifies by name,
  // gemini-2.5 does not.
  EXPECT_TRUE(model_supports_thinking(bare_model_config("google/gemini-3-pro")));
  EXPECT_FALSE(model_supports_thinking(bare_model_config("gemini-2.5-pro")));
}

TEST(RequestParams, MergeAndGet) {
  auto c = merge_request_params(bare_model_config("m"), {{"cache_ttl", "1h"}, {"n", 1}});
  // The second merge replaces one key and keeps the other. The new value takes the old one's
  // place, which is why cache_ttl is still the first key below; ordered_json keeps insertion
  // order.
  c = merge_request_params(c, {{"cache_ttl", "5m"}});
  EXPECT_EQ(request_param_get(c, "cache_ttl"), "5m");
  EXPECT_EQ(request_param_get(c, "n"), std::nullopt);  // not a text
  EXPECT_EQ(c.request_params->begin().key(), "cache_ttl");
  c = with_thinking_effort(c, ThinkingEffort::High);
  EXPECT_EQ(request_param_get(c, "thinking_effort"), "high");
}

TEST(RequestParams, OnlyAJsonBooleanIsABoolean) {
  EXPECT_EQ(request_param_bool(bare_model_config("m"), "store"), std::nullopt);  // no parameters at all
  // The text "true", the number 1 and null give the same answer as a key that is absent, so a
  // caller cannot tell a wrong type from a missing setting.
  const auto c = merge_request_params(bare_model_config("m"),
                                      {{"store", true}, {"off", false}, {"text", "true"}, {"one", 1}, {"none", nullptr}});
  EXPECT_EQ(request_param_bool(c, "store"), true);
  EXPECT_EQ(request_param_bool(c, "off"), false);
  for (const char* key : {"text", "one", "none", "absent"}) EXPECT_EQ(request_param_bool(c, key), std::nullopt) << key;
}

// --- built from the configuration ---------------------------------------------------------------

namespace {

using zelvo::config::Config;

// Every key the model settings read, unset, and a store over one config.yaml in a fresh
// directory that is also the process's ZELVO_PATH_ROOT, so no real configuration is read.
class ModelConfigFromSettings : public ::testing::Test {
 protected:
  // Runs after the members are built and keeps a guard for each key until the fixture goes, so a
  // variable set on the developer's machine cannot change a result. GoogleTest makes a new fixture
  // for each test.
  ModelConfigFromSettings() {
    for (const char* key : {"ZELVO_TEMPERATURE", "ZELVO_TOOLSHIM", "ZELVO_TOOLSHIM_OLLAMA_MODEL", "ZELVO_MAX_TOKENS",
                            "ZELVO_THINKING_EFFORT", "CLAUDE_THINKING_TYPE", "CLAUDE_THINKING_ENABLED",
                            "GEMINI3_THINKING_LEVEL", "ZELVO_CACHE_TTL", "OPENAI_STORE",
                            "ZELVO_ADDITIONAL_CONFIG_FILES"}) {
      unset_.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
    }
  }

  // Writes to the one path that config_ was built with. Tests write it more than once and expect
  // the new value from the same store, so a change must take effect without a new Config.
  void write_config(std::string_view yaml) { dir_.write("config/config.yaml", yaml); }

  // new_model_config with `env` set to `value`, shown as its JSON text or its error.
  std::string complete(ModelConfig settings, const char* env, const char* value, std::string_view provider = "p",
                       bool thinking = true) {
    // Lives until the function returns, so the key is set during the call and cleared again for
    // the next case.
    platform::ScopedEnv set(env, value);
    auto c = new_model_config(std::move(settings), provider, thinking, config_);
    // Value and error both become a string, so one comparison covers success and failure and a
    // table can mix the two.
    return c ? to_compact_json(*c) : c.error();
  }

  // The order of these members matters: root_ and config_ take their paths from dir_, so it must
  // be built first. Being destroyed last, it also outlives the guards and the store that refer to
  // it.
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_{"ZELVO_PATH_ROOT", dir_.path().string()};
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
  // The file does not exist until a test writes it. Many tests never do, and a missing file then
  // simply gives no settings.
  Config config_{{dir_.path() / "config" / "config.yaml"}};
};

// Sets the name and nothing else. Unlike bare_model_config it does not split off an effort suffix,
// so a name such as o3-high would stay whole.
ModelConfig named(std::string name) {
  ModelConfig c;
  c.model_name = std::move(name);
  return c;
}

}  // namespace

TEST_F(ModelConfigFromSettings, Temperature) {
  struct Case {
    const char* env;
    const char* result;
  };
  // Zero is the lowest value accepted and is written as 0.0. The range error names the key and
  // shows the number in plain decimals, so -1e-7 appears as -0.0000001; text that is no number
  // gives the store's type error, without the key.
  const Case cases[] = {
      {"-0.1", "Value for 'ZELVO_TEMPERATURE' is out of valid range: -0.1"},
      {"-1e-7", "Value for 'ZELVO_TEMPERATURE' is out of valid range: -0.0000001"},
      {"0", R"({"model_name":"m","temperature":0.0,"max_tokens":null,"toolshim":false,"toolshim_model":null})"},
      {"0.7", R"({"model_name":"m","temperature":0.7,"max_tokens":null,"toolshim":false,"toolshim_model":null})"},
      {"hot", "Failed to deserialize value: invalid type: string \"hot\", expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(named("m"), "ZELVO_TEMPERATURE", c.env), c.result) << c.env;
  // A record with its own temperature never reads the key.
  auto own = named("m");
  // Reading the key would fail on -3, so a result without an error shows that it was passed over.
  // 0.25 is exact in binary and prints unchanged.
  own.temperature = 0.25f;
  EXPECT_EQ(complete(own, "ZELVO_TEMPERATURE", "-3"),
            R"({"model_name":"m","temperature":0.25,"max_tokens":null,"toolshim":false,"toolshim_model":null})");
}

TEST_F(ModelConfigFromSettings, MaxTokensIsAlwaysCheckedButNeverOverrides) {
  auto with_limit = named("m");
  with_limit.max_tokens = 1000;
  // The record's own limit of 1000 would win, yet the zero in the environment is still an error:
  // the setting is checked before it is known whether it is needed.
  EXPECT_EQ(complete(with_limit, "ZELVO_MAX_TOKENS", "0"), "ZELVO_MAX_TOKENS must be greater than 0");
  EXPECT_EQ(complete(named("m"), "ZELVO_MAX_TOKENS", "-5"), "ZELVO_MAX_TOKENS must be greater than 0");
  {
    // The inner scope ends this guard before the file part below, which needs the variable unset
    // for the file to answer.
    platform::ScopedEnv set("ZELVO_MAX_TOKENS", "4096");
    EXPECT_EQ(new_model_config(with_limit, "p", true, config_)->max_tokens, 1000);
    EXPECT_EQ(new_model_config(named("m"), "p", true, config_)->max_tokens, 4096);
  }
  // Files answer too, a quoted number included.
  write_config("ZELVO_MAX_TOKENS: '2048'\n");
  // The quotes make this a YAML string, and it is still read as the number 2048. Text that is no
  // number is an error, as it is from the environment.
  EXPECT_EQ(new_model_config(named("m"), "p", true, config_)->max_tokens, 2048);
  write_config("ZELVO_MAX_TOKENS: lots\n");
  EXPECT_EQ(new_model_config(named("m"), "p", true, config_).error(),
            "Failed to deserialize value: invalid type: string \"lots\", expected i32");
}

TEST_F(ModelConfigFromSettings, CacheTimeToLive) {
  // Folds three outcomes into one string: an error, the stored time-to-live, or "(none)" when no
  // text is stored.
  auto ttl_of = [&](ModelConfig settings, const char* env) -> std::string {
    platform::ScopedEnv set("ZELVO_CACHE_TTL", env);
    auto c = new_model_config(std::move(settings), "p", true, config_);
    if (!c) return c.error();
    return request_param_get(*c, "cache_ttl").value_or("(none)");
  };
  // The value is trimmed and lower-cased before it is checked, and the cleaned form is also what
  // the error quotes: " 2H " is reported as '2h'.
  EXPECT_EQ(ttl_of(named("m"), " 1H "), "1h");
  EXPECT_EQ(ttl_of(named("m"), "5m"), "5m");
  EXPECT_EQ(ttl_of(named("m"), "10m"), "ZELVO_CACHE_TTL must be '5m' or '1h', got '10m'");
  EXPECT_EQ(ttl_of(named("m"), " 2H "), "ZELVO_CACHE_TTL must be '5m' or '1h', got '2h'");
  // A time-to-live already set as text wins, and the key is not even checked.
  EXPECT_EQ(ttl_of(with_cache_ttl(named("m"), "5m"), "bogus"), "5m");
  // One that is not text does not count as set.
  EXPECT_EQ(ttl_of(merge_request_params(named("m"), {{"cache_ttl", 3600}}), "1h"), "1h");
}

TEST_F(ModelConfigFromSettings, OpenAiStoreOnlyForOpenAi) {
  auto store_of = [&](std::string_view provider, const char* env) -> std::string {
    platform::ScopedEnv set("OPENAI_STORE", env);
    auto c = new_model_config(named("m"), provider, true, config_);
    if (!c) return c.error();
    // The whole parameter object is shown, so a match also proves that nothing but store was
    // added.
    return c->request_params ? c->request_params->dump() : "(none)";
  };
  // The word is read without regard to case, but the provider name is not: FALSE works, while
  // OpenAI does not count as openai.
  EXPECT_EQ(store_of("openai", "true"), R"({"store":true})");
  EXPECT_EQ(store_of("openai", "FALSE"), R"({"store":false})");
  EXPECT_EQ(store_of("openai", "maybe"), "(none)");  // a reading failure is passed over
  EXPECT_EQ(store_of("OpenAI", "true"), "(none)");
  EXPECT_EQ(store_of("anthropic", "true"), "(none)");
}

TEST_F(ModelConfigFromSettings, ThinkingEffort) {
  auto effort_of = [&](ModelConfig settings, bool thinking) -> std::string {
    auto c = new_model_config(std::move(settings), "p", thinking, config_);
    if (!c) return c.error();
    return request_param_get(*c, "thinking_effort").value_or("(none)");
  };
  // Set for all three checks. The setting xhigh is stored as max; with thinking switched off for
  // the call it is not applied; and an effort already in the record wins, so low stays low.
  platform::ScopedEnv set("ZELVO_THINKING_EFFORT", "xhigh");
  EXPECT_EQ(effort_of(named("m"), true), "max");
  EXPECT_EQ(effort_of(named("m"), false), "(none)");
  EXPECT_EQ(effort_of(with_thinking_effort(named("m"), ThinkingEffort::Low), true), "low");
}

TEST_F(ModelConfigFromSettings, ConfiguredThinkingEffortSources) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<ThinkingEffort> effort;
  };
  // The sources are tried in turn, and a value a source does not know is passed over: "extreme"
  // leaves the answer to Adaptive, which means High, and "yes" leaves it to LOW. Off is a real
  // answer that ends the search, so disabled beats an enabled flag of true. For
  // GEMINI3_THINKING_LEVEL, medium gives no effort at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"ZELVO_THINKING_EFFORT", "Med"}}, ThinkingEffort::Medium},
      {{{"ZELVO_THINKING_EFFORT", "extreme"}, {"CLAUDE_THINKING_TYPE", "Adaptive"}}, ThinkingEffort::High},
      {{{"CLAUDE_THINKING_TYPE", "disabled"}, {"CLAUDE_THINKING_ENABLED", "true"}}, ThinkingEffort::Off},
      {{{"CLAUDE_THINKING_TYPE", "auto"}, {"CLAUDE_THINKING_ENABLED", "true"}}, ThinkingEffort::High},
      {{{"CLAUDE_THINKING_ENABLED", "false"}, {"GEMINI3_THINKING_LEVEL", "high"}}, ThinkingEffort::Off},
      {{{"CLAUDE_THINKING_ENABLED", "yes"}, {"GEMINI3_THINKING_LEVEL", "LOW"}}, ThinkingEffort::Low},
      {{{"GEMINI3_THINKING_LEVEL", "medium"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the variables of one row are gone before the next; a
    // leftover would answer for a later row.
    std::vector<std::unique_ptr<platform::ScopedEnv>> set;
    std::string shown;
    for (const auto& [k, v] : c.env) {
      set.push_back(std::make_unique<platform::ScopedEnv>(k, v));
      shown += std::string(k) + "=" + v + " ";
    }
    EXPECT_EQ(configured_thinking_effort(config_), c.effort) << shown;
  }
}

TEST_F(ModelConfigFromSettings, ConstructorReadsTheShimSettings) {
  // Takes the route that starts from a provider and a model name, where the shim switch and shim
  // model come from the configuration and not from a caller's record.
  auto make = [&](const char* env, const char* value) -> std::string {
    platform::ScopedEnv set(env, value);
    auto c = new_model_config_with_temperature("p", "m", config_);
    return c ? to_compact_json(*c) : c.error();
  };
  const std::string rest = R"(,"toolshim_model":null})";
  struct Case {
    const char* value;
    const char* toolshim;  // or the error
  };
  // Four words for each side, matched without regard to case.
  const Case switches[] = {{"1", "true"},   {"true", "true"}, {"Yes", "true"},  {"on", "true"},
                           {"0", "false"},  {"FALSE", "false"}, {"no", "false"}, {"off", "false"}};
  for (const auto& c : switches) {
    EXPECT_EQ(make("ZELVO_TOOLSHIM", c.value),
              std::string(R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":)") + c.toolshim + rest)
        << c.value;
  }
  // An empty value counts as set and is refused like any unknown word; it does not fall back to
  // false. The error quotes the value as given.
  for (const char* bad : {"maybe", "2", ""}) {
    EXPECT_EQ(make("ZELVO_TOOLSHIM", bad), fmt::format("Invalid value for 'ZELVO_TOOLSHIM': '{}' - must be one of: 1, "
                                                       "true, yes, on, 0, false, no, off",
                                                       bad));
  }
  // Trimming serves only the test for emptiness: blanks alone are refused, but " llama3 " is
  // stored with its spaces. The model is also filled in while the switch is false, which
  // new_model_config does not do for a caller's record.
  EXPECT_EQ(make("ZELVO_TOOLSHIM_OLLAMA_MODEL", " \t"),
            "Invalid value for 'ZELVO_TOOLSHIM_OLLAMA_MODEL': ' \t' - cannot be empty if set");
  EXPECT_EQ(make("ZELVO_TOOLSHIM_OLLAMA_MODEL", " llama3 "),
            R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":" llama3 "})");
  EXPECT_EQ(make("ZELVO_TEMPERATURE", "-2"), "Value for 'ZELVO_TEMPERATURE' is out of valid range: -2");
}

TEST_F(ModelConfigFromSettings, ConstructorAppliesTheEffortSuffixExceptOnAzure) {
  auto openai = new_model_config_with_temperature("openai", "o3-high", config_);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->model_name, "o3");
  EXPECT_EQ(request_param_get(*openai, "thinking_effort"), "high");
  // Model name and settings are the same as above, so the provider alone makes the difference: the
  // name stays whole and no request parameters are created.
  auto azure = new_model_config_with_temperature("azure_foundry", "o3-high", config_);
  ASSERT_TRUE(azure);
  EXPECT_EQ(azure->model_name, "o3-high");
  EXPECT_FALSE(azure->request_params);
}

TEST_F(ModelConfigFromSettings, ModelConfigForFillsFromTheRegistryExceptOnAzureFoundry) {
  auto record = canonical_model_lookup("openai", "gpt-4o");
  // The limit is dereferenced below, so it must exist. Taking the expected limit and reasoning
  // flag from the registry record keeps those checks valid when the registry's numbers change.
  ASSERT_TRUE(record && record->limit.output);
  auto openai = model_config_for("openai", "gpt-4o", config_);
  ASSERT_THAT(openai, HasValue());
  EXPECT_EQ(openai->max_tokens, static_cast<std::int32_t>(*record->limit.output));
  EXPECT_EQ(openai->supports_vision, true);
  EXPECT_EQ(openai->reasoning, record->reasoning);

  // The lookup is left out for this provider although the model name is one the registry knows, so
  // the three fields stay unset instead of becoming false or zero.
  auto azure = model_config_for("azure_foundry", "gpt-4o", config_);
  ASSERT_THAT(azure, HasValue());
  EXPECT_FALSE(azure->max_tokens);
  EXPECT_FALSE(azure->reasoning);
  EXPECT_FALSE(azure->supports_vision);

  // Configuration wins over the registry, and configuration errors come back unchanged.
  {
    platform::ScopedEnv max("ZELVO_MAX_TOKENS", "1000");
    // The registry only fills gaps: the configured 1000 is already in place when its output limit
    // would be applied.
    EXPECT_EQ(model_config_for("openai", "gpt-4o", config_)->max_tokens, 1000);
  }
  // Stays set to the end of the test, so nothing that needs a valid temperature can follow it.
  platform::ScopedEnv bad("ZELVO_TEMPERATURE", "-1");
  EXPECT_EQ(model_config_for("openai", "gpt-4o", config_).error(),
            "Value for 'ZELVO_TEMPERATURE' is out of valid range: -1");
}

TEST_F(ModelConfigFromSettings, SettingReadersOfTheCacheTtlAndTheShimModel) {
  // Keeps three states apart: a failed reading, a setting that is absent, and a value. The
  // brackets make spaces at the ends visible, as in "[ qwen2 ]".
  auto shown = [](const std::expected<std::optional<std::string>, std::string>& v) -> std::string {
    if (!v) return "error: " + v.error();
    return v->has_value() ? "[" + **v + "]" : "(none)";
  };
  EXPECT_EQ(shown(read_cache_ttl(config_)), "(none)");
  EXPECT_EQ(shown(read_toolshim_model(config_)), "(none)");
  struct Case {
    const char* key;
    const char* value;
    const char* result;
  };
  // An empty value is an error for both keys, whereas an unset one gave "(none)" above. The
  // time-to-live comes back trimmed and in lower case, the shim model exactly as written.
  const Case cases[] = {
      {"ZELVO_CACHE_TTL", " 1H ", "[1h]"},
      {"ZELVO_CACHE_TTL", "5M", "[5m]"},
      {"ZELVO_CACHE_TTL", "10m", "error: ZELVO_CACHE_TTL must be '5m' or '1h', got '10m'"},
      {"ZELVO_CACHE_TTL", "", "error: ZELVO_CACHE_TTL must be '5m' or '1h', got ''"},
      {"ZELVO_TOOLSHIM_OLLAMA_MODEL", "   ",
       "error: Invalid value for 'ZELVO_TOOLSHIM_OLLAMA_MODEL': '   ' - cannot be empty if set"},
      {"ZELVO_TOOLSHIM_OLLAMA_MODEL", " qwen2 ", "[ qwen2 ]"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv set(c.key, c.value);
    // Both readers return the same type, so the key of the row can choose between them and one
    // table serves both.
    auto read = std::string_view(c.key) == "ZELVO_CACHE_TTL" ? read_cache_ttl(config_) : read_toolshim_model(config_);
    EXPECT_EQ(shown(read), c.result) << c.key << "=" << c.value;
  }
  // The files answer when the environment does not; a value of another type is the store's error.
  write_config("ZELVO_CACHE_TTL: 1h\nZELVO_TOOLSHIM_OLLAMA_MODEL: 7\n");
  EXPECT_EQ(shown(read_cache_ttl(config_)), "[1h]");
  EXPECT_EQ(shown(read_toolshim_model(config_)),
            "error: Failed to deserialize value: invalid type: integer `7`, expected a string");
}

TEST_F(ModelConfigFromSettings, FinalizeCompletesACallersRecord) {
  // The record brings its own temperature and limit, and leaves effort, time-to-live and vision
  // open. The first two must survive; the others are filled from the environment and the registry.
  auto own = named("gpt-4o");
  own.temperature = 0.2f;
  own.max_tokens = 50;
  platform::ScopedEnv effort("ZELVO_THINKING_EFFORT", "low");
  platform::ScopedEnv ttl("ZELVO_CACHE_TTL", "1h");
  auto done = finalize_model_config("openai", own, config_);
  ASSERT_THAT(done, HasValue());
  EXPECT_EQ(done->temperature, 0.2f);
  EXPECT_EQ(done->max_tokens, 50);  // the caller's limit stays
  EXPECT_EQ(request_param_get(*done, "thinking_effort"), "low");
  EXPECT_EQ(request_param_get(*done, "cache_ttl"), "1h");
  EXPECT_EQ(done->supports_vision, true);  // from the canonical registry
  // The same record for azure_foundry gets the settings but nothing from the registry.
  auto azure = finalize_model_config("azure_foundry", own, config_);
  ASSERT_THAT(azure, HasValue());
  EXPECT_EQ(request_param_get(*azure, "thinking_effort"), "low");
  EXPECT_FALSE(azure->supports_vision);
  EXPECT_FALSE(azure->reasoning);
  // Covers the guard above that set the same variable to 1h. The guards end in reverse order, so
  // the variable goes back to 1h and then to its state before the test.
  platform::ScopedEnv bad("ZELVO_CACHE_TTL", "forever");
  // The error must come through finalize_model_config with its text unchanged, and no partly
  // completed record is returned.
  EXPECT_EQ(finalize_model_config("openai", named("gpt-4o"), config_).error(),
            "ZELVO_CACHE_TTL must be '5m' or '1h', got 'forever'");
}

TEST_F(ModelConfigFromSettings, ShimModelIsFilledOnlyForShimRecords) {
  // With the switch on, the shim model is read, so an empty value is an error. The same empty
  // value does no harm to a record with the switch off, because the key is not looked at.
  auto shim = named("m");
  shim.toolshim = true;
  EXPECT_EQ(complete(shim, "ZELVO_TOOLSHIM_OLLAMA_MODEL", "qwen"),
            R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":true,"toolshim_model":"qwen"})");
  EXPECT_EQ(complete(shim, "ZELVO_TOOLSHIM_OLLAMA_MODEL", ""),
            "Invalid value for 'ZELVO_TOOLSHIM_OLLAMA_MODEL': '' - cannot be empty if set");
  EXPECT_EQ(complete(named("m"), "ZELVO_TOOLSHIM_OLLAMA_MODEL", ""),
            R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null})");
}

TEST_F(ModelConfigFromSettings, ProcessWideStoreUsesThePathRoot) {
  // Whichever test builds the process-wide store first fixes its files; when that is this one,
  // the file below is read.
  write_config("ZELVO_MAX_TOKENS: 777\n");
  // The temporary directory is new for this test, so the paths match only if the global store was
  // first built under this test's root. In a process where an earlier test built it, the check is
  // skipped.
  if (Config::global().primary_config_file() != dir_.path() / "config" / "config.yaml") GTEST_SKIP();
  // Without a store argument the process-wide one is used.
  EXPECT_EQ(new_model_config(named("m"), "p", false)->max_tokens, 777);
}

// --- copy-with operations and small helpers ---------------------------------------------------------

TEST(ModelConfigOps, ShortCacheTtl) {
  // Only a time-to-live already stored as text is changed. 1h becomes 5m and 5m stays; a record
  // with none gains none, so the call never turns the setting on, and a number is left as it is.
  EXPECT_EQ(request_param_get(with_short_cache_ttl(with_cache_ttl(named("m"), "1h")), "cache_ttl"), "5m");
  auto five = with_cache_ttl(named("m"), "5m");
  EXPECT_EQ(with_short_cache_ttl(five), five);
  EXPECT_EQ(with_short_cache_ttl(named("m")), named("m"));  // no request_params created
  auto number = merge_request_params(named("m"), {{"cache_ttl", 3600}});
  EXPECT_EQ(with_short_cache_ttl(number), number);
}

TEST(ModelConfigOps, WithoutCacheTtl) {
  // Removing the last key removes the whole object, so the record has no request_params again
  // instead of an empty {}. An object that was empty from the start is dropped in the same way, as
  // the end of the test shows.
  EXPECT_EQ(without_cache_ttl(with_cache_ttl(named("m"), "1h")).request_params, std::nullopt);
  // With a second key present only cache_ttl goes, and the object stays.
  auto both = without_cache_ttl(with_thinking_effort(with_cache_ttl(named("m"), "1h"), ThinkingEffort::Low));
  ASSERT_TRUE(both.request_params);
  EXPECT_EQ(both.request_params->dump(), R"({"thinking_effort":"low"})");
  EXPECT_EQ(without_cache_ttl(named("m")), named("m"));
  auto empty = named("m");
  empty.request_params = nlohmann::ordered_json::object();
  EXPECT_EQ(without_cache_ttl(empty).request_params, std::nullopt);
}

TEST(ModelConfigOps, CacheTtlIsReadOnlyAsText) {
  EXPECT_EQ(cache_ttl(with_cache_ttl(named("m"), "1h")), "1h");
  // No parameters, a value that is not text, and an object with other keys only all read as "no
  // time-to-live".
  EXPECT_EQ(cache_ttl(named("m")), std::nullopt);
  EXPECT_EQ(cache_ttl(merge_request_params(named("m"), {{"cache_ttl", 3600}})), std::nullopt);
  EXPECT_EQ(cache_ttl(merge_request_params(named("m"), {{"thinking_effort", "low"}})), std::nullopt);
}

TEST(ModelConfigOps, CacheSwitchAndShimModel) {
  // The switch is added next to the time-to-live and does not remove it, so code that builds a
  // request finds both keys and has to look at the switch.
  auto c = disable_prompt_cache(with_cache_ttl(named("m"), "1h"));
  EXPECT_EQ(c.request_params->dump(), R"({"cache_ttl":"1h","disable_prompt_cache":true})");
  c = with_toolshim_model(c, "qwen");
  EXPECT_EQ(c.toolshim_model, "qwen");
  // Passing no model clears the one set before; it does not mean "leave it alone".
  EXPECT_EQ(with_toolshim_model(c, std::nullopt).toolshim_model, std::nullopt);
}

TEST(ModelConfigOps, ParseThinkingEffort) {
  struct Case {
    const char* text;
    const char* result;  // effort text or error
  };
  // Several words share one effort, such as xhigh and max, or none, disabled and off. Case is
  // ignored but spaces are not trimmed, so " high" is refused, unlike the time-to-live setting.
  // The error quotes the lower-cased word.
  const Case cases[] = {
      {"XHigh", "max"},  {"max", "max"},     {"HIGH", "high"}, {"med", "medium"}, {"Medium", "medium"},
      {"low", "low"},    {"none", "off"},    {"Disabled", "off"}, {"OFF", "off"},
      {" high", "unknown thinking effort: ' high'"},
      {"Extreme", "unknown thinking effort: 'extreme'"},
      {"", "unknown thinking effort: ''"},
  };
  for (const auto& c : cases) {
    auto e = parse_thinking_effort(c.text);
    EXPECT_EQ(e ? std::string(thinking_effort_text(*e)) : e.error(), c.result) << c.text;
  }
  // The text of every effort must be readable again, because request parameters store the effort
  // as this text.
  for (auto e : {ThinkingEffort::Off, ThinkingEffort::Low, ThinkingEffort::Medium, ThinkingEffort::High,
                 ThinkingEffort::Max}) {
    EXPECT_EQ(parse_thinking_effort(thinking_effort_text(e)), e);
  }
}

TEST(ModelConfigOps, ModelNameOrUnknown) {
  using json = nlohmann::ordered_json;
  // Only a text under "model" in an object counts. A number, a missing member and an array that
  // merely contains the word all give "Unknown", so the function can be handed any of these
  // shapes.
  EXPECT_EQ(model_name_or_unknown(json::parse(R"({"model": "gpt-5"})")), "gpt-5");
  EXPECT_EQ(model_name_or_unknown(json::parse(R"({"model": 5})")), "Unknown");
  EXPECT_EQ(model_name_or_unknown(json::parse(R"({"id": "x"})")), "Unknown");
  EXPECT_EQ(model_name_or_unknown(json::parse(R"(["model"])")), "Unknown");
}

// --- JSON form ------------------------------------------------------------------------------------

TEST(ModelConfigJson, WritesMembersInOrderWithNullsAndOmissions) {
  auto full = named("claude");
  full.context_limit = 200000;
  full.temperature = 0.7f;
  full.max_tokens = 4096;
  full.toolshim = true;
  full.toolshim_model = "qwen";
  // The key z stands before a to show that the caller's order is kept and not sorted. The nested
  // null is written too; it is data, not an absent setting.
  full.request_params = nlohmann::ordered_json{{"z", 1}, {"a", {{"b", nullptr}}}};
  full.reasoning = false;
  full.supports_vision = true;
  full.extra = std::map<std::string, std::string>{{"k", "v"}};
  // The float 0.7 must print as 0.7 and not with the extra digits it has as a double. The context
  // limit and extra are set above and do not appear.
  EXPECT_EQ(to_compact_json(full),
            R"({"model_name":"claude","temperature":0.7,"max_tokens":4096,"toolshim":true,"toolshim_model":"qwen",)"
            R"("request_params":{"z":1,"a":{"b":null}},"reasoning":false,"supports_vision":true})");
  // Absent settings come in two forms: temperature, max_tokens and toolshim_model are written as
  // null, while request_params, reasoning and supports_vision are left out.
  EXPECT_EQ(to_compact_json(named("m")),
            R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null})");
  EXPECT_EQ(to_pretty_json(named("m")),
            "{\n  \"model_name\": \"m\",\n  \"temperature\": null,\n  \"max_tokens\": null,\n  \"toolshim\": false,\n"
            "  \"toolshim_model\": null\n}");
  auto back = model_config_from_text(to_compact_json(full));
  ASSERT_THAT(back, HasValue());
  // The comparison starts from the full record and clears the two fields the JSON does not carry;
  // without that, equality would fail although nothing else was lost.
  auto expected = full;
  expected.context_limit.reset();  // never written
  expected.extra.reset();          // not part of the stored form
  EXPECT_EQ(*back, expected);
}

// Reading also splits an effort suffix off the name, just as building a record does: gpt-5-high
// becomes gpt-5 with effort high, and an effort already stored wins. Unknown members are ignored,
// and names are case-sensitive, so Model_Name is unknown and not a duplicate.
TEST(ModelConfigJson, ReaderRules) {
  struct Case {
    const char* text;
    const char* result;  // compact form of the record read, or the error
  };
  // The column is that of the last character read. A missing member is noticed at the closing
  // brace, column 19 in the first row; a duplicate at the end of the second key, 49; a wrong type
  // at the end of the value, 56. An array is accepted only with all nine places filled, null
  // included, in a fixed order with the context limit second.
  const Case cases[] = {
      {R"({"model_name": "m"})", "missing field `toolshim` at line 1 column 19"},
      {R"({"toolshim": false})", "missing field `model_name` at line 1 column 19"},
      {R"({"model_name": "m", "toolshim": false, "extra": 1})",
       R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null})"},
      {R"({"model_name": "m", "toolshim": false, "toolshim": true})", "duplicate field `toolshim` at line 1 column 49"},
      {R"({"Model_Name": "m", "model_name": "m", "toolshim": false, "temperature": null, "reasoning": null})",
       R"({"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null})"},
      {R"({"model_name": "m", "toolshim": false, "max_tokens": 1.5})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 56"},
      {R"({"model_name": "m", "toolshim": false, "request_params": "x"})",
       "invalid type: string \"x\", expected a map at line 1 column 60"},
      {R"({"model_name": "gpt-5-high", "toolshim": false})",
       R"({"model_name":"gpt-5","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null,)"
       R"("request_params":{"thinking_effort":"high"}})"},
      {R"({"model_name": "o3-low", "toolshim": false, "request_params": {"thinking_effort": "max"}})",
       R"({"model_name":"o3","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null,)"
       R"("request_params":{"thinking_effort":"max"}})"},
      {R"(["m", 1000, 0.5, 10, true, "qwen", {"k": 1}, true, null])",
       R"({"model_name":"m","temperature":0.5,"max_tokens":10,"toolshim":true,"toolshim_model":"qwen",)"
       R"("request_params":{"k":1},"reasoning":true})"},
      {R"(["m", null, null, null, false, null, null, null])",
       "invalid length 8, expected struct RawModelConfig with 9 elements at line 1 column 48"},
      {R"("m")", "invalid type: string \"m\", expected struct RawModelConfig at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = model_config_from_text(c.text);
    EXPECT_EQ(r ? to_compact_json(*r) : r.error(), c.result) << c.text;
  }
  // The compact form used in the table never shows the context limit, so it is read from the field
  // here.
  auto with_limit = model_config_from_value(nlohmann::ordered_json::parse(R"({"model_name":"m","toolshim":false,"context_limit":8192})"));
  ASSERT_TRUE(with_limit);
  EXPECT_EQ(with_limit->context_limit, 8192u);
}

// The first bad value in document order is reported, before a bad value of a member declared
// earlier that stands later, and before any missing member.
TEST(ModelConfigJson, FirstBadValueInDocumentOrderWins) {
  // In the first row the reader stops at the end of "x", column 16, and never reaches the 5. The
  // second row lacks both required members, yet the bad value is reported. In the third, -1 is an
  // integer that does not fit an unsigned type, hence "invalid value" and not "invalid type".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"toolshim": "x", "model_name": 5})", R"(invalid type: string "x", expected a boolean at line 1 column 16)"},
      {R"({"supports_vision": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"context_limit": -1, "temperature": "hot"})", "invalid value: integer `-1`, expected usize at line 1 column 20"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(model_config_from_text(text).error(), error) << text;
}

// Written and read back: the same settings (the context limit is never written).
TEST(ModelConfigJson, WrittenSettingsReadBackEqual) {
  // The name has no effort suffix on purpose of the comparison: one would be split off on reading
  // and the records would differ.
  ModelConfig full = named("claude");
  full.temperature = 0.1f;
  // A negative limit and an empty shim model are refused when they come from the configuration,
  // but the JSON reader takes them as they are, so a stored record comes back unchanged.
  full.max_tokens = -1;
  full.toolshim = true;
  full.toolshim_model = "";
  full.request_params = nlohmann::ordered_json{{"thinking_effort", "low"}, {"a", nullptr}};
  full.reasoning = true;
  full.supports_vision = false;
  // One record has almost everything unset and the other has values that are easily lost, such as
  // false, an empty text and a null parameter. Each goes once through indented text and once
  // through a JSON value, since the two readers have separate entry points.
  for (const auto& c : {named("m"), full}) {
    SCOPED_TRACE(to_compact_json(c));
    EXPECT_EQ(model_config_from_text(to_pretty_json(c)), c);
    EXPECT_EQ(model_config_from_value(to_json_value(c)), c);
  }
}
