#pragma once

// The Google Gemini (API key) kind as the HTTP provider component knows it, without setup data.

#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The Gemini API public host (no path); the default of GOOGLE_HOST.
inline constexpr std::string_view kGoogleDefaultHost = "https://generativelanguage.googleapis.com";

ProviderMetadata google_base_metadata();

}  // namespace zelvo_providers
