/*
 * Adds setup-screen data to the provider component's Snowflake metadata, giving the host and token
 * fields their labels and placeholder texts.
 */
#include "zelvo/providers/defs/snowflake_def.hpp"

#include "zelvo-providers/metadata/snowflake_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata snowflake_metadata() {
  auto setup = model_setup(ProviderSetupMethod::ConfigFields, ProviderSetupGroup::Additional);
  // The setup is moved in and comes back as the result, so each call must be assigned back before
  // the next one.
  setup = zelvo_providers::with_field_override(std::move(setup), "SNOWFLAKE_HOST", "Host URL",
                                               "https://your-account.snowflakecomputing.com");
  setup = zelvo_providers::with_field_override(std::move(setup), "SNOWFLAKE_TOKEN", "Access Token",
                                               "Paste your access token");
  return zelvo_providers::with_setup(zelvo_providers::snowflake_base_metadata(), std::move(setup));
}

}  // namespace zelvo::providers
