/*
 * Builds the record of the Claude Code command-line kind and marks it as replaced by claude-acp,
 * with no setup record.
 */
#include "zelvo/providers/defs/claude_code_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata claude_code_metadata() {
  // The name list is empty, so the default model is the only one named.
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "claude-code", "Claude Code CLI",
      "[Deprecated: use claude-acp instead] Requires claude CLI installed, no MCPs. Use claude-acp for ACP support "
      "with extensions.",
      "default", {}, "https://docs.anthropic.com/en/docs/claude-code/setup",
      {zelvo_providers::config_key_new("CLAUDE_CODE_COMMAND", true, false, "claude", true)});
  return zelvo_providers::with_deprecation(std::move(m), "claude-acp");
}

}  // namespace zelvo::providers
