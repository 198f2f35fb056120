/*
 * Turns one message of a running turn into what the client receives, one item at a time, awaiting
 * each item's forwarding before the next starts. forward_agent_message drives the work: it records
 * a tool request in the turn's map, hands the item to the helper for its type, then updates the
 * chain tracker. The map and the tracker belong to the caller and outlive a single message,
 * because a tool response can come in a later message than its request. An item that is
 * deliberately not sent counts as success, so only a failure ends the message early.
 */
#include "zelvo/acp/server/prompt_turn/message_forwarding.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/label_tasks.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/tool_result_fields.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

constexpr std::string_view kPlatformEventMethod = "platform_event";

// Two-way mapping: whatever is not User becomes Assistant.
zelvo_acp::Role acp_role(pt::Role role) {
  return role == pt::Role::User ? zelvo_acp::Role::User : zelvo_acp::Role::Assistant;
}

zelvo_acp::ContentBlock acp_text(std::string text) {
  zelvo_acp::TextContent content;
  content.text = std::move(text);
  return content;
}

zelvo_acp::ContentBlock acp_image(const pt::ImageContent& image) {
  zelvo_acp::ImageContent content;
  content.data = image.data;
  content.mime_type = image.mime_type;
  // Annotations are set only when the image has them. Within them an absent audience stays absent,
  // while an empty audience list is passed on as an empty list, so the client can still tell the
  // two apart.
  if (image.annotations) {
    zelvo_acp::Annotations annotations;
    if (image.annotations->audience) {
      std::vector<zelvo_acp::Role> audience;
      for (const auto role : *image.annotations->audience) audience.push_back(acp_role(role));
      annotations.audience = std::move(audience);
    }
    annotations.priority = image.annotations->priority;
    annotations.last_modified = image.annotations->last_modified;
    content.annotations = std::move(annotations);
  }
  return content;
}

// A content chunk of the message, of the kind its role gives (or a thought).
zelvo_acp::SessionUpdate chunk_update(const pt::Message& message, zelvo_acp::ContentBlock content, bool thought) {
  auto chunk = content_chunk_for_message(message, std::move(content));
  // The thought test comes before the role test, so thinking text goes out as a thought chunk even
  // in a message whose role is User.
  if (thought) return zelvo_acp::agent_thought_chunk(std::move(chunk));
  if (message.role == pt::Role::User) return zelvo_acp::user_message_chunk(std::move(chunk));
  return zelvo_acp::agent_message_chunk(std::move(chunk));
}

// The update an item becomes when it is one plain session/update; none for the items that are
// forwarded another way or not at all.
std::optional<zelvo_acp::SessionUpdate> chunk_of(const pt::Message& message, const pt::MessageContent& item) {
  if (const auto* text = std::get_if<pt::TextContent>(&item)) return chunk_update(message, acp_text(text->text), false);
  if (const auto* image = std::get_if<pt::ImageContent>(&item)) return chunk_update(message, acp_image(*image), false);
  if (const auto* thinking = std::get_if<pt::ThinkingContent>(&item)) {
    return chunk_update(message, acp_text(thinking->thinking), true);
  }
  if (const auto* error = std::get_if<pt::ErrorContent>(&item)) {
    // Errors read as the agent's words whoever the message is from.
    return zelvo_acp::agent_message_chunk(content_chunk_for_message(message, acp_text(error->message)));
  }
  // No value is not a failure: forward_agent_message then tries the tool, question and notice
  // types, and an item that matches none of them is passed over.
  return std::nullopt;
}

boost::asio::awaitable<AcpResult<void>> forward_tool_request(std::shared_ptr<AcpServer> server,
                                                             zelvo_jsonrpc::ConnectionContext connection,
                                                             std::string session_id, const pt::Message& message,
                                                             const pt::ToolRequest& request) {
  const bool enrich = AcpServer::flag(server->supports_tool_call_label_enrichment);
  zelvo_acp::SessionUpdate update(tool_call_for_request(request, message, enrich));
  // The connection and session id are copied here because the title task below still needs them.
  // The tool_call goes first and is awaited, so the title task starts only after the client has
  // been sent the call it belongs to; if that send fails, no task is started.
  auto sent = co_await send_session_update(connection, session_id, std::move(update));
  if (!sent) co_return sent;
  if (enrich && request.tool_call) {
    spawn_tool_call_title(server->shared_services(), std::move(connection), std::move(session_id), request);
  }
  co_return AcpResult<void>{};
}

boost::asio::awaitable<AcpResult<void>> forward_tool_response(zelvo_jsonrpc::ConnectionContext connection,
                                                              std::string session_id, const pt::ToolResponse& response,
                                                              const ToolRequestMap& tool_requests) {
  // The request is looked up by call id among all those recorded so far in the turn. A response
  // with an unknown id is still forwarded: the field builder then gets a null request and has only
  // the result to work from.
  const auto found = tool_requests.find(response.id);
  const pt::ToolRequest* request = found == tool_requests.end() ? nullptr : &found->second;
  zelvo_acp::ToolCallUpdate update;
  update.tool_call_id = response.id;
  apply_tool_result_fields(update, tool_result_update_fields(response.tool_result, request));
  update.meta = tool_update_meta(response.tool_result);
  zelvo_acp::SessionUpdate wrapped(std::move(update));
  auto sent = co_await send_session_update(std::move(connection), std::move(session_id), std::move(wrapped));
  co_return sent;
}

}  // namespace

// The arguments are taken by value so that the coroutine's own frame holds them while notify is
// awaited; a caller may pass temporaries or moved values. The helpers here that send plain updates
// all end in this function, which is where a JSON-RPC send error is turned into the server's own
// error type.
boost::asio::awaitable<AcpResult<void>> send_session_update(zelvo_jsonrpc::ConnectionContext connection,
                                                            std::string session_id, zelvo_acp::SessionUpdate update) {
  zelvo_acp::SessionNotification notification{std::move(session_id), std::move(update), std::nullopt};
  auto params = zelvo_acp::encode(notification);
  std::string method(zelvo_acp::method::kSessionUpdate);
  auto sent = co_await connection.notify(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  co_return AcpResult<void>{};
}

void add_output_limit_notice(pt::Message& message) {
  // All three conditions must hold. An assistant message with no items and the limit flag set
  // gains one text item; with the same flag and one item already there it stays as it is. This has
  // to run before the message is forwarded, since forwarding walks the items and would send
  // nothing for an empty list.
  if (message.role != pt::Role::Assistant || !message.content.empty() || !message.metadata.output_token_limit_reached) {
    return;
  }
  message.content.push_back(pt::TextContent{std::string(kOutputLimitNotice), std::nullopt, std::nullopt});
}

boost::asio::awaitable<AcpResult<void>> forward_system_notification(zelvo_jsonrpc::ConnectionContext connection,
                                                                    bool custom_notifications, std::string session_id,
                                                                    pt::SystemNotificationContent notification) {
  StatusMessageType type = StatusMessageType::Progress;
  switch (notification.notification_type) {
    case pt::SystemNotificationType::ThinkingMessage:
    case pt::SystemNotificationType::ProgressMessage:
      type = StatusMessageType::Progress;
      break;
    case pt::SystemNotificationType::InlineMessage:
      type = StatusMessageType::Notice;
      break;
    // Returns before the client's capability is even looked at. The same notice is turned into an
    // error by turn_error_from_content, so sending it here as well would tell the client twice.
    case pt::SystemNotificationType::CreditsExhausted:
      co_return AcpResult<void>{};
  }
  if (!custom_notifications) co_return AcpResult<void>{};
  ZelvoSessionNotification status{std::move(session_id),
                                  StatusMessageUpdate{StatusMessage{type, std::move(notification.msg)}}};
  auto sent = co_await send_zelvo_session_update(std::move(connection), std::move(status));
  co_return sent;
}

std::optional<zelvo_acp::ToolCallUpdate> tool_notification_update(std::string tool_call_id,
                                                                  const zelvo_mcp::ServerNotification& notification) {
  // Missing params become JSON null, so the "params" key is present in the result whether or not
  // the server sent any.
  const auto params_or_null = [&]() -> Json { return notification.params ? *notification.params : Json(nullptr); };
  std::string_view type;
  Json params;
  if (notification.method == zelvo_mcp::method::kLoggingMessage) {
    type = "message";
    params = params_or_null();
  } else if (notification.method == zelvo_mcp::method::kProgress) {
    type = "progress";
    params = params_or_null();
  } else if (auto shell = shell_output_notification_params(notification)) {
    // This branch is chosen by whether the notification parses as shell output, not by comparing
    // the method here. Its params are rebuilt from the parsed record, while the other branches
    // copy what the server sent.
    type = "live_output";
    params = zelvo::developer::to_json(*shell);
  } else if (notification.method == kPlatformEventMethod) {
    type = "platform_event";
    params = params_or_null();
  } else {
    return std::nullopt;
  }
  // For example, a progress notification without params for call "c1" yields an update with
  // tool_call_id "c1" and meta {"toolNotification": {"type": "progress", "params": null}}. No
  // other field of the update is set here.
  Json tool_notification = Json::object();
  tool_notification["type"] = type;
  tool_notification["params"] = std::move(params);
  zelvo_acp::ToolCallUpdate update;
  update.tool_call_id = std::move(tool_call_id);
  update.meta = Json{{"toolNotification", std::move(tool_notification)}};
  return update;
}

boost::asio::awaitable<AcpResult<void>> forward_agent_message(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    pt::Message message, ToolRequestMap& tool_requests, ToolChainTracker* chain,
    std::optional<zelvo_common::CancellationToken> turn_cancel) {
  const bool custom_notifications = AcpServer::flag(server->supports_custom_notifications);
  // The request is stored before anything is sent, so a response later in this same message
  // already finds it. Storing it does not depend on the send succeeding or on a chain tracker
  // being given.
  for (const auto& item : message.content) {
    if (const auto* request = std::get_if<pt::ToolRequest>(&item))
      tool_requests.insert_or_assign(request->id, *request);

    // Starts out as success, which is what an item matching none of the branches below keeps.
    AcpResult<void> forwarded;
    if (auto update = chunk_of(message, item)) {
      forwarded = co_await send_session_update(connection, session_id, std::move(*update));
    } else if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
      forwarded = co_await forward_tool_request(server, connection, session_id, message, *request);
    } else if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
      forwarded = co_await forward_tool_response(connection, session_id, *response, tool_requests);
    } else if (const auto* action = std::get_if<pt::ActionRequired>(&item)) {
      // Each question gets its own copy of the turn's token, because one message may hold several
      // questions.
      TurnContext turn{session_id, turn_cancel};
      forwarded = co_await forward_action_required(server, connection, session_id, std::move(turn), message, *action);
    } else if (const auto* notice = std::get_if<pt::SystemNotificationContent>(&item)) {
      forwarded = co_await forward_system_notification(connection, custom_notifications, session_id, *notice);
    }
    // Leaving here skips the chain update below, so an item whose forwarding failed neither joins,
    // answers nor closes a chain.
    if (!forwarded) co_return forwarded;

    if (chain == nullptr) continue;
    std::optional<ToolChain> completed;
    // Only text, images and thinking end a run of calls. Errors, questions and notices leave the
    // open chain as it is, so calls on either side of them still count as consecutive.
    if (std::holds_alternative<pt::TextContent>(item) || std::holds_alternative<pt::ImageContent>(item) ||
        std::holds_alternative<pt::ThinkingContent>(item)) {
      completed = chain->close_chain();
    } else if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
      chain->push_request(*request);
    } else if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
      completed = chain->mark_response(response->id);
    }
    // Take request A, request B, text, response A, response B. The text closes the chain while
    // both answers are missing, so nothing is completed yet; response A leaves B open; response B
    // completes the chain and starts the summary. Had both answers come before the text, the text
    // itself would have completed it.
    if (completed) spawn_tool_chain_summary(*server, session_id, connection, std::move(*completed));
  }
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
