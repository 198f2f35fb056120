#include "zelvo/providers/declarative_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/hostile_files.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "platform/environment.hpp"
#include "zelvo/providers/defs/openai_def.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-providers/catalogue/embedded_definitions.hpp"

using namespace zelvo::providers;
using zelvo::test_support::ScriptedProvider;
using zelvo_providers::ProviderEngine;
using zelvo_testing::run_async;

namespace {

namespace fs = std::filesystem;

std::string_view profile_name(DeclarativeEngineProfile profile) {
  switch (profile) {
    case DeclarativeEngineProfile::HuggingFace: return "huggingface";
    case DeclarativeEngineProfile::OllamaCloud: return "ollama_cloud";
    case DeclarativeEngineProfile::OpenAiCompatible: return "openai";
    case DeclarativeEngineProfile::Ollama: return "ollama";
    case DeclarativeEngineProfile::Anthropic: return "anthropic";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default.
  return "?";
}

// Engine code that the tests can watch: each template names its profile in its documentation
// link and carries two secret keys; placeholders resolve to "resolved" unless named MISSING; the
// provider made is named after the profile and the resolved address.
struct WatchedEngines {
  // What one construct call received, copied so that it can be examined after the call has ended.
  struct Construction {
    DeclarativeEngineProfile profile;
    DeclarativeProviderConfig definition;
    std::optional<ProviderTlsConfig> tls;
  };
  // The state sits behind shared pointers because the lambdas made by engines() copy the pointers.
  // Entries in the registry therefore go on reading and writing the same objects as the test.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Construction>> constructions = std::make_shared<std::vector<Construction>>();
  // Names of the keys that count as having a value; empty at first, so a required key without a
  // default makes the check fail until a test adds it.
  std::shared_ptr<std::set<std::string>> readable_keys = std::make_shared<std::set<std::string>>();
  std::shared_ptr<bool> huggingface_signed_in = std::make_shared<bool>(false);

  // Static and without state, so it can be handed over as the metadata_template function and also
  // be called by a test to compute the expected value.
  static ProviderMetadata template_of(DeclarativeEngineProfile profile) {
    ProviderMetadata t;
    t.name = std::string(profile_name(profile)) + "_template";
    t.display_name = "Template";
    t.description = "the template's description";
    t.default_model = "template-model";
    t.known_models = {zelvo_provider_types::ModelInfo{.name = "template-model"}};
    t.model_doc_link = "https://docs.example/" + std::string(profile_name(profile));
    // The order matters to the key tests: the secrets are the second and the fourth key, with a
    // plain one between them. That shows whether only the first secret is replaced or removed and
    // whether the others keep their places.
    t.config_keys = {zelvo_providers::config_key_new("TEMPLATE_HOST", true, false, "https://t.example", true),
                     zelvo_providers::config_key_new("TEMPLATE_API_KEY", true, true, std::nullopt, true),
                     zelvo_providers::config_key_new("TEMPLATE_TIMEOUT", false, false, "600", false),
                     zelvo_providers::config_key_new("TEMPLATE_SECOND_SECRET", false, true, std::nullopt, false)};
    t.setup_steps = {"template step"};
    return t;
  }

  // Each call builds a new set of functions, but all sets made from one object share its recorded
  // calls, readable keys and sign-in flag.
  DeclarativeEngines engines() const {
    DeclarativeEngines e;
    e.metadata_template = template_of;
    e.resolve = [](DeclarativeProviderConfig& d) -> std::expected<void, std::string> {
      // Tested before any replacement, so a definition that fails here keeps its address as it was
      // written.
      if (d.base_url.find("${MISSING}") != std::string::npos) return std::unexpected(std::string("MISSING is not set"));
      // Replaces one placeholder per pass and searches again from the start. For "${HOST}/v1" the
      // match is at 0 and the brace at 6, so 7 characters are replaced and "resolved/v1" remains,
      // which ends the loop.
      for (auto at = d.base_url.find("${"); at != std::string::npos; at = d.base_url.find("${")) {
        d.base_url.replace(at, d.base_url.find('}', at) - at + 1, "resolved");
      }
      return {};
    };
    e.construct = [mutex = mutex, constructions = constructions](
                      DeclarativeEngineProfile profile, const DeclarativeProviderConfig& d,
                      const std::optional<ProviderTlsConfig>& tls) -> std::expected<ProviderHandle, std::string> {
      std::lock_guard lock(*mutex);
      // Recorded before the refusal check below, so a refused construction is counted too, while a
      // definition that failed to resolve never gets this far.
      constructions->push_back({profile, d, tls});
      if (d.base_url.find("refuse") != std::string::npos) return std::unexpected(std::string("engine refused"));
      // The name carries both the chosen profile and the address, which lets a test check the two
      // with one comparison.
      return std::make_shared<ScriptedProvider>(std::string(profile_name(profile)) + "@" + d.base_url);
    };
    e.identity_inputs = [](const DeclarativeProviderConfig& d) -> std::expected<InventoryIdentityInputs, std::string> {
      InventoryIdentityInputs inputs;
      inputs.provider_id = d.name;
      inputs.provider_family = d.catalog_provider_id.value_or(d.name);
      inputs.public_inputs["base_url"] = d.base_url;
      return inputs;
    };
    // A key passes when it is optional, has a default or is in readable_keys. An empty list passes
    // as well, because all_of is true for an empty range.
    e.keys_configured = [readable = readable_keys](const std::vector<ProviderConfigKey>& keys) {
      return std::all_of(keys.begin(), keys.end(), [&](const ProviderConfigKey& k) {
        return !k.required || k.default_value || readable->contains(k.name);
      });
    };
    // Reads the flag through the pointer at each call, so a change made after registration shows
    // in a check that a test already holds.
    e.huggingface_configured = [signed_in = huggingface_signed_in](const DeclarativeProviderConfig&) {
      return *signed_in;
    };
    return e;
  }
};

// The extra text is pasted in as raw JSON members, without a leading comma, and nothing is
// escaped. With extra R"("toolshim":true)" the text ends in "models":[],"toolshim":true}. The
// engine is fixed to openai, and the model list is empty.
std::string definition_text(std::string_view name, std::string_view extra = "",
                            std::string_view base_url = "https://custom.example/v1") {
  std::string text = R"({"name":")" + std::string(name) + R"(","engine":"openai","display_name":"Acme","base_url":")" +
                     std::string(base_url) + R"(","models":[])";
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// GoogleTest makes a new fixture object for each test, so the folder, the registry and the
// recorded calls start fresh each time.
class DeclarativeRegistration : public ::testing::Test {
 protected:
  // The registry gets a TLS setting of its own, so tests can tell whether an entry or a
  // construction used it or one passed in the call.
  DeclarativeRegistration() : registry_(ProviderTlsConfig{.ca_bundle = "/etc/ca.pem"}) {}

  // The folder does not exist until write_custom makes it; tests that write no file also cover
  // registration with the folder absent.
  fs::path custom_dir() const { return dir_.path() / "custom_providers"; }

  void write_custom(const std::string& file, std::string_view text) {
    fs::create_directories(custom_dir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when registration reads it. Binary mode keeps the bytes as given.
    std::ofstream(custom_dir() / file, std::ios::binary) << text;
  }

  std::expected<void, std::string> register_all() {
    return register_declarative_providers(registry_, watched_.engines(), custom_dir());
  }

  // An unknown id is reported as a failure but still yields a default entry, so that the helper
  // does not read an empty optional.
  ProviderRegistryEntry entry(std::string_view id) const {
    auto e = registry_.entry(id);
    EXPECT_TRUE(e.has_value()) << id;
    return e.value_or(ProviderRegistryEntry{});
  }

  std::set<std::string> ids() const {
    std::set<std::string> out;
    for (const auto& [metadata, type] : registry_.list_metadata()) out.insert(metadata.name);
    return out;
  }

  // A built-in entry with a cleanup hook that counts its runs.
  void insert_builtin(std::string id, std::shared_ptr<int> hook_runs = std::make_shared<int>(0)) {
    ProviderRegistryEntry e;
    e.metadata.name = std::move(id);
    e.provider_type = ProviderType::Builtin;
    e.cleanup_hook = std::make_shared<const std::function<boost::asio::awaitable<std::expected<void, std::string>>()>>(
        [hook_runs]() -> boost::asio::awaitable<std::expected<void, std::string>> {
          // The body of a Boost.Asio awaitable starts only when it is awaited, so this counts real
          // runs of the hook and not mere calls that create the coroutine.
          ++*hook_runs;
          // The hook fails on purpose: the caller can then show that the hook's own error comes
          // back and not a general one.
          co_return std::unexpected(std::string("token file is locked"));
        });
    registry_.insert_entry(std::move(e));
  }

  zelvo_testing::TempDir dir_;
  ProviderRegistry registry_;
  WatchedEngines watched_;
};

// With no custom folder and an empty registry the entries must match the embedded catalogue one
// for one. After the general loop, named definitions pin the less obvious rules for keys, links
// and refresh; these literals have to follow any change to the catalogue.
TEST_F(DeclarativeRegistration, TheCatalogueRegistersAsDeclarativeEntries) {
  ASSERT_TRUE(register_all().has_value());
  const auto catalogue = zelvo_providers::load_embedded_definitions();
  ASSERT_TRUE(catalogue.has_value());
  EXPECT_EQ(registry_.list_metadata().size(), catalogue->size());
  for (const auto& definition : *catalogue) {
    SCOPED_TRACE(definition.name);
    const auto e = entry(definition.name);
    EXPECT_EQ(e.provider_type, ProviderType::Declarative);
    EXPECT_EQ(e.metadata.display_name, definition.display_name);
    // value() throws when the description is absent, so this also demands that every catalogue
    // definition has one.
    EXPECT_EQ(e.metadata.description, definition.description.value());
    EXPECT_EQ(e.metadata.known_models, definition.models);
    EXPECT_EQ(e.metadata.setup_steps, definition.setup_steps);
    EXPECT_EQ(e.metadata.setup, definition.setup);
    EXPECT_FALSE(e.metadata.deprecated());
    EXPECT_EQ(e.catalog_provider_id, definition.catalog_provider_id);
    EXPECT_EQ(e.tls, registry_.tls());
    EXPECT_EQ(e.cleanup_hook, nullptr);
    // Only an explicit false turns refresh off. An absent value compares unequal to a held false,
    // just as true does, and so counts as supported.
    EXPECT_EQ(e.supports_refresh, definition.dynamic_models != std::optional<bool>(false));
    EXPECT_FALSE(e.uses_working_dir);
    EXPECT_FALSE(e.manages_own_context);
    EXPECT_FALSE(e.toolshim);
    ASSERT_NE(e.constructor, nullptr);
    ASSERT_NE(e.identity_resolver, nullptr);
    ASSERT_NE(e.configured_check, nullptr);
    // Only the template's link is borrowed, never its keys or models.
    const auto profile = declarative_engine_profile(definition);
    // The definition's own link wins; the link of the template for its profile is used only when
    // it has none.
    EXPECT_EQ(e.metadata.model_doc_link,
              definition.model_doc_link.value_or(WatchedEngines::template_of(profile).model_doc_link));
    for (const auto& key : e.metadata.config_keys) EXPECT_FALSE(key.name.starts_with("TEMPLATE_")) << key.name;
  }

  const auto groq = entry("groq").metadata;
  EXPECT_EQ(groq.default_model, "moonshotai/kimi-k2-instruct-0905");
  ASSERT_EQ(groq.config_keys.size(), 1u);
  EXPECT_EQ(groq.config_keys[0], zelvo_providers::config_key_new("GROQ_API_KEY", true, true, std::nullopt, true));
  // A definition that lists no models has an empty default model, not the template's
  // "template-model".
  EXPECT_EQ(entry("lmstudio").metadata.default_model, "");

  // No key variable: only the declared variables.
  const auto atomic = entry("atomic_chat").metadata.config_keys;
  ASSERT_EQ(atomic.size(), 1u);
  EXPECT_EQ(atomic[0].name, "ATOMIC_CHAT_HOST");

  const auto lmstudio = entry("lmstudio").metadata.config_keys;
  ASSERT_EQ(lmstudio.size(), 2u);
  // The key variable comes before the declared variables. It is optional here but still secret and
  // primary.
  EXPECT_EQ(lmstudio[0], zelvo_providers::config_key_new("LMSTUDIO_API_KEY", false, true, std::nullopt, true));
  EXPECT_EQ(lmstudio[1],
            zelvo_providers::config_key_new("LMSTUDIO_HOST", false, false, std::string("http://127.0.0.1:1234"), true));

  // A variable without `primary` is primary exactly when it is required.
  const auto tanzu = entry("tanzu_ai").metadata.config_keys;
  ASSERT_EQ(tanzu.size(), 3u);
  // Index 0 is the key variable, so the declared ones start at 1. The endpoint is required and
  // therefore primary; the streaming variable below is optional and yet primary, which it can only
  // be by saying so itself.
  EXPECT_EQ(tanzu[1], zelvo_providers::config_key_new("TANZU_AI_ENDPOINT", true, false, std::nullopt, true));
  EXPECT_EQ(tanzu[2], zelvo_providers::config_key_new("TANZU_AI_STREAMING", false, false, std::string("true"), true));
  const auto zai = entry("zai").metadata.config_keys;
  ASSERT_EQ(zai.size(), 2u);
  EXPECT_FALSE(zai[1].primary);

  EXPECT_EQ(declarative_engine_profile(catalogue->at(0)), DeclarativeEngineProfile::OpenAiCompatible);
  // Neither of these two definitions has a link of its own, so the address shows which template,
  // and so which profile, was picked.
  EXPECT_EQ(entry("ollama_cloud").metadata.model_doc_link, "https://docs.example/ollama_cloud");
  EXPECT_EQ(entry("minimax").metadata.model_doc_link, "https://docs.example/anthropic");
  EXPECT_FALSE(entry("celeris").supports_refresh);
  EXPECT_TRUE(entry("futurmix").supports_refresh);
}

// The special profiles apply only to the OpenAI engine, where either the name or the catalogue id
// may select them. With another engine the engine alone decides, so "huggingface" on the Anthropic
// engine stays Anthropic. The match is case-sensitive, as the "HuggingFace" row shows.
TEST_F(DeclarativeRegistration, TheProfileFollowsEngineNameAndCatalogueId) {
  struct Case {
    const char* name;
    ProviderEngine engine;
    std::optional<std::string> catalogue_id;
    DeclarativeEngineProfile profile;
  };
  const Case cases[] = {
      {"huggingface", ProviderEngine::OpenAi, std::nullopt, DeclarativeEngineProfile::HuggingFace},
      {"anything", ProviderEngine::OpenAi, "huggingface", DeclarativeEngineProfile::HuggingFace},
      {"anything", ProviderEngine::Anthropic, "huggingface", DeclarativeEngineProfile::Anthropic},
      {"HuggingFace", ProviderEngine::OpenAi, std::nullopt, DeclarativeEngineProfile::OpenAiCompatible},
      {"ollama_cloud", ProviderEngine::OpenAi, std::nullopt, DeclarativeEngineProfile::OllamaCloud},
      {"mine", ProviderEngine::OpenAi, "ollama_cloud", DeclarativeEngineProfile::OllamaCloud},
      {"ollama_cloud", ProviderEngine::Ollama, std::nullopt, DeclarativeEngineProfile::Ollama},
      {"huggingface", ProviderEngine::Anthropic, std::nullopt, DeclarativeEngineProfile::Anthropic},
      {"mine", ProviderEngine::OpenAi, "groq", DeclarativeEngineProfile::OpenAiCompatible},
  };
  for (const auto& c : cases) {
    DeclarativeProviderConfig d;
    d.name = c.name;
    d.engine = c.engine;
    d.catalog_provider_id = c.catalogue_id;
    EXPECT_EQ(declarative_engine_profile(d), c.profile) << c.name << " " << c.catalogue_id.value_or("-");
  }
}

// Custom definitions start from the template's keys and adjust the first secret. Catalogue
// definitions ignore the template's keys and have at most their own key variable, followed by the
// declared ones.
TEST_F(DeclarativeRegistration, KeysOfCustomAndCatalogueDefinitions) {
  const auto template_keys = WatchedEngines::template_of(DeclarativeEngineProfile::OpenAiCompatible).config_keys;
  // The optional form of the key. A custom definition gets this form even when it requires
  // authentication; for a catalogue definition, required follows requires_auth.
  const auto v = zelvo_providers::config_key_new("V", false, true, std::nullopt, true);
  struct Case {
    const char* label;
    ProviderType type;
    bool requires_auth;
    bool with_auth_command;
    const char* api_key_env;
    std::vector<ProviderConfigKey> expected;
  };
  // In the first row the template's keys are host, API key, timeout and second secret. Only index
  // 1 turns into V, giving host, V, timeout, second secret. Where the first secret goes, the later
  // keys move up and the second secret stays.
  const Case cases[] = {
      {"custom, key needed: the first secret becomes V", ProviderType::Custom, true, false, "V",
       {template_keys[0], v, template_keys[2], template_keys[3]}},
      {"custom, no key needed: the first secret goes", ProviderType::Custom, false, false, "V",
       {template_keys[0], template_keys[2], template_keys[3]}},
      {"custom, sign-in command: the first secret goes", ProviderType::Custom, true, true, "",
       {template_keys[0], template_keys[2], template_keys[3]}},
      {"custom, no variable named: the template's key stays", ProviderType::Custom, true, false, "", template_keys},
      {"catalogue: only V, required", ProviderType::Declarative, true, false, "V",
       {zelvo_providers::config_key_new("V", true, true, std::nullopt, true)}},
      {"catalogue, no key needed: V optional", ProviderType::Declarative, false, false, "V", {v}},
      {"catalogue, no variable: no key", ProviderType::Declarative, true, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeclarativeProviderConfig d;
    d.name = "custom_acme";
    d.requires_auth = c.requires_auth;
    d.api_key_env = c.api_key_env;
    if (c.with_auth_command) d.auth = zelvo_providers::AuthConfig{.command = "print-token"};
    EXPECT_EQ(declarative_config_keys(d, c.type, template_keys), c.expected);
  }

  // Declared variables follow, whatever the type.
  DeclarativeProviderConfig d;
  d.api_key_env = "V";
  // The three cover the rule for primary: required without a setting gives true, optional without
  // a setting gives false, and an explicit true holds although the variable is optional.
  d.env_vars = std::vector<zelvo_providers::EnvVarConfig>{
      {.name = "REQUIRED_HOST", .required = true},
      {.name = "OPTIONAL_TOKEN", .required = false, .secret = true, .default_value = "x"},
      {.name = "SHOWN", .required = false, .primary = true}};
  const auto keys = declarative_config_keys(d, ProviderType::Declarative, template_keys);
  // Four is the key variable V at index 0 plus the three declared ones in their written order.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1], zelvo_providers::config_key_new("REQUIRED_HOST", true, false, std::nullopt, true));
  EXPECT_EQ(keys[2], zelvo_providers::config_key_new("OPTIONAL_TOKEN", false, true, std::string("x"), false));
  EXPECT_EQ(keys[3], zelvo_providers::config_key_new("SHOWN", false, false, std::nullopt, true));
}

// Shows what fills the gaps of a nearly empty definition. The description is built from the
// display name and only the link is taken from the template; the template's models and setup steps
// must not leak in.
TEST_F(DeclarativeRegistration, MetadataDefaultsOfASparseDefinition) {
  DeclarativeProviderConfig d;
  d.name = "custom_acme";
  d.display_name = "Acme";
  const auto t = WatchedEngines::template_of(DeclarativeEngineProfile::OpenAiCompatible);
  const auto m = declarative_provider_metadata(d, ProviderType::Custom, t);
  EXPECT_EQ(m.name, "custom_acme");
  EXPECT_EQ(m.description, "Custom Acme provider");
  EXPECT_EQ(m.default_model, "");
  EXPECT_TRUE(m.known_models.empty());
  EXPECT_EQ(m.model_doc_link, t.model_doc_link);
  EXPECT_TRUE(m.setup_steps.empty());
  EXPECT_FALSE(m.setup.has_value());

  d.models = {zelvo_provider_types::ModelInfo{.name = "first"}, zelvo_provider_types::ModelInfo{.name = "second"}};
  d.model_doc_link = "https://acme.example/models";
  const auto with_models = declarative_provider_metadata(d, ProviderType::Custom, t);
  // The default model is the first in the list, so the order of models in a definition has
  // meaning.
  EXPECT_EQ(with_models.default_model, "first");
  EXPECT_EQ(with_models.model_doc_link, "https://acme.example/models");
}

TEST_F(DeclarativeRegistration, CustomFilesReplaceCatalogueAndBuiltinEntries) {
  insert_builtin("huggingface");
  insert_builtin("openai");
  write_custom("custom_acme.json", definition_text("custom_acme", R"("dynamic_models":false,"toolshim":true)"));
  // The file name differs from the id on purpose: the name inside the file decides which entry is
  // replaced.
  write_custom("my_groq.json", definition_text("groq", R"("catalog_provider_id":"groq-family")"));
  write_custom("hf.json", definition_text("huggingface"));
  ASSERT_TRUE(register_all().has_value());

  const auto groq = entry("groq");
  EXPECT_EQ(groq.provider_type, ProviderType::Custom);
  EXPECT_EQ(groq.metadata.display_name, "Acme");
  EXPECT_EQ(groq.catalog_provider_id, std::optional<std::string>("groq-family"));
  const auto hf = entry("huggingface");
  EXPECT_EQ(hf.provider_type, ProviderType::Custom);
  // The entry is replaced as a whole, so the cleanup hook of the built-in one does not live on
  // under the custom definition.
  EXPECT_EQ(hf.cleanup_hook, nullptr);
  // A built-in entry no definition names is left alone.
  EXPECT_EQ(entry("openai").provider_type, ProviderType::Builtin);
  EXPECT_NE(entry("openai").cleanup_hook, nullptr);

  const auto acme = entry("custom_acme");
  EXPECT_EQ(acme.provider_type, ProviderType::Custom);
  EXPECT_FALSE(acme.supports_refresh);
  EXPECT_TRUE(acme.toolshim);
  EXPECT_EQ(acme.metadata.description, "Custom Acme provider");
}

// Placeholders are resolved when a provider or its identity is asked for, not at registration.
// That is why a definition with a missing variable still registers and gives its error only on
// use.
TEST_F(DeclarativeRegistration, ConstructorAndIdentityResolveTheDefinitionFirst) {
  write_custom("a.json", definition_text("custom_templated",
                                         R"("env_vars":[{"name":"HOST","required":true,"secret":false}])",
                                         "${HOST}/v1"));
  write_custom("b.json", definition_text("custom_missing", "", "${MISSING}/v1"));
  write_custom("c.json", definition_text("custom_refused", "", "https://refuse.example"));
  ASSERT_TRUE(register_all().has_value());

  // Differs from the registry's own setting, so the comparison below shows that a TLS setting
  // passed in the call takes precedence.
  const ProviderTlsConfig call_tls{.ca_bundle = "/tmp/other-ca.pem"};
  auto made = run_async(entry("custom_templated").constructor({}, fs::path("/ignored"), call_tls, true));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)->name(), "openai@resolved/v1");
  ASSERT_EQ(watched_.constructions->size(), 1u);
  EXPECT_EQ(watched_.constructions->back().tls, std::optional<ProviderTlsConfig>(call_tls));
  // Each call resolves its own copy; the entry keeps the definition as written.
  auto again = run_async(registry_entry_create(entry("custom_templated"), {}));
  ASSERT_TRUE(again.has_value());
  // Creating through registry_entry_create, with no TLS setting given, falls back to the one the
  // entry took from the registry.
  EXPECT_EQ(watched_.constructions->back().tls, registry_.tls());
  EXPECT_EQ(watched_.constructions->back().definition.base_url, "resolved/v1");

  auto missing = run_async(entry("custom_missing").constructor({}, std::nullopt, std::nullopt, false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "MISSING is not set");
  // Still two, from the two successful calls: the failed resolve ended the call before the engine
  // was asked to construct anything.
  EXPECT_EQ(watched_.constructions->size(), 2u);
  auto refused = run_async(entry("custom_refused").constructor({}, std::nullopt, std::nullopt, false));
  ASSERT_FALSE(refused.has_value());
  // Here the address resolves and the engine itself refuses; its message comes through unchanged.
  EXPECT_EQ(refused.error(), "engine refused");

  const auto identity = (*entry("custom_templated").identity_resolver)();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->provider_id, "custom_templated");
  // The identity is made from the resolved address, so it does not contain the text "${HOST}".
  EXPECT_EQ(identity->public_inputs.at("base_url"), "resolved/v1");
  const auto no_identity = (*entry("custom_missing").identity_resolver)();
  ASSERT_FALSE(no_identity.has_value());
  EXPECT_EQ(no_identity.error(), "MISSING is not set");
}

TEST_F(DeclarativeRegistration, ConfiguredChecksUseTheEntryKeysOrTheHuggingFaceCheck) {
  write_custom("hf.json", definition_text("custom_hf", R"("catalog_provider_id":"huggingface")"));
  ASSERT_TRUE(register_all().has_value());

  // The same check object is called before and after the key is added, which shows that it looks
  // the keys up on each call and keeps no earlier answer.
  const auto groq = entry("groq").configured_check;
  EXPECT_FALSE((*groq)());
  watched_.readable_keys->insert("GROQ_API_KEY");
  EXPECT_TRUE((*groq)());
  // A required variable without a default decides too.
  const auto tanzu = entry("tanzu_ai").configured_check;
  watched_.readable_keys->insert("TANZU_AI_API_KEY");
  // The API key alone is not enough, because TANZU_AI_ENDPOINT is also required and has no
  // default. TANZU_AI_STREAMING is optional and does not count.
  EXPECT_FALSE((*tanzu)());
  watched_.readable_keys->insert("TANZU_AI_ENDPOINT");
  EXPECT_TRUE((*tanzu)());
  // Nothing required: configured.
  EXPECT_TRUE((*entry("lmstudio").configured_check)());

  // The catalogue id selects the Hugging Face profile, whose check follows the sign-in flag. No
  // key is made readable between the two calls, so the flag alone changes the answer.
  const auto hf = entry("custom_hf").configured_check;
  EXPECT_FALSE((*hf)());
  *watched_.huggingface_signed_in = true;
  EXPECT_TRUE((*hf)());
  auto made = run_async(entry("custom_hf").constructor({}, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(watched_.constructions->back().profile, DeclarativeEngineProfile::HuggingFace);
}

// Registration is all or nothing. One unreadable definition also keeps out the valid custom file
// and the whole catalogue, and entries that were there before remain.
TEST_F(DeclarativeRegistration, AFileThatDoesNotParseRegistersNothing) {
  insert_builtin("openai");
  write_custom("custom_good.json", definition_text("custom_good"));
  write_custom("custom_bad.json", R"({"name": "custom_bad", "engine": )");
  const auto result = register_all();
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(result.error().rfind("Failed to parse " + (custom_dir() / "custom_bad.json").string() + ": ", 0), 0u)
      << result.error();
  // Not even the catalogue: the built-ins alone stay.
  EXPECT_EQ(ids(), std::set<std::string>{"openai"});
}

// A refresh first removes the entries whose id starts with custom_ and then registers everything
// again. The order explains both halves of the test: success brings the catalogue's custom_ ids
// back, while a failure after the removal leaves them out.
TEST_F(DeclarativeRegistration, RefreshRemovesCustomEntriesAndRegistersAgain) {
  insert_builtin("openai");
  write_custom("custom_acme.json", definition_text("custom_acme"));
  write_custom("groq.json", definition_text("groq"));
  ASSERT_TRUE(register_all().has_value());
  ASSERT_TRUE(ids().contains("custom_acme"));

  fs::remove(custom_dir() / "custom_acme.json");
  fs::remove(custom_dir() / "groq.json");
  write_custom("custom_new.json", definition_text("custom_new"));
  {
    // The capture lives only in this block, so it holds the messages of this refresh and not those
    // of the later one.
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::providers::init"));
    run_async(refresh_custom_providers(registry_, watched_.engines(), custom_dir()));
    EXPECT_EQ(log.at("info"), std::vector<std::string>{"Custom providers refreshed"});
  }
  const auto after = ids();
  EXPECT_FALSE(after.contains("custom_acme"));
  EXPECT_TRUE(after.contains("custom_new"));
  // The catalogue's own custom_ ids come back with the catalogue.
  EXPECT_EQ(entry("custom_deepseek").provider_type, ProviderType::Declarative);
  EXPECT_EQ(entry("custom_tensorix").provider_type, ProviderType::Declarative);
  // An id outside the custom_ prefix is not removed: groq's entry is now the catalogue's again.
  EXPECT_EQ(entry("groq").provider_type, ProviderType::Declarative);
  EXPECT_EQ(entry("openai").provider_type, ProviderType::Builtin);

  // A failed refresh leaves the table without the custom_ entries, and says why.
  write_custom("custom_bad.json", "{ not json");
  {
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::providers::init"));
    run_async(refresh_custom_providers(registry_, watched_.engines(), custom_dir()));
    const auto warnings = log.at("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to refresh custom providers: Failed to parse ", 0), 0u) << warnings[0];
  }
  const auto failed = ids();
  EXPECT_FALSE(failed.contains("custom_new"));
  // This id belongs to the catalogue, yet its prefix got it removed, and the failed load
  // registered nothing to put it back. The groq entry has no such prefix and so was never taken
  // out.
  EXPECT_FALSE(failed.contains("custom_deepseek"));
  EXPECT_TRUE(failed.contains("groq"));
  EXPECT_TRUE(failed.contains("openai"));
}

TEST_F(DeclarativeRegistration, HostileFileNamesInTheCustomFolder) {
  // The id comes from the file's content, never from its name.
  write_custom("..json", definition_text("custom_dots"));
  write_custom("a\nb.json", definition_text("custom_newline"));
  // A byte that is not valid UTF-8 by itself. The escape ends at the dot, since a dot is not a
  // hexadecimal digit.
  write_custom("\xff.json", definition_text("custom_bytes"));
  // The extension must be .json in lower case and at the very end of the name, so neither this
  // file nor the backup below is read.
  write_custom("custom_ignored.JSON", definition_text("custom_upper"));
  write_custom("custom_ignored.json.bak", definition_text("custom_backup"));
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "outside.json") << definition_text("custom_linked");
  // The link's own name ends in .json and its target lies outside the folder; the definition is
  // still expected to load.
  fs::create_symlink(dir_.path() / "elsewhere" / "outside.json", custom_dir() / "link.json");
  ASSERT_TRUE(register_all().has_value());
  const auto all = ids();
  for (const char* id : {"custom_dots", "custom_newline", "custom_bytes", "custom_linked"}) {
    EXPECT_TRUE(all.contains(id)) << id;
  }
  EXPECT_FALSE(all.contains("custom_upper"));
  EXPECT_FALSE(all.contains("custom_backup"));

  // A FIFO under a .json name fails the load at once instead of waiting for a writer.
  zelvo_testing::hostile::make_non_regular_file(zelvo_testing::hostile::FileKind::Fifo, custom_dir() / "custom_fifo.json");
  // A new registry, because the first one already holds entries and could not show that the failed
  // load added none.
  ProviderRegistry fresh;
  const auto result = register_declarative_providers(fresh, watched_.engines(), custom_dir());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(fresh.list_metadata().empty());
}

// An unknown id and an entry without a hook both count as success, with nothing run. Only an
// existing hook can make cleanup fail, and then its error is returned.
TEST_F(DeclarativeRegistration, CleanupRunsOnlyAHookThatExists) {
  auto runs = std::make_shared<int>(0);
  insert_builtin("github_copilot", runs);
  ASSERT_TRUE(register_all().has_value());

  EXPECT_TRUE(run_async(cleanup_provider_state(registry_, "no_such_provider")).has_value());
  EXPECT_TRUE(run_async(cleanup_provider_state(registry_, "groq")).has_value());
  EXPECT_EQ(*runs, 0);
  const auto hooked = run_async(cleanup_provider_state(registry_, "github_copilot"));
  ASSERT_FALSE(hooked.has_value());
  EXPECT_EQ(hooked.error(), "token file is locked");
  EXPECT_EQ(*runs, 1);
}

// The program's own engines: the templates of the built-in kinds, and the engines this build
// lacks refused by name.
TEST(DeclarativeRegistrationProgramEngines, TemplatesKeysAndUnbuiltEngines) {
  zelvo_testing::TempDir dir;
  // Set before the default engines and the one-argument registration are used, so both see the
  // temporary root; custom files are then read from config/custom_providers beneath it.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  platform::ScopedEnv keyring("ZELVO_DISABLE_KEYRING", "1");
  const auto& engines = default_declarative_engines();

  // A custom openai definition gets the OpenAI kind's keys, its first secret made the
  // definition's optional key; the same content from the catalogue gets only that key, required.
  DeclarativeProviderConfig d;
  d.name = "custom_acme";
  d.display_name = "Acme";
  d.api_key_env = "ACME_KEY";
  const auto openai_keys = openai_metadata().config_keys;
  const auto first_secret = std::find_if(openai_keys.begin(), openai_keys.end(), [](const auto& k) { return k.secret; });
  // Must stop the test here: the index computed from this iterator would otherwise point one past
  // the last key.
  ASSERT_NE(first_secret, openai_keys.end());
  const auto custom = declarative_provider_metadata(d, ProviderType::Custom,
                                                    engines.metadata_template(DeclarativeEngineProfile::OpenAiCompatible));
  ASSERT_EQ(custom.config_keys.size(), openai_keys.size());
  const auto at = static_cast<std::size_t>(first_secret - openai_keys.begin());
  EXPECT_EQ(custom.config_keys[at], zelvo_providers::config_key_new("ACME_KEY", false, true, std::nullopt, true));
  for (std::size_t i = 0; i < openai_keys.size(); ++i) {
    if (i != at) {
      EXPECT_EQ(custom.config_keys[i], openai_keys[i]) << i;
    }
  }
  EXPECT_EQ(custom.model_doc_link, openai_metadata().model_doc_link);
  // The same definition is reused with one setting changed. It has to be set back to true before
  // the catalogue case below, or ACME_KEY would come out optional there.
  d.requires_auth = false;
  const auto keyless = declarative_config_keys(d, ProviderType::Custom, openai_keys);
  // Only the first secret is dropped, so exactly one key is missing compared with the kind's own
  // list.
  EXPECT_EQ(keyless.size(), openai_keys.size() - 1);
  EXPECT_EQ(std::count_if(keyless.begin(), keyless.end(), [](const auto& k) { return k.name == "ACME_KEY"; }), 0);
  d.requires_auth = true;
  EXPECT_EQ(declarative_config_keys(d, ProviderType::Declarative, openai_keys),
            std::vector<ProviderConfigKey>{zelvo_providers::config_key_new("ACME_KEY", true, true, std::nullopt, true)});

  // Registered from the configuration directory's custom providers folder.
  fs::create_directories(dir.path() / "config" / "custom_providers");
  std::ofstream(dir.path() / "config" / "custom_providers" / "custom_acme.json") << definition_text("custom_acme");
  ProviderRegistry registry;
  ASSERT_TRUE(register_declarative_providers(registry).has_value());
  EXPECT_EQ(registry.entry("custom_acme").value().provider_type, ProviderType::Custom);

  // Pairs of provider id and the engine name expected in the message. Both definitions are
  // registered without error; the lack of the engine shows only when a provider is created.
  for (const auto& [id, engine] : std::vector<std::pair<std::string, std::string>>{{"minimax", "anthropic"},
                                                                                   {"ollama_cloud", "ollama_cloud"}}) {
    auto made = run_async(registry_entry_create(registry.entry(id).value(), {}));
    ASSERT_FALSE(made.has_value()) << id;
    EXPECT_EQ(made.error(), "Provider '" + id + "': the " + engine + " engine is not available in this build");
  }
}

}  // namespace
