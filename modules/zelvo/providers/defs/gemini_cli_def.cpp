/*
 * Builds the record of the Gemini command-line kind, with three model names and one config key,
 * and marks it as deprecated.
 */
#include "zelvo/providers/defs/gemini_cli_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gemini_cli_metadata() {
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "gemini-cli", "Gemini CLI",
      "[Deprecated: use the Google or Vertex AI provider instead] Execute Gemini models via gemini CLI tool. "
      "Requires gemini CLI installed.",
      "gemini-2.5-pro", {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"},
      "https://ai.google.dev/gemini-api/docs",
      {zelvo_providers::config_key_new("GEMINI_CLI_COMMAND", true, false, "gemini", true)});
  // This id is separate from the advice in the description, so editing one does not change the
  // other.
  return zelvo_providers::with_deprecation(std::move(m), "gemini_oauth");
}

}  // namespace zelvo::providers
