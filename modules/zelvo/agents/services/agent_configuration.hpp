#pragma once

// Choosing the provider and model a protocol session runs with when the front end restores it or
// moves it to another directory: the session's own provider and settings (refreshed from the
// configuration), the provider's default model in place of the "current" placeholder, and the
// program's configured provider when the session's one is gone from the registry.

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::session {
struct Session;
}

namespace zelvo::agents {

class AgentServices;

// The model name that stands for "the provider's default model".
inline constexpr std::string_view kCurrentModelPlaceholder = "current";

// Makes sure the session's provider exists and stores the provider and settings in the session
// record. True when the session was moved to the configured fallback provider (with the
// configured model), false when it kept its own. On failure the stored record is unchanged.
// Borrows its arguments until the returned awaitable completes.
boost::asio::awaitable<ServiceResult<bool>> configure_agent(ProviderManager& providers,
                                                            const session::Session& session);
boost::asio::awaitable<ServiceResult<bool>> configure_agent(AgentServices& services, const session::Session& session);

}  // namespace zelvo::agents
