#pragma once

// A provider that keeps a session of its own on its side (an outside agent serving as the model
// provider) is asked to reattach to the one the conversation last used when a stored session is
// set up again.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

// Only the newest message with an inference record decides: when it names this provider and a
// provider session, the provider loads that session. A failure is logged as a warning and never
// reaches the caller.
boost::asio::awaitable<void> resume_provider_session(std::shared_ptr<zelvo_provider_types::Provider> provider,
                                                     const std::optional<session::Conversation>& conversation);

}  // namespace zelvo::acp
