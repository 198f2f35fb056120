/*
 * Supplies the fixed model names of the Azure AI Foundry kind and builds its metadata from that
 * same list, so the two can't drift apart.
 */
#include "zelvo-providers/metadata/azure_foundry_metadata.hpp"

#include <string>

namespace zelvo_providers {

const std::vector<std::string>& azure_foundry_known_model_names() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold on to it.
  static const std::vector<std::string> names = {
      "Phi-4",       "Phi-4-mini",  "Meta-Llama-3.3-70B-Instruct", "Mistral-large-2411", "Cohere-command-r-plus-08-2024",
      "AI21-Jamba-1.5-Large", "DeepSeek-R1", "DeepSeek-V3", "glm-4.7", "Kimi-K2-Instruct", "claude-sonnet-4-6",
      "claude-opus-4-6", "gpt-5", "o3"};
  return names;
}

ProviderMetadata azure_foundry_base_metadata() {
  std::vector<ProviderConfigKey> keys{
      config_key_new("AZURE_FOUNDRY_ENDPOINT", true, false, std::nullopt, true),
      config_key_new("AZURE_FOUNDRY_API_KEY", false, true, std::string(), true),
      config_key_new("AZURE_FOUNDRY_AD_TOKEN", false, true, std::string(), false),
      config_key_new("AZURE_FOUNDRY_MODEL", false, false, std::nullopt, true),
      config_key_new("AZURE_FOUNDRY_API_VERSION", false, false, std::nullopt, false),
  };
  // The default model is written out here as well as in the name list, so renaming Phi-4 means
  // changing both places.
  return provider_metadata_from_model_names(
      "azure_foundry", "Azure AI Foundry",
      "OpenAI, Anthropic, and partner models deployed through Azure AI Foundry", "Phi-4",
      azure_foundry_known_model_names(),
      "https://learn.microsoft.com/en-us/azure/ai-foundry/model-inference/overview", std::move(keys));
}

}  // namespace zelvo_providers
