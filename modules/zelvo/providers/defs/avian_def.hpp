#pragma once

// The built-in Avian kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata avian_metadata();

}  // namespace zelvo::providers
