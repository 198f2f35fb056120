/*
 * Pins down the metadata records that the provider definitions return: identity, configuration
 * keys, known models and setup data. A table test renders each key list as one line of text and
 * compares it with the expected one, next to the names and the setup method and group. The other
 * tests compare known models with the canonical registry or with fixed lists, look into single
 * setup records, and check that a core record equals its base record once the setup additions are
 * removed. The tests share no state, since every record is made by calling its function anew.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-providers/metadata/anthropic_metadata.hpp"
#include "zelvo-providers/metadata/databricks_metadata.hpp"
#include "zelvo-providers/metadata/google_metadata.hpp"
#include "zelvo-providers/metadata/ollama_metadata.hpp"
#include "zelvo-providers/metadata/openai_metadata.hpp"
#include "zelvo-providers/metadata/openrouter_metadata.hpp"
#include "zelvo-providers/metadata/snowflake_metadata.hpp"
#include "zelvo/providers/defs/anthropic_def.hpp"
#include "zelvo/providers/defs/avian_def.hpp"
#include "zelvo/providers/defs/azure_foundry_def.hpp"
#include "zelvo/providers/defs/azure_openai_def.hpp"
#include "zelvo/providers/defs/databricks_def.hpp"
#include "zelvo/providers/defs/def_support.hpp"
#include "zelvo/providers/defs/gcp_vertex_ai_def.hpp"
#include "zelvo/providers/defs/gondola_def.hpp"
#include "zelvo/providers/defs/google_def.hpp"
#include "zelvo/providers/defs/huggingface_def.hpp"
#include "zelvo/providers/defs/litellm_def.hpp"
#include "zelvo/providers/defs/nanogpt_def.hpp"
#include "zelvo/providers/defs/ollama_cloud_def.hpp"
#include "zelvo/providers/defs/ollama_def.hpp"
#include "zelvo/providers/defs/openai_def.hpp"
#include "zelvo/providers/defs/openrouter_def.hpp"
#include "zelvo/providers/defs/sagemaker_tgi_def.hpp"
#include "zelvo/providers/defs/snowflake_def.hpp"
#include "zelvo/providers/defs/tetrate_def.hpp"
#include "zelvo/providers/defs/xai_def.hpp"

using namespace zelvo::providers;
using zelvo_providers::ProviderConfigKey;
using zelvo_providers::ProviderMetadata;
using zelvo_providers::ProviderSetupGroup;
using zelvo_providers::ProviderSetupMethod;

namespace {

// A key list as one line: NAME, then r (required), s (secret), p (primary), o (sign-in), d
// (device code) and =default when it has one ("=" alone for the empty default).
std::string keys_text(const std::vector<ProviderConfigKey>& keys) {
  // A required, secret and primary key without a default comes out as "XAI_API_KEY r s p", and an
  // optional one with a default as "OPENAI_TIMEOUT =600".
  std::string out;
  for (const auto& k : keys) {
    // The separator goes in front of each entry but the first, so there is no trailing "; " and an
    // empty list gives an empty string.
    if (!out.empty()) out += "; ";
    out += k.name;
    // The letters are appended in a fixed order, so two keys with the same flags give the same
    // text and the table has to list them in this order as well.
    if (k.required) out += " r";
    if (k.secret) out += " s";
    if (k.primary) out += " p";
    if (k.oauth_flow) out += " o";
    if (k.device_code_flow) out += " d";
    // Tests whether a default exists, not whether it has text. That keeps an empty default, as in
    // "AZURE_FOUNDRY_API_KEY s p =", apart from no default at all, as in "AZURE_FOUNDRY_MODEL p".
    if (k.default_value) out += " =" + *k.default_value;
  }
  return out;
}

// Keeps the order of the record, which the front() and back() checks below rely on.
std::vector<std::string> model_names(const ProviderMetadata& m) {
  std::vector<std::string> names;
  for (const auto& x : m.known_models) names.push_back(x.name);
  return names;
}

// One expected row of the table. It holds the function and not a finished record, so that the test
// can call it twice and compare the results.
struct Definition {
  std::function<ProviderMetadata()> make;
  std::string id, display_name, default_model, keys;
  // Just the number of setup steps is compared here; the text of some of them is checked in a
  // later test.
  std::size_t steps;
  // nullopt means that the record must have no setup data at all, which differs from having a
  // setup with default contents.
  std::optional<std::pair<ProviderSetupMethod, ProviderSetupGroup>> setup;
};

}  // namespace

TEST(BuiltinDefinitions, ApiKeyAndCloudKindsCarryTheirIdentityKeysAndSetup) {
  using M = ProviderSetupMethod;
  using G = ProviderSetupGroup;
  // Adjacent string literals join into one, so a key list split over several lines needs its "; "
  // inside the quotes, and a missing one would make the comparison fail.
  const std::vector<Definition> table = {
      {openai_metadata, "openai", "OpenAI", "gpt-6.1-sol",
       "OPENAI_API_KEY s p; OPENAI_BASE_URL; OPENAI_HOST r =https://api.openai.com; OPENAI_BASE_PATH; "
       "OPENAI_ORGANIZATION; OPENAI_PROJECT; OPENAI_CUSTOM_HEADERS s; OPENAI_TIMEOUT =600",
       4, std::pair{M::ConfigFields, G::Default}},
      {anthropic_metadata, "anthropic", "Anthropic", "claude-sonnet-4-5",
       "ANTHROPIC_API_KEY r s p; ANTHROPIC_HOST r =https://api.anthropic.com", 3,
       std::pair{M::SingleApiKey, G::Default}},
      {google_metadata, "google", "Google Gemini (API Key)", "gemini-2.5-pro",
       "GOOGLE_API_KEY r s p; GOOGLE_HOST =https://generativelanguage.googleapis.com", 4,
       std::pair{M::SingleApiKey, G::Default}},
      {xai_metadata, "xai", "xAI", "grok-4.5", "XAI_API_KEY r s p; XAI_HOST =https://api.x.ai/v1", 0,
       std::pair{M::SingleApiKey, G::Additional}},
      {openrouter_metadata, "openrouter", "OpenRouter", "anthropic/claude-sonnet-5.5",
       "OPENROUTER_API_KEY r s p; OPENROUTER_HOST =https://openrouter.ai; OPENROUTER_PARAMETERS", 3,
       std::pair{M::SingleApiKey, G::Default}},
      {ollama_metadata, "ollama", "Ollama", "qwen3", "OLLAMA_HOST r p =localhost; OLLAMA_TIMEOUT =600", 0,
       std::pair{M::ConfigFields, G::Default}},
      {ollama_cloud_metadata, "ollama_cloud", "Ollama Cloud", "qwen3-coder:480b-cloud", "ollama_cloud_api_key s p", 0,
       std::nullopt},
      {litellm_metadata, "litellm", "LiteLLM", "gpt-4o-mini",
       "LITELLM_API_KEY r s p; LITELLM_HOST r p =http://localhost:4000; LITELLM_BASE_PATH r =v1/chat/completions; "
       "LITELLM_CUSTOM_HEADERS s; LITELLM_TIMEOUT =600; LITELLM_SUPPORTS_STREAMING =true",
       0, std::pair{M::ConfigFields, G::Additional}},
      {nanogpt_metadata, "nano-gpt", "NanoGPT", "anthropic/claude-sonnet-4.6", "NANOGPT_API_KEY r s p", 0,
       std::nullopt},
      {tetrate_metadata, "tetrate", "Tetrate Agent Router Service", "claude-haiku-5-5",
       "TETRATE_API_KEY r s p; TETRATE_HOST =https://api.router.tetrate.ai", 0, std::nullopt},
      {avian_metadata, "avian", "Avian", "deepseek/deepseek-v3.2",
       "AVIAN_API_KEY r s p; AVIAN_HOST =https://api.avian.io/v1", 0, std::nullopt},
      {gondola_metadata, "gondola", "Gondola", "deepseek-v4-flash",
       "GONDOLA_API_KEY r s p; GONDOLA_HOST =https://api.gondola.ai/v1", 0, std::pair{M::SingleApiKey, G::Default}},
      {databricks_metadata, "databricks", "Databricks", "databricks-claude-sonnet-4",
       "DATABRICKS_HOST r p; DATABRICKS_TOKEN s p", 0, std::pair{M::HostWithOauthFallback, G::Default}},
      {databricks_v2_metadata, "databricks_v2", "Databricks AI Gateway", "databricks-gpt-5-5",
       "DATABRICKS_HOST r p; DATABRICKS_TOKEN s p", 0, std::pair{M::HostWithOauthFallback, G::Additional}},
      {snowflake_metadata, "snowflake", "Snowflake", "claude-sonnet-4-5", "SNOWFLAKE_HOST r p; SNOWFLAKE_TOKEN r s p",
       0, std::pair{M::ConfigFields, G::Additional}},
      {azure_foundry_metadata, "azure_foundry", "Azure AI Foundry", "Phi-4",
       "AZURE_FOUNDRY_ENDPOINT r p; AZURE_FOUNDRY_API_KEY s p =; AZURE_FOUNDRY_AD_TOKEN s =; AZURE_FOUNDRY_MODEL p; "
       "AZURE_FOUNDRY_API_VERSION",
       0, std::nullopt},
      {azure_openai_metadata, "azure_openai", "Azure OpenAI", "gpt-4o",
       "AZURE_OPENAI_ENDPOINT r p; AZURE_OPENAI_DEPLOYMENT_NAME r p; AZURE_OPENAI_API_VERSION; "
       "AZURE_OPENAI_API_KEY s p =; AZURE_OPENAI_AD_TOKEN s p =",
       0, std::pair{M::ConfigFields, G::Additional}},
      {gcp_vertex_ai_metadata, "gcp_vertex_ai", "GCP Vertex AI", "gemini-2.5-flash",
       "GCP_PROJECT_ID r p; GCP_LOCATION r p =us-central1; GCP_MAX_RETRIES =6; GCP_INITIAL_RETRY_INTERVAL_MS =5000; "
       "GCP_BACKOFF_MULTIPLIER =2; GCP_MAX_RETRY_INTERVAL_MS =320000",
       0, std::pair{M::CloudCredentials, G::Additional}},
      {sagemaker_tgi_metadata, "sagemaker_tgi", "Amazon SageMaker TGI", "sagemaker-tgi-endpoint",
       "SAGEMAKER_ENDPOINT_NAME r p; AWS_REGION p =us-east-1; AWS_PROFILE p =default", 0, std::nullopt},
      {huggingface_metadata, "huggingface", "Hugging Face", "Qwen/Qwen3-Coder-480B-A35B-Instruct",
       "HF_TOKEN r s p; HF_HOST =https://router.huggingface.co/v1", 0, std::pair{M::SingleApiKey, G::Default}},
  };
  for (const auto& d : table) {
    // Adds the id to each failure message, since all rows run through the same assertions.
    SCOPED_TRACE(d.id);
    auto m = d.make();
    EXPECT_EQ(m.name, d.id);
    EXPECT_EQ(m.display_name, d.display_name);
    EXPECT_EQ(m.default_model, d.default_model);
    // Description and documentation link are checked for their form alone, so rewording a
    // description does not break the table.
    EXPECT_FALSE(m.description.empty());
    EXPECT_TRUE(m.model_doc_link.starts_with("https://"));
    // A single comparison covers the whole list: a key that is missing, added, moved or given
    // another flag or default changes the text.
    EXPECT_EQ(keys_text(m.config_keys), d.keys);
    EXPECT_EQ(m.setup_steps.size(), d.steps);
    EXPECT_FALSE(m.deprecated());
    // Must be fatal, because the lines below dereference both optionals after testing just one of
    // them. It ends the whole test, so the rows after a mismatch are not reached.
    ASSERT_EQ(m.setup.has_value(), d.setup.has_value());
    if (m.setup) {
      EXPECT_EQ(m.setup->category, zelvo_providers::ProviderSetupCategory::Model);
      EXPECT_EQ(m.setup->setup_method, d.setup->first);
      EXPECT_EQ(m.setup->group, d.setup->second);
      // These fields have no column in the table, as the expectation is the same for every row
      // that has a setup: none of them is set.
      EXPECT_FALSE(m.setup->acp);
      EXPECT_FALSE(m.setup->native_connect_query);
      EXPECT_FALSE(m.setup->binary_name);
      EXPECT_FALSE(m.setup->show_only_when_installed);
    }
    // A definition is pure data: a second call yields the same record.
    EXPECT_EQ(d.make(), m);
  }
}

TEST(BuiltinDefinitions, KnownModelsComeFromTheCanonicalRegistryOrTheFixedLists) {
  // The four direct APIs list the canonical registry's models under their own id.
  for (auto [make, id] : std::vector<std::pair<ProviderMetadata (*)(), const char*>>{
           {openai_metadata, "openai"}, {anthropic_metadata, "anthropic"}, {google_metadata, "google"},
           {xai_metadata, "xai"}}) {
    // Compares the full model entries and not just their names, so the details taken from the
    // registry have to match too.
    EXPECT_EQ(make().known_models, zelvo_providers::canonical_known_models(id)) << id;
  }
  // The order counts here, as the vectors are compared element by element.
  EXPECT_EQ(model_names(ollama_metadata()),
            (std::vector<std::string>{"qwen3", "qwen3-vl", "qwen3-coder:30b", "qwen3-coder:480b-cloud"}));
  // For the longer lists just the length is pinned, so adding or removing a model means changing
  // the number here, while swapping one name for another goes unnoticed by these lines.
  EXPECT_EQ(model_names(openrouter_metadata()).size(), 7u);
  EXPECT_EQ(model_names(gondola_metadata()).size(), 11u);
  EXPECT_EQ(model_names(azure_foundry_metadata()).size(), 14u);
  EXPECT_EQ(model_names(gcp_vertex_ai_metadata()).size(), 14u);
  EXPECT_EQ(model_names(huggingface_metadata()).size(), 23u);
  // back() looks at the last entry alone, so a model appended to the end of this list has to be
  // reflected here.
  EXPECT_EQ(model_names(tetrate_metadata()).back(), "xai/grok-4.7");
  // Each fixed name is described by the registry for the kind's own id.
  auto db = databricks_metadata();
  // The whole entry is compared with what the registry gives for "databricks", so looking it up
  // under another provider's id could show up as a difference.
  EXPECT_EQ(db.known_models.front(), zelvo_provider_types::canonical_model_info("databricks", "databricks-claude-sonnet-4-5"));
  // The default model need not be listed.
  EXPECT_EQ(model_names(db).front(), "databricks-claude-sonnet-4-5");
  // Both with a default model and no known models.
  EXPECT_TRUE(ollama_cloud_metadata().known_models.empty());
  EXPECT_TRUE(litellm_metadata().known_models.empty());
}

TEST(BuiltinDefinitions, SetupRecordsHoldTheirOverridesLinksAndSteps) {
  auto openai = openai_metadata();
  // Fatal on purpose: the lines below index element 0, which would be undefined behaviour on an
  // empty list.
  ASSERT_EQ(openai.setup->field_overrides.size(), 1u);
  EXPECT_EQ(openai.setup->field_overrides[0].key, "OPENAI_API_KEY");
  EXPECT_EQ(openai.setup->field_overrides[0].label, "API Key");
  EXPECT_EQ(openai.setup->field_overrides[0].placeholder, "Paste your API key");
  // The override carries no default of its own, in line with the table above, where OPENAI_API_KEY
  // has none either.
  EXPECT_EQ(openai.setup->field_overrides[0].default_value, std::nullopt);
  EXPECT_TRUE(openai.setup_steps[0].starts_with("Go to https://"));
  EXPECT_TRUE(openai.setup_steps[0].ends_with(" and sign up or log in"));
  // The table test expects four steps for this record, so index 3 is the last one. Removing a step
  // would make this index run past the end.
  EXPECT_EQ(openai.setup_steps[3], "Copy the key and paste it above");

  // Only the Ollama host override has a default value.
  auto ollama = ollama_metadata();
  ASSERT_EQ(ollama.setup->field_overrides.size(), 1u);
  EXPECT_EQ(ollama.setup->field_overrides[0].label, "Host");
  // The setup default is a full URL with a port, while the configuration key OLLAMA_HOST defaults
  // to plain "localhost" in the table above. The two are separate values and are not expected to
  // match.
  EXPECT_EQ(ollama.setup->field_overrides[0].default_value, "http://localhost:11434");

  // The two Databricks records differ only in group, link and alias.
  auto v1 = *databricks_metadata().setup;
  // Dereferencing the optional gives a setup object of the test's own, so v2 can be changed below
  // without touching what the metadata function returns next time.
  auto v2 = *databricks_v2_metadata().setup;
  EXPECT_TRUE(v1.setup_capabilities.auth);
  EXPECT_EQ(v2.aliases, std::vector<std::string>{"databricks_ai_gateway"});
  EXPECT_EQ(v2.docs_url, databricks_v2_metadata().model_doc_link);
  EXPECT_EQ(v1.docs_url, std::nullopt);
  // Overwrites the three fields that may differ and then compares everything, so a difference in
  // any other field fails. The checks on those three have to come first, as their values are lost
  // here.
  v2.group = v1.group;
  v2.docs_url = v1.docs_url;
  v2.aliases = v1.aliases;
  EXPECT_EQ(v1, v2);
  // The configuration keys are part of the metadata and not of the setup record, so the comparison
  // above does not cover them.
  EXPECT_EQ(databricks_metadata().config_keys, databricks_v2_metadata().config_keys);

  auto azure = *azure_openai_metadata().setup;
  // The table lists five keys for this provider and there are four overrides, so at least one key
  // goes without. The indexes below are positions among the overrides, not among the keys.
  ASSERT_EQ(azure.field_overrides.size(), 4u);
  EXPECT_EQ(azure.field_overrides[3].label, "Entra ID Token");
  // The example shown for the deployment name is the same text as the default model in the table
  // above.
  EXPECT_EQ(azure.field_overrides[1].placeholder, "gpt-4o");

  auto gondola = gondola_metadata();
  // The link is compared with the record's own model link, so the two have to change together.
  EXPECT_EQ(gondola.setup->docs_url, gondola.model_doc_link);
  auto hf = huggingface_metadata();
  // The list holds the provider's own id next to the short form, and its order is part of the
  // comparison.
  EXPECT_EQ(hf.setup->aliases, (std::vector<std::string>{"huggingface", "hf"}));
  EXPECT_EQ(hf.setup->docs_url, hf.model_doc_link);

  // xAI's record differs from a fresh one only in method and group.
  EXPECT_EQ(*xai_metadata().setup, model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Additional));
  EXPECT_EQ(ollama_cloud_metadata().description, "Access hosted models on ollama.com via OpenAI-compatible API");
}

// Each pair holds the same provider built by two functions. Taking the setup off the core record
// has to leave the base record, so a key, model or description changed on one side alone is
// caught.
TEST(BuiltinDefinitions, AgentCoreMetadataIsTheBaseMetadataWithSetup) {
  struct Split {
    ProviderMetadata core, base;
  } splits[] = {
      {openai_metadata(), zelvo_providers::openai_base_metadata()},
      {anthropic_metadata(), zelvo_providers::anthropic_base_metadata()},
      {google_metadata(), zelvo_providers::google_base_metadata()},
      {ollama_metadata(), zelvo_providers::ollama_base_metadata()},
      {databricks_metadata(), zelvo_providers::databricks_base_metadata()},
      {databricks_v2_metadata(), zelvo_providers::databricks_v2_base_metadata()},
      {snowflake_metadata(), zelvo_providers::snowflake_base_metadata()},
  };
  // A mutable reference, because the setup is removed from the core record in place.
  for (auto& s : splits) {
    SCOPED_TRACE(s.core.name);
    // Both presence checks are needed: if the base had a setup too, or the core had none, the
    // reset below would not show that the setup is what the core adds.
    EXPECT_FALSE(s.base.setup);
    ASSERT_TRUE(s.core.setup);
    s.core.setup.reset();
    // The setup steps take part in this comparison, so for these providers they must already be in
    // the base record.
    EXPECT_EQ(s.core, s.base);
  }
  // The Anthropic template has its steps but no setup data; OpenRouter's steps come with the
  // agent core's definition.
  EXPECT_EQ(zelvo_providers::anthropic_base_metadata().setup_steps.size(), 3u);
  // The base record has no steps, while the table above expects three in the core record, so this
  // provider does not fit the loop, which removes nothing but the setup.
  EXPECT_TRUE(zelvo_providers::openrouter_base_metadata().setup_steps.empty());
  auto router = openrouter_metadata();
  router.setup.reset();
  // Without this the three steps would remain and the comparison with the base record would fail
  // even though everything else matched.
  router.setup_steps.clear();
  EXPECT_EQ(router, zelvo_providers::openrouter_base_metadata());
}
