/*
 * Describes the Gemini sign-in kind with seven model names and a single OAuth config key, and
 * returns the record without attaching setup data.
 */
#include "zelvo/providers/defs/gemini_oauth_def.hpp"

namespace zelvo::providers {

// The default model is given by name, not by position: gemini-3-flash-preview stands second in the
// list, so reordering the list does not change it.
zelvo_providers::ProviderMetadata gemini_oauth_metadata() {
  // The description says deprecated; the record is not (no other kind replaces it).
  return zelvo_providers::provider_metadata_from_model_names(
      "gemini_oauth", "Gemini",
      "[Deprecated: use the Google provider with a Gemini API key or Vertex AI instead] Sign in with your Google "
      "account to use Gemini models \u2014 no API key needed",
      "gemini-3-flash-preview",
      {"gemini-3-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite",
       "gemini-2.0-flash", "gemini-2.0-flash-lite"},
      "https://ai.google.dev/gemini-api/docs/models",
      {zelvo_providers::config_key_oauth("GEMINI_OAUTH_TOKEN", true, true, std::nullopt, false)});
}

}  // namespace zelvo::providers
