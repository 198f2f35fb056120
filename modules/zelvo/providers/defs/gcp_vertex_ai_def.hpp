#pragma once

// The built-in Google Vertex AI kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata gcp_vertex_ai_metadata();

}  // namespace zelvo::providers
