/*
 * Passes what a turn needs from the user on to the client: a tool confirmation becomes a
 * permission request, and an elicitation becomes a form request. The form is sent at once, but its
 * reply is awaited in separate work queued on the connection, so forwarding returns while the
 * question is still open. When the question cannot be put to the client, or no work can be queued
 * for its reply, a cancel is recorded locally to release the waiting side.
 */
#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/elicitation/elicitation_answers.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/permission_request.hpp"
#include "zelvo/agents/acp_elicitation.hpp"
#include "zelvo/agents/services/agent_services.hpp"

namespace zelvo::acp {

namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

// Recording an answer needs just these two services, so the queued work is given them and not the
// whole server.
agents::ElicitationAnswerServices answer_services(const AcpServer& server) {
  return agents::ElicitationAnswerServices{server.services().store, server.services().action_required};
}

// The waiting MCP request gets cancel at once, so that it does not hang on a question the client
// never sees.
boost::asio::awaitable<void> cancel_locally(const AcpServer& server, const std::string& session_id,
                                            const std::string& elicitation_id) {
  // A cancel carries no form content, hence the empty second field.
  const auto services = answer_services(server);
  const agents::ElicitationAnswer cancel{pt::ElicitationAction::Cancel, std::nullopt};
  co_await agents::record_acp_elicitation(services, session_id, elicitation_id, cancel);
}

// Only a string "url" in an object counts. A schema with {"url": 5}, or one that is no object,
// gives false and is left to the decoding in forward_elicitation.
bool is_url_mode(const Json& schema) {
  if (!schema.is_object()) return false;
  const auto url = schema.find("url");
  return url != schema.end() && url->is_string();
}

// Runs after forward_elicitation has returned, so it takes its arguments by value and owns them
// while it waits. It ends without a transport error in both branches, so a missing or refused
// answer is not reported as a failure of the connection.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> elicitation_answer_work(
    zelvo_jsonrpc::PendingRequest pending, agents::ElicitationAnswerServices services, std::string session_id,
    std::string elicitation_id) {
  auto reply = co_await pending.answer();
  // A connection that ended brought no reply; the question ends with its tool call or its time-out.
  if (!reply && reply.error().kind == zelvo_jsonrpc::AnswerError::Kind::Closed) {
    co_return std::expected<void, zelvo_jsonrpc::TransportError>{};
  }
  // The reply is passed on even when it is an error of a kind other than Closed, so the handler
  // has to deal with those as well.
  co_await handle_elicitation_answer(std::move(services), std::move(session_id), std::move(elicitation_id),
                                     std::move(reply));
  co_return std::expected<void, zelvo_jsonrpc::TransportError>{};
}

}  // namespace

// At most one branch applies, since the item holds a single alternative and get_if gives null for
// the others. Each branch moves out of the item and the other arguments, so nothing may use them
// after its call.
boost::asio::awaitable<AcpResult<void>> forward_action_required(std::shared_ptr<AcpServer> server,
                                                                zelvo_jsonrpc::ConnectionContext connection,
                                                                std::string session_id, TurnContext turn,
                                                                pt::Message message, pt::ActionRequired item) {
  if (auto* confirmation = std::get_if<pt::ToolConfirmationData>(&item.data)) {
    auto services = server->shared_services();
    auto asked = co_await request_tool_permission(std::move(services), std::move(connection), std::move(session_id),
                                                  std::move(*confirmation), std::move(turn));
    co_return asked;
  }
  if (auto* elicitation = std::get_if<pt::ElicitationData>(&item.data)) {
    auto forwarded = co_await forward_elicitation(std::move(server), std::move(connection), std::move(session_id),
                                                  std::move(message), std::move(*elicitation));
    co_return forwarded;
  }
  // Answers already recorded are not questions.
  co_return AcpResult<void>{};
}

// The outcome depends on who failed. A client without form support, or a URL question, is settled
// by the cancel and counts as success, while a schema that cannot be parsed or a failed send gives
// an error after the same cancel.
boost::asio::awaitable<AcpResult<void>> forward_elicitation(std::shared_ptr<AcpServer> server,
                                                            zelvo_jsonrpc::ConnectionContext connection,
                                                            std::string session_id, pt::Message message,
                                                            pt::ElicitationData elicitation) {
  // A reference into the elicitation, used until the end of this function, so the elicitation must
  // not be moved as a whole before then.
  const std::string& elicitation_id = elicitation.id;
  if (!AcpServer::flag(server->supports_form_elicitation)) {
    elicitation_log()->warn("ACP client does not support form elicitation session_id={} elicitation_id={}",
                            session_id, elicitation_id);
    co_await cancel_locally(*server, session_id, elicitation_id);
    co_return AcpResult<void>{};
  }
  // Tested before decoding, so that a URL question ends as an unsupported one with a warning and
  // not as a schema error.
  if (is_url_mode(elicitation.requested_schema)) {
    elicitation_log()->warn("ACP URL elicitation is not supported session_id={} elicitation_id={}", session_id,
                            elicitation_id);
    co_await cancel_locally(*server, session_id, elicitation_id);
    co_return AcpResult<void>{};
  }
  auto schema = zelvo_acp::decode<zelvo_acp::ElicitationSchema>(elicitation.requested_schema);
  if (!schema) {
    co_await cancel_locally(*server, session_id, elicitation_id);
    co_return std::unexpected(internal_error(Json("Failed to parse ACP elicitation schema: " + schema.error())));
  }

  zelvo_acp::CreateElicitationRequest request;
  request.session_id = session_id;
  request.mode = zelvo_acp::ElicitationFormMode{std::move(*schema)};
  request.message = elicitation.message;
  Json meta = Json::object();
  add_message_meta(meta, message, message.metadata.steer);
  request.meta = std::move(meta);
  std::optional<Json> params = zelvo_acp::encode(request);
  std::string method(zelvo_acp::method::kElicitationCreate);

  // This waits for the request to be sent, not for the user: the result is a pending request whose
  // reply is read later.
  auto sent = co_await connection.send_request(std::move(method), std::move(params));
  if (!sent) {
    co_await cancel_locally(*server, session_id, elicitation_id);
    co_return std::unexpected(send_failed(sent.error()));
  }
  // The ids are copied into the work, not moved, because the cancel below still needs them if
  // queueing fails.
  auto work = elicitation_answer_work(std::move(*sent), answer_services(*server), session_id, elicitation_id);
  auto queued = connection.queue_work(std::move(work));
  // The request has been sent by now, but without the work nobody would read its reply, so the
  // question is cancelled here as well.
  if (!queued) {
    co_await cancel_locally(*server, session_id, elicitation_id);
    co_return std::unexpected(send_failed(queued.error()));
  }
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
