/*
 * Adds setup data to the two Databricks records of the provider component. Both kinds use the same
 * setup method and share with_databricks_fields, but they differ in group, and the second also
 * gets a documentation link and an alias.
 */
#include "zelvo/providers/defs/databricks_def.hpp"

#include "zelvo-providers/metadata/databricks_metadata.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

namespace {

// Whatever is changed here reaches both kinds. The setup is taken by value and handed back, so
// callers move theirs in and use only the result.
ProviderSetupMetadata with_databricks_fields(ProviderSetupMetadata setup) {
  setup.setup_capabilities.auth = true;
  setup = zelvo_providers::with_field_override(std::move(setup), "DATABRICKS_HOST", "Host URL",
                                               "https://your-workspace.cloud.databricks.com");
  return zelvo_providers::with_field_override(std::move(setup), "DATABRICKS_TOKEN", "Access Token",
                                              "Paste your access token");
}

}  // namespace

zelvo_providers::ProviderMetadata databricks_metadata() {
  auto setup = model_setup(ProviderSetupMethod::HostWithOauthFallback, ProviderSetupGroup::Default);
  return zelvo_providers::with_setup(zelvo_providers::databricks_base_metadata(),
                                     with_databricks_fields(std::move(setup)));
}

zelvo_providers::ProviderMetadata databricks_v2_metadata() {
  auto base = zelvo_providers::databricks_v2_base_metadata();
  auto setup = model_setup(ProviderSetupMethod::HostWithOauthFallback, ProviderSetupGroup::Additional);
  // The link comes out of base, so base must still be whole here; it is moved away only in the
  // return.
  setup = zelvo_providers::with_docs_url(std::move(setup), base.model_doc_link);
  setup = zelvo_providers::with_aliases(std::move(setup), {"databricks_ai_gateway"});
  return zelvo_providers::with_setup(std::move(base), with_databricks_fields(std::move(setup)));
}

}  // namespace zelvo::providers
