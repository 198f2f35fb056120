#pragma once

// The built-in OpenRouter kind: the provider component's metadata with setup data and steps.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata openrouter_metadata();

}  // namespace zelvo::providers
