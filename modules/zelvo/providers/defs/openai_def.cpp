/*
 * Builds the OpenAI kind's metadata by layering setup-screen data over the provider component's
 * base metadata. The setup is finished first, docs link and key field included, and only then
 * moved into the result.
 */
#include "zelvo/providers/defs/openai_def.hpp"

#include "zelvo-providers/metadata/openai_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata openai_metadata() {
  auto setup = model_setup(ProviderSetupMethod::ConfigFields, ProviderSetupGroup::Default);
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://platform.openai.com/api-keys");
  setup = zelvo_providers::with_field_override(std::move(setup), "OPENAI_API_KEY", "API Key", "Paste your API key");
  return zelvo_providers::with_setup(zelvo_providers::openai_base_metadata(), std::move(setup));
}

}  // namespace zelvo::providers
