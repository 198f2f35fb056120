/*
 * Checks how provider metadata goes from JSON records to a catalogue keyed by id, and from there
 * to connection templates and setup fields. Local helpers build small catalogues in memory, so
 * engine choice, filtering and sorting are tested on known records. One test then loads the
 * bundled catalogue and the model registry and holds them against each other. The setup field and
 * label tests need no catalogue: they turn declared environment variables and their names into
 * what a user is shown.
 */
#include "zelvo-provider-types/provider_catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"

namespace zelvo_provider_types {
namespace {

// Leaves the documentation link at nullopt, which is why templates made from these records are
// expected to have no doc_url.
ProviderMetadataEntry entry(std::string id, std::string display, std::optional<std::string> npm,
                            std::optional<std::string> api, std::vector<std::string> env = {},
                            std::uint64_t count = 0) {
  return ProviderMetadataEntry{std::move(id), std::move(display), std::move(npm), std::move(api),
                               std::nullopt, std::move(env), count};
}

// Keyed by the record's own id, so a repeated id keeps the last record, the same rule
// build_provider_catalog follows.
ProviderCatalog catalog_of(std::vector<ProviderMetadataEntry> entries) {
  ProviderCatalog c;
  for (auto& e : entries) c.insert_or_assign(e.id, e);
  return c;
}

// Keeps the order of the templates, so comparing the ids checks the sorting as well as the
// selection.
std::vector<std::string> template_ids(const std::vector<ProviderTemplate>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back(t.id);
  return out;
}

TEST(ProviderCatalogue, ReadsEntriesByTheRecordRules) {
  // The first record carries an unknown member, "extra", which has to be skipped with its nested
  // object. The second gives npm as null and leaves out api and doc; both forms must read as
  // nullopt.
  const auto entries = provider_metadata_from_json(R"([
    {"id": "lmstudio", "display_name": "LMStudio", "npm": "@ai-sdk/openai-compatible", "api": "http://127.0.0.1:1234/v1",
     "doc": "https://lmstudio.ai/models", "env": ["LMSTUDIO_API_KEY"], "model_count": 3, "extra": {"skipped": true}},
    {"id": "bare", "display_name": "Bare", "npm": null, "env": [], "model_count": 0}])");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0], (ProviderMetadataEntry{"lmstudio", "LMStudio", "@ai-sdk/openai-compatible",
                                                  "http://127.0.0.1:1234/v1", "https://lmstudio.ai/models",
                                                  {"LMSTUDIO_API_KEY"}, 3}));
  EXPECT_EQ((*entries)[1], entry("bare", "Bare", std::nullopt, std::nullopt));

  // Each text breaks the format in its own way: a required field left out, a key given twice, a
  // negative number for an unsigned count, a string where a list belongs, an object where the
  // outer array belongs. Messages are matched as substrings, so a parser may add a position around
  // them.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {R"([{"display_name":"X","env":[],"model_count":0}])", "missing field `id`"},
      {R"([{"id":"x","display_name":"X","model_count":0}])", "missing field `env`"},
      {R"([{"id":"x","display_name":"X","env":[]}])", "missing field `model_count`"},
      {R"([{"id":"x","id":"y","display_name":"X","env":[],"model_count":0}])", "duplicate field `id`"},
      {R"([{"id":"x","display_name":"X","env":[],"model_count":-1}])", "invalid value"},
      {R"([{"id":"x","display_name":"X","env":"K","model_count":0}])", "invalid type"},
      {R"({"id":"x"})", "invalid type"},
  };
  for (const auto& c : bad) {
    const auto r = provider_metadata_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(ProviderCatalogue, BuildsTheMapAndSurvivesABrokenText) {
  // Three records with two distinct ids make two entries.
  const auto catalog = build_provider_catalog(R"([
    {"id":"a","display_name":"First","env":[],"model_count":1},
    {"id":"b","display_name":"B","env":[],"model_count":2},
    {"id":"a","display_name":"Second","env":[],"model_count":3}])");
  ASSERT_EQ(catalog.size(), 2U);
  EXPECT_EQ(catalog.at("a").display_name, "Second") << "a later entry replaces an earlier one";

  // A parse failure reaches the caller as an empty catalogue, with the reason on stderr, so
  // capturing has to start before the call. The record lacks several required fields and
  // display_name is the one reported. rfind with position 0 is a prefix test, which leaves room
  // for more text after the message.
  testing::internal::CaptureStderr();
  const auto broken = build_provider_catalog(R"([{"id":"a"}])");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(broken.empty());
  EXPECT_EQ(printed.rfind("Failed to parse provider metadata: missing field `display_name`", 0), 0U) << printed;
  EXPECT_EQ(printed.back(), '\n');
}

TEST(ProviderCatalogue, EngineAndApiKeyVariable) {
  // The engine follows from a name found inside the npm package, matched in exact letter case, so
  // "OpenAI" gives none. "anthropic-via-openai" holds two names and must give openai, so the order
  // of the checks matters.
  const struct {
    std::optional<std::string> npm;
    std::optional<std::string_view> engine;
  } engines[] = {
      {"@ai-sdk/openai-compatible", "openai"}, {"@ai-sdk/openai", "openai"},
      {"@ai-sdk/anthropic", "anthropic"},      {"ollama-ai-provider", "ollama"},
      {"anthropic-via-openai", "openai"},      {"@ai-sdk/google", std::nullopt},
      {"OpenAI", std::nullopt},                {std::nullopt, std::nullopt},
  };
  for (const auto& c : engines) {
    EXPECT_EQ(catalog_engine(entry("x", "X", c.npm, "https://x")), c.engine) << c.npm.value_or("(none)");
  }
  // With no declared variable the name is derived from the id: upper case, dashes to underscores,
  // then _API_KEY. A leading digit is kept, as in 302AI_API_KEY.
  EXPECT_EQ(catalog_api_key_env(entry("my-service", "M", std::nullopt, std::nullopt)), "MY_SERVICE_API_KEY");
  EXPECT_EQ(catalog_api_key_env(entry("302ai", "M", std::nullopt, std::nullopt)), "302AI_API_KEY");
  EXPECT_EQ(catalog_api_key_env(entry("azure", "A", std::nullopt, std::nullopt, {"AZURE_API_KEY", "AZURE_RESOURCE_NAME"})),
            "AZURE_API_KEY");
}

TEST(ProviderCatalogue, TemplateOfOneServiceCarriesTheRegistryModels) {
  // The models are given out of id order, and "other/chat-1" shares its last part with a wanted
  // model, so the test shows both the sorting and the match on the provider part.
  CanonicalModel chat{.id = "example/chat-1", .name = "Chat 1", .tool_call = true};
  chat.reasoning = true;
  chat.temperature = true;
  chat.limit.context = 64000;
  CanonicalModel vision{.id = "example/a-vision", .name = "Vision"};
  vision.attachment = true;
  vision.limit.context = 8000;
  const CanonicalModel other{.id = "other/chat-1", .name = "Other"};
  auto registry = CanonicalModelRegistry::build({chat, vision, other});
  ASSERT_TRUE(registry) << registry.error();

  // The last two records each lack one of the two things a template needs: an API address, or a
  // package that maps to an engine.
  const auto catalog = catalog_of({
      entry("example", "Example", "@ai-sdk/openai-compatible", "https://api.example.com/v1"),
      entry("no-api", "No API", "@ai-sdk/openai", std::nullopt),
      entry("no-engine", "No Engine", "@ai-sdk/google", "https://g.example.com"),
  });
  auto t = canonical_provider_template(catalog, &*registry, "example");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->engine, "openai");
  EXPECT_EQ(t->api_url, "https://api.example.com/v1");
  EXPECT_EQ(t->api_key_env, "EXAMPLE_API_KEY");
  EXPECT_EQ(t->doc_url, std::nullopt);
  // A single template leaves the count unset and carries the models themselves; the listing of an
  // engine's templates does the reverse.
  EXPECT_EQ(t->model_count, std::nullopt);
  // Ids lose their "example/" prefix and are sorted by id, since by name "Chat 1" would come
  // before "Vision". The third flag follows attachment; the three flags set on the chat model fill
  // the first, second and fourth places.
  EXPECT_EQ(t->models, (std::vector<ProviderTemplateModel>{{"a-vision", "Vision", 8000, false, false, true, false, false},
                                                           {"chat-1", "Chat 1", 64000, true, true, false, true, false}}));

  // The registry is optional: without it the template is still built, with no models.
  const auto without_registry = canonical_provider_template(catalog, nullptr, "example");
  ASSERT_TRUE(without_registry);
  EXPECT_TRUE(without_registry->models.empty());

  // "Example" differs from the stored id in letter case alone and must not be found.
  for (const char* id : {"no-api", "no-engine", "missing", "Example"}) {
    EXPECT_FALSE(canonical_provider_template(catalog, &*registry, id)) << id;
  }
}

TEST(ProviderCatalogue, ListsAnEnginesTemplatesSortedByName) {
  // Sorting is by display name in byte order: "Alpha", "Open", "OpenAI", then "alpha", because
  // capitals come before small letters. Of the rest, d has another engine, e has no API address
  // and f is excluded by the caller.
  const auto catalog = catalog_of({
      entry("b", "OpenAI", "@ai-sdk/openai", "https://b", {}, 5),
      entry("a", "Open", "@ai-sdk/openai-compatible", "https://a", {"A_KEY"}, 2),
      entry("c", "Alpha", "@ai-sdk/openai-compatible", "https://c", {}, 1),
      entry("d", "Claude Host", "@ai-sdk/anthropic", "https://d", {}, 4),
      entry("e", "Beta", "@ai-sdk/openai-compatible", std::nullopt, {}, 1),
      entry("f", "Zeta", "@ai-sdk/openai-compatible", "https://f", {}, 7),
      entry("g", "alpha", "@ai-sdk/openai-compatible", "https://g", {}, 7),
  });
  const auto openai = catalog_provider_templates(catalog, "openai", {"f"});
  EXPECT_EQ(template_ids(openai), (std::vector<std::string>{"c", "a", "b", "g"}));
  ASSERT_EQ(openai.size(), 4U);
  EXPECT_EQ(openai[1].model_count, 2U);
  // The declared variable wins here; deriving one from the id "a" would give A_API_KEY.
  EXPECT_EQ(openai[1].api_key_env, "A_KEY");
  EXPECT_TRUE(openai[1].models.empty());
  EXPECT_EQ(template_ids(catalog_provider_templates(catalog, "anthropic", {})), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(catalog_provider_templates(catalog, "ollama", {}).empty());
  EXPECT_TRUE(catalog_provider_templates(ProviderCatalog{}, "openai", {}).empty());
}

TEST(ProviderCatalogue, TheBundledCatalogueAgreesWithTheModelRegistry) {
  const auto& catalog = load_provider_catalog();
  for (const char* id : {"openai", "openrouter", "azure", "anthropic", "lmstudio", "ollama-cloud", "302ai",
                         "zhipuai-coding-plan"}) {
    EXPECT_TRUE(catalog.contains(id)) << id;
  }
  auto registry = canonical_registry();
  ASSERT_TRUE(registry) << registry.error().full_text();
  std::map<std::string, std::uint64_t> counts;
  // Counts the registry's models per provider. The lookup below adds a zero for a provider without
  // models, so such an entry must state a count of 0.
  for (const auto& [key, record] : **registry) ++counts[key.provider];
  for (const auto& [id, e] : catalog) {
    EXPECT_EQ(e.model_count, counts[id]) << id;
    EXPECT_FALSE(e.env.empty()) << id;
  }

  const auto openai = canonical_provider_template("openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->engine, "openai");
  EXPECT_EQ(openai->api_key_env, "OPENAI_API_KEY");
  // The overload that takes just an id works on the bundled data, so its model list must be as
  // long as the catalogue says.
  EXPECT_EQ(openai->models.size(), catalog.at("openai").model_count);
  const auto anthropic = canonical_provider_template("anthropic");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->engine, "anthropic");
  EXPECT_FALSE(canonical_provider_template("amazon-bedrock")) << "no engine speaks its API";

  const auto offered = template_ids(catalog_provider_templates("openai", {"openai", "openrouter"}));
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "openai"), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "openrouter"), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "lmstudio"), 1);
}

TEST(ProviderCatalogue, SetupFieldsFromDeclaredVariables) {
  // An override can replace the label, the placeholder and the default, in that order after the
  // variable name; nullopt leaves the choice to the other rules.
  const std::vector<ProviderSetupFieldOverride> hints = {
      {"EXAMPLE_API_KEY", "Example key", std::nullopt, std::nullopt},
      {"EXAMPLE_HOST", "Server", "https://host.example", "https://default.example"},
  };
  auto declared = [](const char* name, bool secret, std::optional<std::string> def = std::nullopt) {
    return EnvVarConfig{name, true, secret, true, std::nullopt, std::move(def)};
  };
  // An override beats the declaration: EXAMPLE_HOST declares own.example but gets default.example.
  // The API key wording applies to secret variables and fills just what the override left open, so
  // EXAMPLE_API_KEY keeps its label "Example key" and gains the placeholder. ZELVO_CUSTOM_HOST is
  // not secret and gets its label from its name even with the wording on.
  const struct {
    EnvVarConfig declaration;
    bool api_key_wording;
    ProviderConfigField expected;
  } cases[] = {
      {declared("EXAMPLE_API_KEY", true), true, {"EXAMPLE_API_KEY", "Example key", "Paste your API key", {}, true, true}},
      {declared("EXAMPLE_API_KEY", true), false, {"EXAMPLE_API_KEY", "Example key", {}, {}, true, true}},
      {declared("EXAMPLE_HOST", false, "https://own.example"), true,
       {"EXAMPLE_HOST", "Server", "https://host.example", "https://default.example", true, false}},
      {declared("OTHER_TOKEN", true, "t"), true, {"OTHER_TOKEN", "API Key", "Paste your API key", "t", true, true}},
      {declared("OTHER_TOKEN", true), false, {"OTHER_TOKEN", "Other Token", {}, {}, true, true}},
      {declared("ZELVO_CUSTOM_HOST", false, "h"), true, {"ZELVO_CUSTOM_HOST", "Custom Host", {}, "h", true, false}},
      {declared("AZURE_OPENAI_ENDPOINT", false), false,
       {"AZURE_OPENAI_ENDPOINT", "Azure Openai Endpoint", {}, {}, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_key_from_env_declaration(c.declaration, hints, c.api_key_wording), c.expected)
        << c.declaration.name;
  }
  // A variable whose primary flag is unset or false yields no field, even though an override
  // exists for it.
  EnvVarConfig hidden = declared("EXAMPLE_HOST", false);
  hidden.primary = std::nullopt;
  EXPECT_EQ(config_key_from_env_declaration(hidden, hints, true), std::nullopt);
  hidden.primary = false;
  EXPECT_EQ(config_key_from_env_declaration(hidden, hints, true), std::nullopt);
}

TEST(ProviderCatalogue, LabelsFromVariableNames) {
  // The prefix is dropped only together with its underscore, so "ZELVO" and "ZELVOX_KEY" keep it
  // while "ZELVO_" leaves an empty label. Empty parts between underscores vanish, and each word
  // gets one capital followed by small letters.
  const struct {
    const char* name;
    const char* label;
  } cases[] = {
      {"ZELVO_CUSTOM_HOST", "Custom Host"}, {"AZURE_OPENAI_ENDPOINT", "Azure Openai Endpoint"},
      {"ZELVO", "Zelvo"},                   {"ZELVO_", ""},
      {"MY__DOUBLE_", "My Double"},         {"lower_case", "Lower Case"},
      {"ZELVOX_KEY", "Zelvox Key"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_label_from_env_name(c.name), c.label) << c.name;
}

}  // namespace
}  // namespace zelvo_provider_types
