#pragma once

// The built-in Google Gemini (API key) kind: the provider component's metadata with setup data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata google_metadata();

}  // namespace zelvo::providers
