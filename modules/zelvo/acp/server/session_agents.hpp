#pragma once

// A session's agent state on one connection. The state itself (extension manager, provider,
// pending confirmations) lives in the shared session runtime; a connection attaches a session the
// runtime already holds for it, or restores it from its stored record (provider and extensions
// rebuilt), before any session-scoped request touches it.
//
// Lock order, outermost first: the connection's `sessions_mutex` (only ever held for one look-up,
// insert or removal, never across another wait), a session's lock in the runtime
// (`SessionRuntime::lock_session`, held while a session is attached, a run is started or a closed
// session is cleaned up; never two at once), then the plain mutexes of the runtime, the active
// runs and the extension manager's client table, each taken inside one synchronous call. A
// session's turn slot is only ever tried, never waited for.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/extension_manager/client_profile.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

class AcpServer;

// How a session's MCP connections present themselves for this connection's client, and where the
// session's generated names go.
struct SessionClientContext {
  agents::ClientProfile profile;
  // The connection's session-name channel; none when session naming is off.
  std::optional<agents::SessionEventSender> session_name_sender;
};

// The context of a session attached by `server`'s connection: the client's declared name (else
// "zelvo-cli" for the command-line client, "zelvo-desktop" otherwise), its initialize record and
// whether it shows MCP apps. Starts the connection's session-name forwarder on first use when
// naming is enabled.
SessionClientContext session_client_context(AcpServer& server, const zelvo_jsonrpc::ConnectionContext& client);

// Records the connection as an owner of the session's runtime entry with its client context, makes
// the session the most recently used one and releases the idle sessions beyond the capacity.
boost::asio::awaitable<void> attach_session_agent(std::shared_ptr<AcpServer> server,
                                                  zelvo_jsonrpc::ConnectionContext client, std::string session_id);

// Attaches the stored session, rebuilds its provider (best effort, except that a provider that
// needs the user to sign in fails the restore with "Authentication required"), starts its stored
// extensions and answers one load result per extension, in their stored order.
boost::asio::awaitable<AcpResult<std::vector<agents::ExtensionLoadResult>>> restore_session_agent(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, session::Session session);

// True when the error or one of its causes is an ACP peer's authentication-required error (a
// failure that adds context keeps the kind of its cause).
bool is_auth_required_error(const agents::AgentError& error);

// restore_session_agent, then the forwarding of the provider's own setting changes.
boost::asio::awaitable<AcpResult<std::vector<agents::ExtensionLoadResult>>> restore_loaded_session_agent(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, session::Session session);

// The session's stored record with its conversation; -32603 "Failed to reload session: <cause>".
boost::asio::awaitable<AcpResult<session::Session>> reload_session(std::shared_ptr<AcpServer> server,
                                                                   std::string session_id);

// Whether this connection closed the session (and has not loaded it again).
boost::asio::awaitable<bool> is_session_closed(AcpServer& server, std::string session_id);

// The connection's client for a request about the session: the not-found error for a session this
// connection closed, or before the connection's first message.
boost::asio::awaitable<AcpResult<zelvo_jsonrpc::ConnectionContext>> session_client(AcpServer& server,
                                                                                   std::string session_id);

// Makes sure the session's agent state is in the runtime and attached to this connection: the
// not-found error for a session this connection closed, before its first message, or one the
// store cannot give; otherwise the restore's own failure.
boost::asio::awaitable<AcpResult<void>> get_session_agent(std::shared_ptr<AcpServer> server, std::string session_id);

}  // namespace zelvo::acp
