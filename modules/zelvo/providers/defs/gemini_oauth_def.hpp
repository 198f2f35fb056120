#pragma once

// The built-in Gemini sign-in kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gemini_oauth_metadata();

}  // namespace zelvo::providers
