#pragma once

// The built-in Snowflake kind: the provider component's metadata with the setup screen's data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata snowflake_metadata();

}  // namespace zelvo::providers
