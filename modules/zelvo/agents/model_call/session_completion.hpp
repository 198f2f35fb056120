#pragma once

// A one-off model completion made on a session's behalf (summaries and other housekeeping
// calls): thinking off, prompt caching disabled, run inside the session's id scope so that the
// provider's requests carry the session header.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"

namespace zelvo::agents {

// Borrows its arguments until the returned awaitable completes. The provider's failure comes
// back unchanged.
zelvo_provider_types::ProviderResult<zelvo_provider_types::ProviderReply> complete_with_session_model(
    const zelvo_provider_types::Provider& provider, std::string_view session_id,
    const zelvo_provider_types::ModelConfig& model, std::string_view system_prompt,
    std::span<const zelvo_provider_types::Message> messages,
    std::span<const zelvo_provider_types::mcp::Tool> tools);

}  // namespace zelvo::agents
