#pragma once

// One message of a running turn told to the client, item by item and in item order: text,
// images, thinking and errors as content chunks, tool requests as tool_call and tool responses
// as tool_call_update, questions to the user as permission and elicitation requests, system
// notices as status messages. Beside it, the turn's record of its tool calls: the requests by id
// (for their responses) and the chains of consecutive calls (for their summaries).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/prompt_turn/tool_chain.hpp"

namespace zelvo_mcp {
struct ServerNotification;
}

namespace zelvo::acp {

class AcpServer;

// The turn's tool requests by call id; a later request with the same id replaces the earlier.
using ToolRequestMap = std::map<std::string, zelvo_provider_types::ToolRequest, std::less<>>;

// The status line of the client's _zelvo/unstable/session/update after a compaction.
inline constexpr std::string_view kHistoryCompactedNotice = "Context compacted \u2014 earlier messages archived";

// Queues `update` as a session/update for the session; the send's error when the connection
// can no longer take messages.
boost::asio::awaitable<AcpResult<void>> send_session_update(zelvo_jsonrpc::ConnectionContext connection,
                                                            std::string session_id, zelvo_acp::SessionUpdate update);

// Sends the message's items in order and records its tool calls in `tool_requests` and, when
// given, `chain` (a completed chain goes to its summary). `turn_cancel` is the turn's token that
// a permission question carries. Stops at the first failure, which it returns.
boost::asio::awaitable<AcpResult<void>> forward_agent_message(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    zelvo_provider_types::Message message, ToolRequestMap& tool_requests, ToolChainTracker* chain,
    std::optional<zelvo_common::CancellationToken> turn_cancel);

// An assistant reply that hit the output-token limit before it produced anything gets the notice
// (kOutputLimitNotice) as its one text item; every other message is left alone.
void add_output_limit_notice(zelvo_provider_types::Message& message);

// Thinking and progress notices become "progress" status messages, inline notices "notice" ones,
// sent only to clients that declared custom notifications; a credits-exhausted notice is never
// sent (the end of the turn reports it).
boost::asio::awaitable<AcpResult<void>> forward_system_notification(
    zelvo_jsonrpc::ConnectionContext connection, bool custom_notifications, std::string session_id,
    zelvo_provider_types::SystemNotificationContent notification);

// The tool_call_update that tells the client of a notification a tool's server sent during the
// call: `_meta` {"toolNotification": {"type", "params"}} for log messages, progress, live shell
// output and platform events; none for any other notification.
std::optional<zelvo_acp::ToolCallUpdate> tool_notification_update(std::string tool_call_id,
                                                                  const zelvo_mcp::ServerNotification& notification);

}  // namespace zelvo::acp
