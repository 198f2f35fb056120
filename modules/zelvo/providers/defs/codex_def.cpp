/*
 * Builds the record of the Codex command-line kind, with four model names and two config keys, and
 * marks it as deprecated.
 */
#include "zelvo/providers/defs/codex_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata codex_metadata() {
  using zelvo_providers::config_key_new;
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "codex", "OpenAI Codex CLI",
      "[Deprecated: use chatgpt_codex or codex-acp instead] Execute OpenAI models via Codex CLI tool. Requires codex "
      "CLI installed.",
      "gpt-5.2-codex", {"gpt-5.2-codex", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1-codex-mini"},
      "https://developers.openai.com/codex/cli",
      {config_key_new("CODEX_COMMAND", true, false, "codex", true),
       config_key_new("CODEX_SKIP_GIT_CHECK", false, false, "false", true)});
  // Only one replacement id is passed, so chatgpt_codex, the other choice, is mentioned in the
  // description text alone.
  return zelvo_providers::with_deprecation(std::move(m), "codex-acp");
}

}  // namespace zelvo::providers
