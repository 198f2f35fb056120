/*
 * Builds the Anthropic metadata record, taking its model list from canonical_known_models under
 * the same name, "anthropic", and attaching the steps for getting a key last.
 */
#include "zelvo-providers/metadata/anthropic_metadata.hpp"

#include <string>

namespace zelvo_providers {

ProviderMetadata anthropic_base_metadata() {
  std::vector<ProviderConfigKey> keys{
      config_key_new("ANTHROPIC_API_KEY", true, true, std::nullopt, true),
      config_key_new("ANTHROPIC_HOST", true, false, std::string(kAnthropicDefaultHost), false),
  };
  auto m = provider_metadata_new("anthropic", "Anthropic", "Claude and other models from Anthropic",
                                 "claude-sonnet-4-5", canonical_known_models("anthropic"),
                                 "https://docs.anthropic.com/en/docs/about-claude/models/overview", std::move(keys));
  // The record is moved through with_setup_steps and comes back as the result, so m must not be
  // read after this.
  return with_setup_steps(std::move(m), {"Go to https://platform.claude.com/settings/keys", "Click 'Create Key'",
                                         "Copy the key and paste it above"});
}

}  // namespace zelvo_providers
