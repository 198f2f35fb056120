/*
 * Builds the metadata of the two Databricks kinds from short fixed model lists, with one helper
 * supplying the keys, so a change to a key reaches both.
 */
#include "zelvo-providers/metadata/databricks_metadata.hpp"

namespace zelvo_providers {

namespace {

// Returns a new vector for each caller, because each metadata record takes over its own copy.
std::vector<ProviderConfigKey> databricks_keys() {
  return {config_key_new("DATABRICKS_HOST", true, false, std::nullopt, true),
          config_key_new("DATABRICKS_TOKEN", false, true, std::nullopt, true)};
}

}  // namespace

ProviderMetadata databricks_base_metadata() {
  return provider_metadata_from_model_names(
      "databricks", "Databricks", "Models on Databricks AI Gateway", "databricks-claude-sonnet-4",
      {"databricks-claude-sonnet-4-5", "databricks-meta-llama-3-3-70b-instruct",
       "databricks-meta-llama-3-1-405b-instruct"},
      "https://docs.databricks.com/en/generative-ai/external-models/index.html", databricks_keys());
}

// A separate kind with its own name, models and documentation page; the keys are what it shares
// with the kind above.
ProviderMetadata databricks_v2_base_metadata() {
  return provider_metadata_from_model_names("databricks_v2", "Databricks AI Gateway",
                                            "Models on Databricks AI Gateway v2", "databricks-gpt-5-5",
                                            {"databricks-gpt-5-5", "databricks-claude-opus-4-7"},
                                            "https://docs.databricks.com/en/ai-gateway/index.html", databricks_keys());
}

}  // namespace zelvo_providers
