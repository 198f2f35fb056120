/*
 * Describes the hosted Ollama service with a default model, an empty model list and one API key,
 * whose name is in lower case.
 */
#include "zelvo/providers/defs/ollama_cloud_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata ollama_cloud_metadata() {
  return zelvo_providers::provider_metadata_from_model_names(
      "ollama_cloud", "Ollama Cloud", "Access hosted models on ollama.com via OpenAI-compatible API",
      "qwen3-coder:480b-cloud", {}, "https://ollama.com/library",
      {zelvo_providers::config_key_new("ollama_cloud_api_key", false, true, std::nullopt, true)});
}

}  // namespace zelvo::providers
