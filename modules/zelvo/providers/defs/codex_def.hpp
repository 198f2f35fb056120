#pragma once

// The built-in Codex command-line kind (deprecated for codex-acp).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata codex_metadata();

}  // namespace zelvo::providers
