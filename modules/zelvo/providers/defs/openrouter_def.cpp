/*
 * Combines the provider component's OpenRouter metadata with a single-API-key setup, a docs link
 * and written steps for getting a key.
 */
#include "zelvo/providers/defs/openrouter_def.hpp"

#include "zelvo-providers/metadata/openrouter_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata openrouter_metadata() {
  auto setup = model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Default);
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://openrouter.ai/keys");
  auto m = zelvo_providers::with_setup(zelvo_providers::openrouter_base_metadata(), std::move(setup));
  // The steps go on last because this call takes the whole metadata, with its setup already
  // attached, rather than the setup alone.
  return zelvo_providers::with_setup_steps(std::move(m), {"Go to https://openrouter.ai/settings/keys",
                                                          "Click 'Create' or use an existing API key",
                                                          "Copy the key and paste it above"});
}

}  // namespace zelvo::providers
