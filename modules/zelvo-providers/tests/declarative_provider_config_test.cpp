/*
 * Checks how a provider definition written as JSON is read into a DeclarativeProviderConfig,
 * written back and used. Most reader tests splice members into a smallest valid definition, parse
 * the text, then compare either the resulting struct or the exact error text. The writer tests
 * parse what was written, so reader and writer have to agree on key order, nulls and defaults. The
 * rest covers three helpers that work on parsed values: the looser engine-name parser, the rule
 * that two credential sources exclude each other, and the wildcard match that picks a model
 * override.
 */
#include "zelvo-providers/declarative/declarative_provider_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_providers {
namespace {

using nlohmann::ordered_json;

// Holds just the five required keys. Dropping one makes the reader fail, as the case without
// "models" does with "missing field `models`".
constexpr const char* kSmallest =
    R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u", "models": []})";

// The fixed part ends in a comma, so members must hold at least one member, without a leading or
// trailing comma. Members may repeat a fixed key such as "models", because the last occurrence
// wins.
std::string with(const std::string& members) {
  return R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u", "models": [], )" + members +
         "}";
}

// Success maps to "<read>", which no expected error equals, so a definition that is accepted by
// mistake shows up as a plain text mismatch.
std::string error_of(const std::string& text) {
  auto r = parse_declarative_provider(text);
  return r ? std::string("<read>") : r.error();
}

TEST(DeclarativeProviderConfig, SmallestDefinitionTakesDefaults) {
  auto r = parse_declarative_provider(kSmallest);
  ASSERT_TRUE(r) << r.error();
  // The engine is left unset here, so the comparison also requires the struct's own default to be
  // OpenAi, the engine that the text names.
  DeclarativeProviderConfig expected;
  expected.name = "p";
  expected.display_name = "P";
  expected.base_url = "u";
  EXPECT_EQ(*r, expected);
  // These repeat defaults by value, since the equality above would still hold if a default changed
  // in the struct and the reader alike.
  EXPECT_TRUE(r->api_key_env.empty());
  EXPECT_TRUE(r->requires_auth);
  EXPECT_TRUE(r->preserves_thinking);
  EXPECT_FALSE(r->toolshim);
  EXPECT_FALSE(r->skip_canonical_filtering);
  EXPECT_FALSE(r->emit_clear_thinking);
}

// The default depends on the engine: true for OpenAi, false for Anthropic and Ollama. A value in
// the text wins in both directions. The last case gives the engine as a map with a single key and
// a null value, which reads like the plain string.
TEST(DeclarativeProviderConfig, PreservesThinkingFollowsTheEngineUnlessGiven) {
  struct Case {
    std::string text;
    ProviderEngine engine;
    bool preserves;
  } cases[] = {
      {R"({"name": "p", "engine": "anthropic", "display_name": "P", "base_url": "u", "models": []})",
       ProviderEngine::Anthropic, false},
      {R"({"name": "p", "engine": "ollama_compatible", "display_name": "P", "base_url": "u", "models": []})",
       ProviderEngine::Ollama, false},
      {R"({"name": "p", "engine": "anthropic", "display_name": "P", "base_url": "u", "models": [],
           "preserves_thinking": true})",
       ProviderEngine::Anthropic, true},
      {with(R"("preserves_thinking": false)"), ProviderEngine::OpenAi, false},
      {R"({"name": "p", "engine": {"openai_compatible": null}, "display_name": "P", "base_url": "u",
           "models": []})",
       ProviderEngine::OpenAi, true},
  };
  for (const auto& c : cases) {
    auto r = parse_declarative_provider(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->engine, c.engine) << c.text;
    EXPECT_EQ(r->preserves_thinking, c.preserves) << c.text;
  }
}

TEST(DeclarativeProviderConfig, WritesAllKeysInOrderAndReadsBack) {
  // Uses the longer alias on purpose: the writer must put out the canonical "openai", not the
  // spelling that was read.
  auto r = parse_declarative_provider(R"({"name": "p", "engine": "openai_compatible", "display_name": "P",
                                          "base_url": "u", "models": []})");
  ASSERT_TRUE(r) << r.error();
  const std::string text = declarative_provider_text(*r);
  // ordered_json keeps keys in text order. The plain json type sorts them, which would make the
  // order check below meaningless.
  const auto value = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // These 26 keys are also the positions of the array form of a definition, so moving one changes
  // what an array means. The reader's error for a too short array names the same count.
  const std::vector<std::string> expected_keys = {
      "name",          "engine",        "display_name",   "description",         "api_key_env",
      "base_url",      "models",        "model_overrides", "default_context_limit", "headers",
      "session_id_header_override",     "timeout_seconds", "supports_streaming", "requires_auth",
      "catalog_provider_id", "base_path", "env_vars",     "auth",                "dynamic_models",
      "skip_canonical_filtering", "model_doc_link", "setup_steps", "toolshim", "preserves_thinking",
      "emit_clear_thinking", "setup"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(value["engine"], "openai");
  // Unset optionals are written as null, not left out, so the reader has to accept null for each
  // of them. It refuses null for plain fields such as "toolshim".
  for (const char* k : {"description", "default_context_limit", "headers", "session_id_header_override",
                        "timeout_seconds", "supports_streaming", "catalog_provider_id", "base_path", "env_vars",
                        "auth", "dynamic_models", "model_doc_link", "setup"}) {
    EXPECT_TRUE(value[k].is_null()) << k;
  }
  // The first 16 characters cover the brace, the line break, a two-space indent and the first
  // member, which pins the indented layout.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"name\": \"p\",");
  auto back = parse_declarative_provider(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *r);
}

TEST(DeclarativeProviderConfig, FullDefinitionRoundTrips) {
  // Values mostly differ from the defaults so that a lost key breaks the round trip. For instance,
  // preserves_thinking is true although Anthropic defaults to false, and requires_auth is false
  // although it defaults to true.
  const std::string text = R"({
    "name": "custom_acme", "engine": "anthropic", "display_name": "Acme", "description": "d",
    "api_key_env": "", "base_url": "https://example.com",
    "models": [{"name": "m1", "context_limit": 1000, "reasoning": true, "request_params": {"x": [1, 2]}}],
    "model_overrides": [{"pattern": "kimi-k3*", "context_limit": 262144, "reasoning": true,
                         "thinking_preservation_format": "reasoning_content", "request_params": {"t": 1}},
                        {"pattern": "other"}],
    "default_context_limit": 128000, "headers": {"X-B": "2", "X-A": "1"},
    "session_id_header_override": "x-session", "timeout_seconds": 600, "supports_streaming": false,
    "requires_auth": false, "catalog_provider_id": "acme", "base_path": "v1/messages",
    "env_vars": [{"name": "ACME_HOST", "required": true, "secret": false, "primary": true,
                  "description": "host", "default": "http://localhost"}],
    "auth": {"command": "acme-token", "args": ["--json"], "refresh_interval": 60, "timeout_seconds": 5,
             "cwd": "/tmp"},
    "dynamic_models": true, "skip_canonical_filtering": true, "model_doc_link": " x ",
    "setup_steps": ["one", "two"], "toolshim": true, "preserves_thinking": true, "emit_clear_thinking": true,
    "setup": {"category": "model", "setup_method": "config_fields", "group": "additional",
              "field_overrides": [{"key": "ACME_HOST", "label": "Host URL", "placeholder": "http://localhost:1",
                                   "default_value": "http://localhost:1"}]}
  })";
  auto r = parse_declarative_provider(text);
  ASSERT_TRUE(r) << r.error();
  // The link keeps its outer spaces: a blank link is dropped, but one with content is not trimmed.
  EXPECT_EQ(r->model_doc_link, " x ");
  ASSERT_TRUE(r->auth);
  EXPECT_EQ(r->auth->refresh_interval, 60u);
  ASSERT_TRUE(r->setup);
  EXPECT_EQ(r->setup->setup_method, ProviderSetupMethod::ConfigFields);
  ASSERT_EQ(r->env_vars->size(), 1u);
  EXPECT_EQ((*r->env_vars)[0].default_value, "http://localhost");
  const auto written = ordered_json::parse(declarative_provider_text(*r));
  // An override without the optional two is written without them.
  EXPECT_EQ(written["model_overrides"][1].dump(), R"({"pattern":"other","context_limit":null,"reasoning":false})");
  // The compact dump compares keys, values and their order in one go, which works because the text
  // was parsed into ordered_json.
  EXPECT_EQ(written["auth"].dump(),
            R"({"command":"acme-token","args":["--json"],"refresh_interval":60,"timeout_seconds":5,"cwd":"/tmp"})");
  auto back = parse_declarative_provider(declarative_provider_text(*r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *r);
}

TEST(DeclarativeProviderConfig, AcceptedEdgeForms) {
  // A link of spaces alone, like an empty one, reads as no link.
  auto blank_link = parse_declarative_provider(with(R"("model_doc_link": "   ")"));
  ASSERT_TRUE(blank_link) << blank_link.error();
  EXPECT_FALSE(blank_link->model_doc_link);
  auto empty_link = parse_declarative_provider(with(R"("model_doc_link": "")"));
  ASSERT_TRUE(empty_link);
  EXPECT_FALSE(empty_link->model_doc_link);
  // Only the command is required. A missing refresh_interval becomes 3600, whereas an explicit
  // null for it is an error, as ReadingErrors shows.
  auto auth = parse_declarative_provider(with(R"("auth": {"command": "c"})"));
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->auth->refresh_interval, 3600u);
  EXPECT_TRUE(auth->auth->args.empty());
  // A repeated key is no error, and the last value replaces the earlier one.
  auto repeated = parse_declarative_provider(
      R"({"name": "p", "engine": "openai", "display_name": "A", "display_name": "B", "base_url": "u",
          "models": []})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->display_name, "B");
  // The same rule holds inside nested objects. The "models" given here is itself a repeat of the
  // empty list from with(), so a size of 1 shows that the later list replaced it.
  auto nested = parse_declarative_provider(with(
      R"("setup": {"category": "agent", "setup_method": "local", "group": "default", "group": "additional"},
         "models": [{"name": "a", "name": "b"}])"));
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->setup->group, ProviderSetupGroup::Additional);
  ASSERT_EQ(nested->models.size(), 1u);
  EXPECT_EQ(nested->models[0].name, "b");
  // Keys match by exact case, so "Display_Name" counts as unknown and its wrong type does not
  // matter. Unknown keys are skipped at the top level, but "setup" refuses them.
  auto unknown = parse_declarative_provider(with(R"("Display_Name": 4, "extra": {"a": 1})"));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->display_name, "P");
  // The array form is read by position in the written key order: name, engine, display name,
  // description, key variable, base URL, models. Everything after the seventh may be left out and
  // takes its default, here including the engine's own default for preserves_thinking.
  auto arr = parse_declarative_provider(R"(["p", "ollama", "P", null, "", "u", []])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->engine, ProviderEngine::Ollama);
  EXPECT_FALSE(arr->preserves_thinking);
}

// Messages are compared in full, so a change of wording in the reader needs a change here.
// Negative numbers give "invalid value" and fractions "invalid type", and the expected type is
// named per field, such as u64 or usize.
TEST(DeclarativeProviderConfig, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u"})", "missing field `models`"},
      {R"({"engine": "openai"})", "missing field `name`"},
      {R"({"name": "p", "engine": "openai", "Display_Name": "P", "base_url": "u", "models": []})",
       "missing field `display_name`"},
      {R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u", "models": null})",
       "invalid type: null, expected a sequence"},
      {with(R"("toolshim": null)"), "invalid type: null, expected a boolean"},
      {R"({"name": "p", "engine": "OpenAI", "display_name": "P", "base_url": "u", "models": []})",
       "unknown variant `OpenAI`, expected one of `openai`, `ollama`, `anthropic`, `openai_compatible`, "
       "`ollama_compatible`, `anthropic_compatible`"},
      {R"({"name": "p", "engine": 1, "display_name": "P", "base_url": "u", "models": []})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"name": "p", "engine": {}, "display_name": "P", "base_url": "u", "models": []})",
       "invalid value: map, expected map with a single key"},
      {with(R"("timeout_seconds": -5)"), "invalid value: integer `-5`, expected u64"},
      {with(R"("timeout_seconds": 1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"("default_context_limit": -5)"), "invalid value: integer `-5`, expected usize"},
      {with(R"("headers": {"a": 1})"), "invalid type: integer `1`, expected a string"},
      {with(R"("headers": [])"), "invalid type: sequence, expected a map"},
      {with(R"("model_doc_link": 3)"), "invalid type: integer `3`, expected a string"},
      {with(R"("auth": {})"), "missing field `command`"},
      {with(R"("auth": {"command": "c", "refresh_interval": null})"), "invalid type: null, expected u64"},
      {with(R"("env_vars": [{"required": true}])"), "missing field `name`"},
      {with(R"("model_overrides": [{"context_limit": 1}])"), "missing field `pattern`"},
      {with(R"("setup_steps": ["a", 1])"), "invalid type: integer `1`, expected a string"},
      {with(R"("setup": {"category": "model"})"), "missing field `setup_method`"},
      {with(R"("setup": {"category": "model", "setup_method": "none", "group": "default", "hint": "x"})"),
       "unknown field `hint`, expected one of `category`, `acp`, `setup_method`, `group`, `docs_url`, `aliases`, "
       "`native_connect_query`, `binary_name`, `setup_capabilities`, `show_only_when_installed`, `field_overrides`"},
      {R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u", "models": [{"name": "m",
          "reasoning": null}]})",
       "invalid type: null, expected a boolean"},
      {R"([1, "openai", "P", null, "", "u", []])", "invalid type: integer `1`, expected a string"},
      {R"([1])", "invalid length 1, expected struct DeclarativeProviderConfig with 26 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct DeclarativeProviderConfig"},
      {R"({"name": )", "<parse>"},
  };
  for (const auto& c : cases) {
    const auto error = error_of(c.text);
    // For broken JSON only the failure and its position are checked, so the parser's exact wording
    // may vary.
    if (c.error == "<parse>") {
      EXPECT_NE(error, "<read>") << c.text;
      EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// This parser is more lenient than the JSON field: it ignores case and outer white space,
// including the ideographic space U+3000, while the definition reader refuses "OpenAI".
TEST(ProviderEngineText, ParsesFreeTextNames) {
  struct Case {
    const char* text;
    std::optional<ProviderEngine> engine;
  } cases[] = {
      {"openai", ProviderEngine::OpenAi},
      {"  OpenAI_Compatible\t", ProviderEngine::OpenAi},
      {"\u3000Ollama", ProviderEngine::Ollama},
      {"ANTHROPIC_compatible", ProviderEngine::Anthropic},
      {"mistral", std::nullopt},
      {" Mistral ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_provider_engine(c.text);
    if (c.engine) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.engine) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message repeats the input as given, so " Mistral " keeps its spaces and case.
      EXPECT_EQ(r.error(), std::string("Invalid provider type: ") + c.text);
    }
  }
  EXPECT_EQ(provider_engine_name(ProviderEngine::Anthropic), "anthropic");
}

// Having both sources is the error. Each one alone passes, which the two later steps check by
// clearing one at a time.
TEST(CredentialSources, AuthCommandExcludesAnApiKeyVariable) {
  DeclarativeProviderConfig config;
  config.name = "acme";
  config.auth = AuthConfig{.command = "token"};
  config.api_key_env = "K";
  auto both = validate_credential_sources(config);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "Provider 'acme' sets both `api_key_env` and `auth.command`; these are mutually exclusive.");
  config.api_key_env.clear();
  EXPECT_TRUE(validate_credential_sources(config));
  config.auth.reset();
  config.api_key_env = "K";
  EXPECT_TRUE(validate_credential_sources(config));
}

// A pattern must cover the whole name, without regard to case. A star stands for zero or more
// characters and a question mark for exactly one character, not one byte: "k?mi" matches a name
// whose second letter takes two bytes in UTF-8.
TEST(ModelOverridePattern, MatchesWholeNames) {
  struct Case {
    const char* pattern;
    const char* model;
    bool matches;
  } cases[] = {
      {"kimi-k3*", "kimi-k3", true},        {"kimi-k3*", "Kimi-K3-Turbo", true}, {"kimi-k3*", "xkimi-k3", false},
      {"k?mi", "kimi", true},               {"k?mi", "kmi", false},              {"k?mi", "k\xc3\xa9mi", true},
      {"*", "", true},                      {"", "", true},                      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},           {"a*b*c", "aXXbYY", false},          {"**a", "ba", true},
      {"gpt-4o", "GPT-4O", true},           {"gpt-4o", "gpt-4o-mini", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_override_matches(c.pattern, c.model), c.matches) << c.pattern << " " << c.model;

  DeclarativeProviderConfig config;
  // Both patterns match "abc", and the first in list order wins even though the second is more
  // specific, giving a limit of 1. Order in the list is therefore priority.
  config.model_overrides = {{.pattern = "a*", .context_limit = 1}, {.pattern = "ab*", .context_limit = 2}};
  ASSERT_NE(find_model_override(config, "abc"), nullptr);
  EXPECT_EQ(find_model_override(config, "abc")->context_limit, 1u);
  EXPECT_EQ(find_model_override(config, "b"), nullptr);
}

// The trailing "b" can never match, so a matcher that retries every split at each of the 200 stars
// would take exponential time. Such a regression shows as a test that does not finish.
TEST(ModelOverridePattern, LongHostilePatternStaysFast) {
  const std::string model(20000, 'a');
  const std::string pattern = std::string(200, '*') + std::string(100, 'a') + "b";
  EXPECT_FALSE(model_override_matches(pattern, model));
}

}  // namespace
}  // namespace zelvo_providers
