#pragma once

// The built-in LiteLLM proxy kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata litellm_metadata();

}  // namespace zelvo::providers
