/*
 * Joins the provider component's Ollama record to a setup record made of config fields, in the
 * default group.
 */
#include "zelvo/providers/defs/ollama_def.hpp"

#include <string>

#include "zelvo-providers/metadata/ollama_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata ollama_metadata() {
  auto setup = model_setup(ProviderSetupMethod::ConfigFields, ProviderSetupGroup::Default);
  setup = zelvo_providers::with_docs_url(std::move(setup), "https://ollama.com");
  // The last argument takes the address from the provider component's constant, so it is not
  // repeated here; the text before it is a hint showing two accepted forms.
  setup = zelvo_providers::with_field_override(std::move(setup), "OLLAMA_HOST", "Host",
                                               "localhost or http://localhost:11434",
                                               std::string(zelvo_providers::kOllamaDefaultUrl));
  return zelvo_providers::with_setup(zelvo_providers::ollama_base_metadata(), std::move(setup));
}

}  // namespace zelvo::providers
