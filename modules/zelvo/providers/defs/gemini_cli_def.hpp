#pragma once

// The built-in Gemini command-line kind (deprecated).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gemini_cli_metadata();

}  // namespace zelvo::providers
