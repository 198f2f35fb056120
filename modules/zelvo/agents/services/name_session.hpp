#pragma once

// The background task that gives a young session a short title: its recipe's title, or one the
// session's model makes from the first user messages. Started at every turn start; the turn
// never waits for it and never sees its outcome.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/services/session_runtime.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

// Names the session unless the user named it or it is a scheduled one, stores the name as a
// generated one and tells `event_sender` (a failed send is logged). Every failure ends up as one
// warning in the log. `config` must outlive the task.
boost::asio::awaitable<void> name_session(std::string session_id, std::shared_ptr<session::SessionStore> store,
                                          std::shared_ptr<zelvo_provider_types::Provider> provider,
                                          std::optional<SessionEventSender> event_sender,
                                          const config::Config& config);

}  // namespace zelvo::agents
