/*
 * Builds the Ollama metadata record from a short fixed model list and two keys, neither of them an
 * API key.
 */
#include "zelvo-providers/metadata/ollama_metadata.hpp"

#include <string>

namespace zelvo_providers {

ProviderMetadata ollama_base_metadata() {
  // Defaults are passed as text, so the number 600 goes in as "600".
  std::vector<ProviderConfigKey> keys{
      config_key_new("OLLAMA_HOST", true, false, std::string(kOllamaDefaultHost), true),
      config_key_new("OLLAMA_TIMEOUT", false, false, std::to_string(600), false),
  };
  return provider_metadata_from_model_names("ollama", "Ollama", "Local open source models", "qwen3",
                                            {"qwen3", "qwen3-vl", "qwen3-coder:30b", "qwen3-coder:480b-cloud"},
                                            "https://ollama.com/library", std::move(keys));
}

}  // namespace zelvo_providers
