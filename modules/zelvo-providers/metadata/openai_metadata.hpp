#pragma once

// The OpenAI kind as the HTTP provider component knows it: names, known models and keys,
// without the setup screen's data (the agent core adds that).

#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The public API host (no path); the default of OPENAI_HOST.
inline constexpr std::string_view kOpenAiDefaultHost = "https://api.openai.com";
inline constexpr std::string_view kOpenAiDefaultBasePath = "v1/chat/completions";

ProviderMetadata openai_base_metadata();

}  // namespace zelvo_providers
