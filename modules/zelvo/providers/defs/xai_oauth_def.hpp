#pragma once

// The built-in xAI SuperGrok subscription kind (browser sign-in, device code on headless machines).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata xai_oauth_metadata();

}  // namespace zelvo::providers
