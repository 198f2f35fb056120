#pragma once

// The OpenRouter kind as the HTTP provider component knows it, without setup data or steps.

#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The site (no path); the default of OPENROUTER_HOST.
inline constexpr std::string_view kOpenRouterDefaultHost = "https://openrouter.ai";

ProviderMetadata openrouter_base_metadata();

}  // namespace zelvo_providers
