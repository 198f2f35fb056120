#pragma once

// The question a tool call waits on, put to the client as session/request_permission: the
// request is handed to the connection and the call returns; the client's choice is handed to the
// waiting tool call when it arrives, on a task of the connection.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

// Sends the question for `confirmation` and registers its answer handler. Fails only when the
// connection no longer takes requests.
boost::asio::awaitable<AcpResult<void>> request_tool_permission(std::shared_ptr<agents::AgentServices> services,
                                                                zelvo_jsonrpc::ConnectionContext connection,
                                                                std::string session_id,
                                                                zelvo_provider_types::ToolConfirmationData confirmation,
                                                                TurnContext turn);

}  // namespace zelvo::acp
