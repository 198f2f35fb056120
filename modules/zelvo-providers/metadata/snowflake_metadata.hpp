#pragma once

// The Snowflake kind as the HTTP provider component knows it, without setup data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

ProviderMetadata snowflake_base_metadata();

}  // namespace zelvo_providers
