#pragma once

// The JSON-RPC error a client gets for a failure of the agent services behind a session request.

#include <string_view>

#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/agent_error.hpp"

namespace zelvo::acp {

// Which error a failure becomes when it is not a sign-in failure.
enum class SessionErrorKind { InvalidParams, Internal };

// -32000 "Authentication required" (no data) when the provider needs the user to sign in;
// otherwise `kind` with the data "<context>: <the failure's text>".
ErrorObject map_session_error(const agents::AgentError& error, std::string_view context, SessionErrorKind kind);

}  // namespace zelvo::acp
