/*
 * Builds the Azure OpenAI record in two halves: metadata with three model names and five config
 * keys, then a setup record that gives display texts to four of those keys. The halves are joined
 * in the last step.
 */
#include "zelvo/providers/defs/azure_openai_def.hpp"

#include <string>

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata azure_openai_metadata() {
  using zelvo_providers::config_key_new;
  using zelvo_providers::with_field_override;
  // Neither credential key has its first flag set, unlike the endpoint and the deployment name.
  // The description allows an API key, an Entra ID token or the credential chain, so neither
  // credential is needed in every case.
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "azure_openai", "Azure OpenAI",
      "Models through Azure OpenAI Service (supports API key, Entra ID bearer token, and Azure credential chain)",
      "gpt-4o", {"gpt-4o", "gpt-4o-mini", "gpt-4"},
      "https://learn.microsoft.com/en-us/azure/ai-services/openai/concepts/models",
      {config_key_new("AZURE_OPENAI_ENDPOINT", true, false, std::nullopt, true),
       config_key_new("AZURE_OPENAI_DEPLOYMENT_NAME", true, false, std::nullopt, true),
       config_key_new("AZURE_OPENAI_API_VERSION", false, false, std::nullopt, false),
       config_key_new("AZURE_OPENAI_API_KEY", false, true, std::string(), true),
       config_key_new("AZURE_OPENAI_AD_TOKEN", false, true, std::string(), true)});
  auto setup = model_setup(ProviderSetupMethod::ConfigFields, ProviderSetupGroup::Additional);
  // Overrides name their key by its text, so a key renamed in the list above must be renamed here
  // as well.
  setup = with_field_override(std::move(setup), "AZURE_OPENAI_ENDPOINT", "Endpoint",
                              "https://your-resource.openai.azure.com");
  setup = with_field_override(std::move(setup), "AZURE_OPENAI_DEPLOYMENT_NAME", "Deployment", "gpt-4o");
  setup = with_field_override(std::move(setup), "AZURE_OPENAI_API_KEY", "API Key", "Paste your API key");
  setup = with_field_override(std::move(setup), "AZURE_OPENAI_AD_TOKEN", "Entra ID Token",
                              "Optional: short-lived Microsoft Entra access token");
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
