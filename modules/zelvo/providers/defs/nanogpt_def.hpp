#pragma once

// The built-in NanoGPT kind (id nano-gpt).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata nanogpt_metadata();

}  // namespace zelvo::providers
