#pragma once

// The built-in Meta Muse Code kind (device-code sign-in).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata muse_code_metadata();

}  // namespace zelvo::providers
