#pragma once

// The hosted Ollama service: not a registered kind, only the metadata template of data-declared definitions that name it.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata ollama_cloud_metadata();

}  // namespace zelvo::providers
