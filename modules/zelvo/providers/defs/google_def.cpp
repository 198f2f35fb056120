/*
 * Joins the provider component's Google record to a setup record for a single API key.
 */
#include "zelvo/providers/defs/google_def.hpp"

#include "zelvo-providers/metadata/google_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata google_metadata() {
  auto setup = model_setup(ProviderSetupMethod::SingleApiKey, ProviderSetupGroup::Default);
  // This points to the page for API keys, not to the model documentation.
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://aistudio.google.com/app/apikey");
  return zelvo_providers::with_setup(zelvo_providers::google_base_metadata(), std::move(setup));
}

}  // namespace zelvo::providers
