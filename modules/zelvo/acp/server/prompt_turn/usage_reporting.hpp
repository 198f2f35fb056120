#pragma once

// The usage a client is told of during and after a turn: how full the session's context is and
// what the session and all its sub-agent sessions have used and cost so far.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

class AcpServer;

// The context limit of the session's model as its provider resolves it. Internal errors:
// "Failed to resolve session provider: <cause>", "Session has no model",
// "Failed to resolve context limit: <cause>".
boost::asio::awaitable<AcpResult<std::uint64_t>> session_context_limit(agents::AgentServices& services,
                                                                       session::Session session);

// Reads the session (without its messages) and its usage totals, takes the context limit from
// `context_limit` or resolves it into it (a failure leaves it empty, so the next update tries
// again), and sends the usage update: the agent's own form first when the client declared custom
// notifications, then the protocol's session/update. A failed usage-tree query only leaves the
// totals out. Answers the record read; "Failed to load session: <cause>", the context limit's
// errors, or the first failed send.
boost::asio::awaitable<AcpResult<session::Session>> send_session_usage_update(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::optional<std::uint64_t>& context_limit);

// send_session_usage_update without the record.
boost::asio::awaitable<AcpResult<void>> send_usage_update(std::shared_ptr<AcpServer> server,
                                                          zelvo_jsonrpc::ConnectionContext connection,
                                                          std::string session_id,
                                                          std::optional<std::uint64_t>& context_limit);

}  // namespace zelvo::acp
