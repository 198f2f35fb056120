#pragma once

// The two built-in Databricks kinds: the provider component's metadata with setup data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata databricks_metadata();
zelvo_providers::ProviderMetadata databricks_v2_metadata();

}  // namespace zelvo::providers
