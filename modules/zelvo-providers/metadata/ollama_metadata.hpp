#pragma once

// The Ollama kind as the HTTP provider component knows it, without setup data.

#include <string_view>

#include "zelvo-providers/provider_metadata.hpp"

namespace zelvo_providers {

// The default of OLLAMA_HOST: the loopback host name, no scheme and no port.
inline constexpr std::string_view kOllamaDefaultHost = "localhost";
// The server's default address, scheme and port included.
inline constexpr std::string_view kOllamaDefaultUrl = "http://localhost:11434";

ProviderMetadata ollama_base_metadata();

}  // namespace zelvo_providers
