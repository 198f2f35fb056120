#pragma once

// The built-in Kimi Code kind (device-code sign-in).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata kimi_code_metadata();

}  // namespace zelvo::providers
