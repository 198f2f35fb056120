/*
 * Builds the Gemini metadata record, with models from canonical_known_models under the name
 * "google", and then attaches the steps for getting a key.
 */
#include "zelvo-providers/metadata/google_metadata.hpp"

#include <string>

namespace zelvo_providers {

ProviderMetadata google_base_metadata() {
  // The host constant is a string_view, so it is copied into an owned string for the key. The API
  // key has no default.
  std::vector<ProviderConfigKey> keys{
      config_key_new("GOOGLE_API_KEY", true, true, std::nullopt, true),
      config_key_new("GOOGLE_HOST", false, false, std::string(kGoogleDefaultHost), false),
  };
  auto m = provider_metadata_new("google", "Google Gemini (API Key)", "Gemini models from Google AI", "gemini-2.5-pro",
                                 canonical_known_models("google"), "https://ai.google.dev/gemini-api/docs/models",
                                 std::move(keys));
  return with_setup_steps(std::move(m), {"Go to https://aistudio.google.com and sign in with your Google account",
                                         "Click 'Get API key' on the left sidebar",
                                         "Create a new API key or select an existing one",
                                         "Copy the key and paste it above"});
}

}  // namespace zelvo_providers
