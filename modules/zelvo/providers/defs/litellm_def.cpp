/*
 * Builds the record of the LiteLLM proxy kind. Its model list is empty and only a default model is
 * named; six config keys describe how to reach the proxy, and the setup record labels two of them.
 */
#include "zelvo/providers/defs/litellm_def.hpp"

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata litellm_metadata() {
  using zelvo_providers::config_key_new;
  // Timeout and streaming are given as text, "600" and "true", like the other values in this list.
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "litellm", "LiteLLM", "LiteLLM proxy supporting multiple models with automatic prompt caching", "gpt-4o-mini",
      {}, "https://docs.litellm.ai/docs/",
      {config_key_new("LITELLM_API_KEY", true, true, std::nullopt, true),
       config_key_new("LITELLM_HOST", true, false, "http://localhost:4000", true),
       config_key_new("LITELLM_BASE_PATH", true, false, "v1/chat/completions", false),
       config_key_new("LITELLM_CUSTOM_HEADERS", false, true, std::nullopt, false),
       config_key_new("LITELLM_TIMEOUT", false, false, "600", false),
       config_key_new("LITELLM_SUPPORTS_STREAMING", false, false, "true", false)});
  auto setup = model_setup(ProviderSetupMethod::ConfigFields, ProviderSetupGroup::Additional);
  // The address here is only the setup field's example and differs from the local one that the
  // LITELLM_HOST key carries.
  setup = zelvo_providers::with_field_override(std::move(setup), "LITELLM_HOST", "Host URL",
                                               "https://litellm-proxy.example.com");
  setup = zelvo_providers::with_field_override(std::move(setup), "LITELLM_API_KEY", "API Key", "Paste your API key");
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
