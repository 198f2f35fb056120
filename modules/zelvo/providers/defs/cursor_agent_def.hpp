#pragma once

// The built-in Cursor Agent command-line kind.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata cursor_agent_metadata();

}  // namespace zelvo::providers
