#pragma once

// The built-in Ollama kind: the provider component's metadata with the setup screen's data.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata ollama_metadata();

}  // namespace zelvo::providers
