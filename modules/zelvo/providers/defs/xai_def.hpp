#pragma once

// The built-in xAI (API key) kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata xai_metadata();

}  // namespace zelvo::providers
