#pragma once

// The built-in Amazon SageMaker TGI kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata sagemaker_tgi_metadata();

}  // namespace zelvo::providers
