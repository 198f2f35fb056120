#pragma once

// The built-in Amazon Bedrock kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata aws_provider_metadata();

}  // namespace zelvo::providers
