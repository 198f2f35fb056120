/*
 * Runs a turn from its event stream to its result. prompt_turn pulls events one by one and passes
 * each to handle_event, which sends the matching update and notes in the shared TurnLoopState what
 * the end of the turn will need: the output-limit flag, a pending error, the open tool chain and
 * the context limit. Events are handled strictly in sequence, so that state needs no lock within
 * the loop. Once the stream ends, cancellation is considered first, then a pending error, and only
 * then is a last tool chain summarised and a normal outcome returned.
 */
#include "zelvo/acp/server/prompt_turn/prompt_turn.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"
#include "zelvo/acp/server/prompt_turn/message_forwarding.hpp"
#include "zelvo/acp/server/prompt_turn/tool_chain.hpp"
#include "zelvo/acp/server/prompt_turn/usage_reporting.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/label_tasks.hpp"
#include "zelvo/acp/server/usage_notices.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

// Fires the turn's token when the loop goes, however it goes.
class CancelGuard {
 public:
  explicit CancelGuard(zelvo_common::CancellationToken token) : token_(std::move(token)) {}
  // Not copyable, because destroying a copy would cancel the turn while the original guard is
  // still in use.
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { token_.cancel(); }

 private:
  zelvo_common::CancellationToken token_;
};

// What one call of the loop keeps while it runs.
struct TurnLoopState {
  std::string session_id;
  ToolRequestMap tool_requests;
  ToolChainTracker tool_chain;
  // Empty until the first usage event that manages to resolve it; later usage events of the turn
  // reuse the value.
  std::optional<std::uint64_t> context_limit;
  bool output_limit_reached = false;
  // Overwritten by each message event, so it describes the latest message.
  bool turn_error_pending = false;
};

Json credits_data(const std::optional<Json>& notice_data) {
  Json data = Json::object();
  data["reason"] = "credits_exhausted";
  // The URL is optional: notice data that is missing, not an object, or holds a top_up_url that is
  // not a string leaves just the "reason" key. A valid one is passed on under the shorter key
  // "url".
  if (notice_data && notice_data->is_object()) {
    const auto url = notice_data->find("top_up_url");
    if (url != notice_data->end() && url->is_string()) data["url"] = *url;
  }
  return data;
}

// What a warning says of an error: its data text when it has one, else the whole record.
std::string error_text(const ErrorObject& error) {
  if (error.data && error.data->is_string()) return error.data->get<std::string>();
  return error.display();
}

ErrorObject error_with(int code, std::string message, Json data) {
  ErrorObject error;
  error.code = code;
  error.message = std::move(message);
  error.data = std::move(data);
  return error;
}

// Returning an error from here ends the whole turn, while success lets the loop read on. `state`
// is a reference into prompt_turn's frame, which stays alive because prompt_turn awaits this call.
boost::asio::awaitable<AcpResult<void>> handle_event(std::shared_ptr<AcpServer> server,
                                                     zelvo_jsonrpc::ConnectionContext client, TurnLoopState& state,
                                                     zelvo_common::CancellationToken cancel, agents::AgentEvent event) {
  const bool custom_notifications = AcpServer::flag(server->supports_custom_notifications);

  if (auto* message_event = std::get_if<session::MessageEvent>(&event)) {
    pt::Message message = std::move(message_event->message);
    // Messages with another role leave the flag alone, so a user message that follows the limited
    // reply does not clear it.
    if (message.role == pt::Role::Assistant) state.output_limit_reached = message.metadata.output_token_limit_reached;
    // Checked again for every message, since the session's runtime entry may change while the turn
    // runs. If it no longer matches this connection, the turn ends before the message is sent.
    if (!server->services().runtime->entry_matches(state.session_id, server->connection_key())) {
      co_return std::unexpected(invalid_params(Json("Session not found: " + state.session_id)));
    }
    // The notice must be added before forwarding, and the error kind must be read before the
    // message is moved away below.
    add_output_limit_notice(message);
    state.turn_error_pending = pt::message_error_kind(message).has_value();
    std::optional<zelvo_common::CancellationToken> turn_cancel(cancel);
    auto forwarded = co_await forward_agent_message(server, client, state.session_id, std::move(message),
                                                    state.tool_requests, &state.tool_chain, std::move(turn_cancel));
    co_return forwarded;
  }

  if (std::holds_alternative<session::UsageUpdateEvent>(event)) {
    auto sent = co_await send_usage_update(server, client, state.session_id, state.context_limit);
    // A failed usage report is only logged, unlike a failed send of the other events, which ends
    // the turn.
    if (!sent) {
      server_log()->warn("Failed to send mid-turn usage update session_id={} error={}", state.session_id,
                         error_text(sent.error()));
    }
    co_return AcpResult<void>{};
  }

  if (auto* usage = std::get_if<session::MessageUsageEvent>(&event)) {
    if (!custom_notifications) co_return AcpResult<void>{};
    ZelvoSessionNotification notification{state.session_id,
                                          MessageUsageUpdate{std::move(usage->message_id), std::move(usage->usage)}};
    auto sent = co_await send_zelvo_session_update(std::move(client), std::move(notification));
    co_return sent;
  }

  if (auto* mcp = std::get_if<session::McpNotificationEvent>(&event)) {
    // Notifications of a kind the client is not told about give no update and are skipped as
    // success.
    auto update = tool_notification_update(mcp->request_id, mcp->notification);
    if (!update) co_return AcpResult<void>{};
    zelvo_acp::SessionUpdate wrapped(std::move(*update));
    auto sent = co_await send_session_update(std::move(client), state.session_id, std::move(wrapped));
    co_return sent;
  }

  // The replacement history itself stays with the agent; the client is only told that it happened.
  if (!custom_notifications) co_return AcpResult<void>{};
  // Reached by whatever event none of the branches above took, so a new event type without its own
  // branch would be announced as a compaction.
  ZelvoSessionNotification notice{
      state.session_id,
      StatusMessageUpdate{StatusMessage{StatusMessageType::Notice, std::string(kHistoryCompactedNotice)}}};
  auto sent = co_await send_zelvo_session_update(std::move(client), std::move(notice));
  co_return sent;
}

// The error the turn ended with, read from the session's last stored message.
boost::asio::awaitable<AcpResult<void>> check_turn_error(agents::AgentServices& services, std::string session_id) {
  auto stored = co_await session::get_session(*services.store, session_id, true);
  if (!stored)
    co_return std::unexpected(internal_error(Json(with_context("Failed to load session", stored.error().message))));
  // With no stored conversation there is nothing to read an error from, and the turn ends
  // normally.
  if (!stored->conversation || stored->conversation->empty()) co_return AcpResult<void>{};
  const pt::Message& last = stored->conversation->back();
  if (!pt::message_error_kind(last)) co_return AcpResult<void>{};
  // The first item that yields an error decides; later items of the message are not looked at.
  for (const auto& item : last.content) {
    if (auto error = turn_error_from_content(item)) co_return std::unexpected(std::move(*error));
  }
  co_return AcpResult<void>{};
}

}  // namespace

zelvo_acp::StopReason stop_reason_of(const TurnOutcome& outcome) {
  if (outcome.cancelled) return zelvo_acp::StopReason::Cancelled;
  if (outcome.output_limit_reached) return zelvo_acp::StopReason::MaxTokens;
  return zelvo_acp::StopReason::EndTurn;
}

std::optional<ErrorObject> turn_error_from_content(const pt::MessageContent& item) {
  if (const auto* notice = std::get_if<pt::SystemNotificationContent>(&item)) {
    // Other notices are mere information and do not make the turn fail.
    if (notice->notification_type != pt::SystemNotificationType::CreditsExhausted) return std::nullopt;
    return error_with(zelvo_jsonrpc::error_code::internal_error, notice->msg, credits_data(notice->data));
  }
  const auto* error = std::get_if<pt::ErrorContent>(&item);
  if (error == nullptr) return std::nullopt;
  switch (error->kind) {
    case pt::MessageErrorKind::Authentication:
      // The client gets this fixed text and the auth code; the stored error's own message is not
      // passed on.
      return error_with(kAuthRequiredCode, "Authentication required", turn_failed_error_data());
    case pt::MessageErrorKind::CreditsExhausted:
      // An error item brings no notice data here, so the result holds the reason without a URL.
      return error_with(zelvo_jsonrpc::error_code::internal_error, error->message, credits_data(std::nullopt));
    case pt::MessageErrorKind::ContextLengthExceeded:
    case pt::MessageErrorKind::Other:
      break;
  }
  return error_with(zelvo_jsonrpc::error_code::internal_error, error->message, turn_failed_error_data());
}

boost::asio::awaitable<AcpResult<TurnOutcome>> prompt_turn(std::string session_id, agents::ReplyStreamPtr stream,
                                                           std::shared_ptr<AcpServer> server,
                                                           zelvo_jsonrpc::ConnectionContext client,
                                                           zelvo_common::CancellationToken cancel) {
  // Fires only when this frame is destroyed, after the outcome has been computed. The is_cancelled
  // checks below therefore see a cancel that came from elsewhere, not the guard's own.
  CancelGuard guard(cancel);
  TurnLoopState state;
  state.session_id = session_id;

  while (true) {
    // An empty item means the stream has ended; an item holding an error means the stream failed.
    auto item = co_await stream->next();
    if (!item) break;
    // After a cancel nothing more reaches the client; the stream is read on until the agent's
    // run notices and ends it.
    if (cancel.is_cancelled()) continue;
    // Tested after the cancel check, so a stream error that arrives once the turn is cancelled is
    // dropped and the turn still answers cancelled.
    if (!*item) {
      co_return std::unexpected(internal_error(Json("Error in agent response stream: " + item->error().message)));
    }
    auto handled = co_await handle_event(server, client, state, cancel, std::move(**item));
    if (!handled) co_return std::unexpected(std::move(handled.error()));
  }

  if (cancel.is_cancelled()) co_return TurnOutcome{true, state.output_limit_reached};
  if (state.turn_error_pending) {
    auto checked = co_await check_turn_error(server->services(), session_id);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // A turn may end on tool calls with no text after them to close the chain. Two answered calls at
  // the end, for example, get their summary only through this close. Chains still waiting for
  // answers are let go with the state.
  if (auto chain = state.tool_chain.close_chain()) {
    spawn_tool_chain_summary(*server, session_id, client, std::move(*chain));
  }
  co_return TurnOutcome{false, state.output_limit_reached};
}

}  // namespace zelvo::acp
