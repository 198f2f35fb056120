/*
 * Joins a single-API-key setup in the default group, with the link to the key page, to the base
 * metadata that the declarative Anthropic profile uses as its template.
 */
#include "zelvo/providers/defs/anthropic_def.hpp"

#include "zelvo-providers/metadata/anthropic_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata anthropic_metadata() {
  auto setup = model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Default);
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://console.anthropic.com/settings/keys");
  return zelvo_providers::with_setup(zelvo_providers::anthropic_base_metadata(), std::move(setup));
}

}  // namespace zelvo::providers
