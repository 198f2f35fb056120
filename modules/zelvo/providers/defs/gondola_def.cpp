/*
 * Builds the Gondola record: eleven model names, an API key and a host key that already carries an
 * address. Its setup record asks for a single API key and sits in the default group.
 */
#include "zelvo/providers/defs/gondola_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gondola_metadata() {
  using zelvo_providers::config_key_new;
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "gondola", "Gondola",
      "Pay-per-request inference via Venice AI, settled in USDC. Privacy-preserving with TEE model options.",
      "deepseek-v4-flash",
      {"claude-opus-5", "claude-sonnet-5", "deepseek-v3.2", "deepseek-v4-flash", "deepseek-v4-pro",
       "e2ee-deepseek-v4-flash", "e2ee-qwen3-6-35b-a3b", "kimi-k2-5", "kimi-k3", "llama-3.3-70b",
       "qwen3-235b-a22b-instruct-2507"},
      "https://gondola.ai/guides",
      {config_key_new("GONDOLA_API_KEY", true, true, std::nullopt, true),
       config_key_new("GONDOLA_HOST", false, false, "https://api.gondola.ai/v1", false)});
  auto setup = model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Default);
  // The documentation link is copied from the metadata instead of being written twice. It must be
  // read before the return moves m away.
  setup = zelvo_providers::with_docs_url(std::move(setup), m.model_doc_link);
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
