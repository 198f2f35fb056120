#pragma once

// The built-in Hugging Face kind; also the metadata template of data-declared openai-engine definitions named (or catalogued as) huggingface.

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata huggingface_metadata();

}  // namespace zelvo::providers
