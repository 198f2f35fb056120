#pragma once

// The built-in Azure AI Foundry kind (no setup data: the provider component's metadata as it is).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata azure_foundry_metadata();

}  // namespace zelvo::providers
