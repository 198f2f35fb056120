#pragma once

// The Anthropic kind as the HTTP provider component knows it, without setup data. It is also
// the template of data-declared providers of the anthropic engine.

#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The public API host (no path); the default of ANTHROPIC_HOST.
inline constexpr std::string_view kAnthropicDefaultHost = "https://api.anthropic.com";

ProviderMetadata anthropic_base_metadata();

}  // namespace zelvo_providers
