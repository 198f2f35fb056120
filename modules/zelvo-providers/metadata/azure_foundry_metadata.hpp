#pragma once

// The Azure AI Foundry kind as the HTTP provider component knows it. It has no setup data, so
// this is also the agent core's metadata of the kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

ProviderMetadata azure_foundry_base_metadata();

}  // namespace zelvo_providers
