#pragma once

// The Azure AI Foundry kind as the HTTP provider component knows it. It has no setup data, so
// this is also the agent core's metadata of the kind.

#include <string>
#include <vector>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The models every resource endpoint is taken to offer, in the kind's order.
const std::vector<std::string>& azure_foundry_known_model_names();

ProviderMetadata azure_foundry_base_metadata();

}  // namespace zelvo_providers
