#pragma once

// The question a tool call waits on, put to the client as session/request_permission: the
// request is handed to the connection and the call returns; the client's choice is handed to the
// waiting tool call when it arrives, on a task of the connection.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"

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

// The tool call the question is about, as the client shows it: pending, of kind other, with the
// arguments as raw input and the prompt, when there is one, as its only content.
zelvo_acp::ToolCallUpdate permission_tool_call(std::string_view tool_request_id, std::string_view tool_name,
                                               const nlohmann::ordered_json& arguments,
                                               const std::optional<std::string>& prompt);

// "allow_once", "allow_always", "reject_once", "reject_always".
std::string_view serialize_permission_option_kind(zelvo_acp::PermissionOptionKind kind);

// The option of `kind`: its id and its name are both the kind's text.
zelvo_acp::PermissionOption permission_option(zelvo_acp::PermissionOptionKind kind);

// The client's answer to a permission question: its response, or the text of why none came
// (an error response, or the connection's end).
using PermissionAnswer = std::expected<zelvo_acp::RequestPermissionResponse, std::string>;

// The decision an answer stands for: the selected option by its exact id; anything else, a
// cancelled question and a failed one, is cancel.
zelvo_provider_types::Permission answer_to_permission(const PermissionAnswer& answer);

// What answering a question needs of the agent services.
agents::ToolConfirmationServices tool_confirmation_services(const std::shared_ptr<agents::AgentServices>& services);

}  // namespace zelvo::acp
