/*
 * Returns the provider component's Azure AI Foundry record by value, with nothing added on the
 * way.
 */
#include "zelvo/providers/defs/azure_foundry_def.hpp"

#include "zelvo-providers/metadata/azure_foundry_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata azure_foundry_metadata() { return zelvo_providers::azure_foundry_base_metadata(); }

}  // namespace zelvo::providers
