#pragma once

// The built-in Tetrate Agent Router Service kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata tetrate_metadata();

}  // namespace zelvo::providers
