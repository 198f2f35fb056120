#pragma once

// The built-in Anthropic kind: the provider component's metadata with the setup screen's data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata anthropic_metadata();

}  // namespace zelvo::providers
