#pragma once

// Reopening a stored session on a connection: its conversation sent to the client again, its
// working directory, the client's MCP servers and its provider brought up to date, its agent
// restored, interrupted tool work resumed.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

class AcpServer;

// What the client receives, in order: the replayed history; when a resumed run starts, its
// announcement and the confirmations asked again (the run's own updates come from its task, at
// any time); then the answer. Errors: -32002 "Session not found: <id>" for a session the store
// cannot give; -32602 for a working directory that is not absolute or not a directory; -32602
// "recipe: ..." for a stored recipe that cannot be rendered; the refresh's, the restore's and the
// options' own errors; the provider's as to_acp_provider_error
// gives them; -32603 "Failed to reload session: <cause>"; the resumed run's. What was sent or
// stored before a failure stays.
boost::asio::awaitable<AcpResult<zelvo_acp::LoadSessionResponse>> load_session(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, zelvo_acp::LoadSessionRequest request);

// A stored recipe that still holds template markers is rendered with the values the user gave
// for it (a scheduled session's recipe is rendered by its run instead) and stored rendered; the
// record is replaced by the stored one. -32602 "recipe: ..." when it cannot be rendered.
boost::asio::awaitable<AcpResult<void>> load_session_recipe(std::shared_ptr<AcpServer> server,
                                                            session::Session& session);

// A failure to get a session's provider as the client is told it: -32000 "Authentication
// required" (no data) when the user must sign in; otherwise -32603 with "<context>: <failure>".
ErrorObject to_acp_provider_error(const agents::AgentError& error, std::string_view context);

}  // namespace zelvo::acp
