#pragma once

// The built-in Gondola kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gondola_metadata();

}  // namespace zelvo::providers
