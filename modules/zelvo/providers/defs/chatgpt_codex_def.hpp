#pragma once

// The built-in ChatGPT Codex kind (subscription sign-in).

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata chatgpt_codex_metadata();

}  // namespace zelvo::providers
