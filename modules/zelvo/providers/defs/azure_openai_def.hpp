#pragma once

// The built-in Azure OpenAI kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata azure_openai_metadata();

}  // namespace zelvo::providers
