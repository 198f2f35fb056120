/*
 * Builds one kind's metadata from fixed data: four models, the first also being the default, a
 * required secret API key, and an optional host that has a default address.
 */
#include "zelvo/providers/defs/avian_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata avian_metadata() {
  using zelvo_providers::config_key_new;
  return zelvo_providers::provider_metadata_from_model_names(
      "avian", "Avian", "Cost-effective inference API with DeepSeek, Kimi, GLM, and MiniMax models",
      "deepseek/deepseek-v3.2",
      {"deepseek/deepseek-v3.2", "moonshotai/kimi-k2.5", "z-ai/glm-5", "minimax/minimax-m2.5"},
      "https://avian.io/docs",
      {config_key_new("AVIAN_API_KEY", true, true, std::nullopt, true),
       config_key_new("AVIAN_HOST", false, false, "https://api.avian.io/v1", false)});
}

}  // namespace zelvo::providers
