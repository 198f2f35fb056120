/*
 * Describes NanoGPT with one API key and one model name, which is both the default and the whole
 * list, and attaches no setup record.
 */
#include "zelvo/providers/defs/nanogpt_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata nanogpt_metadata() {
  return zelvo_providers::provider_metadata_from_model_names(
      "nano-gpt", "NanoGPT", "Access multiple AI models through NanoGPT's unified API", "anthropic/claude-sonnet-4.6",
      {"anthropic/claude-sonnet-4.6"}, "https://docs.nano-gpt.com",
      {zelvo_providers::config_key_new("NANOGPT_API_KEY", true, true, std::nullopt, true)});
}

}  // namespace zelvo::providers
