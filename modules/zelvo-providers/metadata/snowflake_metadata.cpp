/*
 * Builds the Snowflake metadata record from a fixed list of Claude model names.
 */
#include "zelvo-providers/metadata/snowflake_metadata.hpp"

namespace zelvo_providers {

ProviderMetadata snowflake_base_metadata() {
  // Neither key has a default: both the host and the token have to be supplied by the user's
  // configuration.
  std::vector<ProviderConfigKey> keys{
      config_key_new("SNOWFLAKE_HOST", true, false, std::nullopt, true),
      config_key_new("SNOWFLAKE_TOKEN", true, true, std::nullopt, true),
  };
  return provider_metadata_from_model_names(
      "snowflake", "Snowflake", "Access the latest models using Snowflake Cortex services.", "claude-sonnet-4-5",
      {"claude-sonnet-4-5", "claude-haiku-4-5", "claude-4-sonnet", "claude-4-opus", "claude-3-7-sonnet",
       "claude-3-5-sonnet"},
      "https://docs.snowflake.com/en/user-guide/snowflake-cortex/llm-functions#choosing-a-model", std::move(keys));
}

}  // namespace zelvo_providers
