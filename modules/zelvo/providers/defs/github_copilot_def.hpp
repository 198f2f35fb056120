#pragma once

// The built-in GitHub Copilot kind (device-code sign-in).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata github_copilot_metadata();

}  // namespace zelvo::providers
