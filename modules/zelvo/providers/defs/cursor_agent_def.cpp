/*
 * Builds the Cursor Agent record, starting its setup from agent_setup rather than from the
 * model_setup helper.
 */
#include "zelvo/providers/defs/cursor_agent_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata cursor_agent_metadata() {
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "cursor-agent", "Cursor Agent", "Execute AI models via cursor-agent CLI tool", "auto",
      {"auto", "composer-2", "composer-2-fast", "composer-2.5", "composer-2.5-fast"},
      "https://docs.cursor.com/en/cli/overview",
      {zelvo_providers::config_key_new("CURSOR_AGENT_COMMAND", true, false, "cursor-agent", true)});
  auto setup = zelvo_providers::agent_setup("cursor-agent", {"cursor-agent", "cursor_agent", "cursor"});
  // The link is read from m, so this has to come before m is moved away in the return.
  setup = zelvo_providers::with_docs_url(std::move(setup), m.model_doc_link);
  // This replaces the whole capabilities value; members not named here fall back to their
  // defaults.
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
