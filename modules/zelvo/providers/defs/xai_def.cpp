/*
 * Builds the metadata of the xAI kind that signs in with an API key, then attaches a single-key
 * setup in the additional group.
 */
#include "zelvo/providers/defs/xai_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"
#include "zelvo/providers/defs/xai_hosts.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata xai_metadata() {
  // Known models are looked up under "xai". The host constant is a string_view, so it is copied
  // into a std::string for the key's default.
  auto m = zelvo_providers::provider_metadata_new(
      "xai", "xAI", "Grok models from xAI, including reasoning and multimodal capabilities", "grok-4.5",
      zelvo_providers::canonical_known_models("xai"), "https://docs.x.ai/docs/overview",
      {zelvo_providers::config_key_new("XAI_API_KEY", true, true, std::nullopt, true),
       zelvo_providers::config_key_new("XAI_HOST", false, false, std::string(kXaiDefaultHost), false)});
  return zelvo_providers::with_setup(std::move(m),
                                     model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Additional));
}

}  // namespace zelvo::providers
