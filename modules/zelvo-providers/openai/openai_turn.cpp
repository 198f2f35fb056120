#include "zelvo-providers/openai/openai_provider.hpp"

namespace zelvo_providers {

ProviderResult<zelvo_provider_types::MessageStreamPtr> OpenAiProvider::stream(
    const ModelConfig&, std::string_view, std::span<const zelvo_provider_types::Message>,
    std::span<const zelvo_provider_types::mcp::Tool>) const {
  co_return std::unexpected(
      zelvo_provider_types::ProviderError::not_implemented("the OpenAI streaming turn is not available in this build"));
}

}  // namespace zelvo_providers
