/*
 * Builds the OpenRouter metadata record from a fixed list of model names, each written as vendor,
 * slash, model.
 */
#include "zelvo-providers/metadata/openrouter_metadata.hpp"

#include <string>

namespace zelvo_providers {

ProviderMetadata openrouter_base_metadata() {
  std::vector<ProviderConfigKey> keys{
      config_key_new("OPENROUTER_API_KEY", true, true, std::nullopt, true),
      config_key_new("OPENROUTER_HOST", false, false, std::string(kOpenRouterDefaultHost), false),
      config_key_new("OPENROUTER_PARAMETERS", false, false, std::nullopt, false),
  };
  // The default model is also the first name in the list, so replacing it means editing both.
  return provider_metadata_from_model_names(
      "openrouter", "OpenRouter", "Router for many model providers", "anthropic/claude-sonnet-5.5",
      {"anthropic/claude-sonnet-5.5", "anthropic/claude-opus-5.5", "google/gemini-3.5-flash", "x-ai/grok-4.7",
       "deepseek/deepseek-v4-pro", "qwen/qwen3.8-flash", "moonshotai/kimi-k3"},
      "https://openrouter.ai/models", std::move(keys));
}

}  // namespace zelvo_providers
