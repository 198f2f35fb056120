#pragma once

// The built-in Claude Code command-line kind (deprecated for claude-acp).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata claude_code_metadata();

}  // namespace zelvo::providers
