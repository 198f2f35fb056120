#pragma once

// The two Databricks kinds as the HTTP provider component knows them, without setup data. Both
// read the same keys.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

ProviderMetadata databricks_base_metadata();
ProviderMetadata databricks_v2_base_metadata();

}  // namespace zelvo_providers
