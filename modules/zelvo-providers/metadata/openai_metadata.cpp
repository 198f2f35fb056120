/*
 * Builds the OpenAI metadata record: the keys first, then the record with models from
 * canonical_known_models, then the steps for getting a key.
 */
#include "zelvo-providers/metadata/openai_metadata.hpp"

#include <string>

namespace zelvo_providers {

ProviderMetadata openai_base_metadata() {
  // Two defaults here are repeated by openai_provider_create: the host constant and the 600 second
  // timeout, so a change to the timeout must be made in both. OPENAI_BASE_PATH has no default,
  // because the fallback path depends on how the host was given.
  std::vector<ProviderConfigKey> keys{
      config_key_new("OPENAI_API_KEY", false, true, std::nullopt, true),
      config_key_new("OPENAI_BASE_URL", false, false, std::nullopt, false),
      config_key_new("OPENAI_HOST", true, false, std::string(kOpenAiDefaultHost), false),
      config_key_new("OPENAI_BASE_PATH", false, false, std::nullopt, false),
      config_key_new("OPENAI_ORGANIZATION", false, false, std::nullopt, false),
      config_key_new("OPENAI_PROJECT", false, false, std::nullopt, false),
      config_key_new("OPENAI_CUSTOM_HEADERS", false, true, std::nullopt, false),
      config_key_new("OPENAI_TIMEOUT", false, false, "600", false),
  };
  auto m = provider_metadata_new("openai", "OpenAI", "OpenAI models, including OpenAI compatible ones", "gpt-6.1-sol",
                                 canonical_known_models("openai"), "https://platform.openai.com/docs/models",
                                 std::move(keys));
  return with_setup_steps(std::move(m), {"Go to https://platform.openai.com and sign up or log in",
                                         "Navigate to API Keys in the left sidebar", "Click 'Create new secret key'",
                                         "Copy the key and paste it above"});
}

}  // namespace zelvo_providers
