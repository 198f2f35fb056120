#pragma once

// A front end's connection taking up a session, and messages handed to a session's running turn
// from outside it. A session served by several connections keeps one attachment per connection;
// the last connection to attach is the one told about the session (its generated name).

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/services/session_runtime.hpp"

namespace zelvo::agents {

class AgentServices;

// What a connection installs for a session it serves.
struct SessionAgentEntry {
  // The connection's abilities, for the session's extensions.
  ClientProfile client = ClientProfile::make(true);
  // Where the connection takes notifications about the session; dropped when the services were
  // built with session naming off, since naming is all it carries.
  std::optional<SessionEventSender> event_sender;
};

// Under the session's lock: records the connection's profile for the session's extensions
// (replacing an earlier one), attaches the entry under `connection` as the session's newest
// (replacing that connection's earlier entry) and makes the session the most recently used.
// The idle sessions that pushed beyond the runtime's capacity are released after the lock is
// given back. Never fails.
boost::asio::awaitable<void> prepare_session_agent(AgentServices& services, ClientId connection,
                                                   SessionAgentEntry entry, std::string session_id);

// Decides under the session's lock, before anything is recorded, whether the connection may take
// the session up (a run registered for it, for example); a refusal is handed back.
using SessionAdmission = std::function<std::expected<void, ActiveRunError>()>;

// The same, admitted first: a refusal leaves the session's attachments as they were.
boost::asio::awaitable<std::expected<void, ActiveRunError>> prepare_session_agent(AgentServices& services,
                                                                                 ClientId connection,
                                                                                 SessionAgentEntry entry,
                                                                                 std::string session_id,
                                                                                 SessionAdmission admit);

// Queues `message` for the session's running turn, which takes it up at its next steering step
// (first in, first out). Never fails.
boost::asio::awaitable<void> with_session_runtime(AgentServices& services, std::string session_id,
                                                  zelvo_provider_types::Message message);

}  // namespace zelvo::agents
