/*
 * Puts a tool call's permission question to the client and carries the choice back in two phases.
 * request_tool_permission builds and sends the question, then leaves permission_answer_work with
 * the connection. That work later passes the reply through read_answer and outcome_of to
 * apply_permission_response. The option ids tie the phases together: the text sent for a kind is
 * the text expected back. answer_to_permission uses the same reduction for an answer already in
 * hand.
 */
#include "zelvo/acp/server/permission_request.hpp"

#include <array>
#include <utility>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::acp {

namespace {

namespace pt = zelvo_provider_types;
using zelvo_acp::PermissionOptionKind;
using Json = nlohmann::ordered_json;

// The two options that last for the session stand at the two ends.
constexpr std::array kOfferedKinds = {PermissionOptionKind::AllowAlways, PermissionOptionKind::AllowOnce,
                                      PermissionOptionKind::RejectOnce, PermissionOptionKind::RejectAlways};

// Keeps three cases apart: a failed answer stays an error with its text, a selection of
// "allow_once" gives {false, "allow_once"}, and any other outcome sets the flag and leaves the id
// empty.
std::expected<agents::PermissionOutcome, std::string> outcome_of(const PermissionAnswer& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (const auto* selected = std::get_if<zelvo_acp::SelectedPermissionOutcome>(&answer->outcome))
    return agents::PermissionOutcome{false, selected->option_id};
  return agents::PermissionOutcome{true, {}};
}

// Folds an error reply and an undecodable one into text. A closed connection does not get this
// far, since permission_answer_work returns before calling it.
PermissionAnswer read_answer(const zelvo_jsonrpc::Answer& answer) {
  if (!answer) return std::unexpected(answer.error().display());
  auto decoded = zelvo_acp::decode<zelvo_acp::RequestPermissionResponse>(*answer);
  if (!decoded) return std::unexpected("invalid permission response: " + decoded.error());
  return std::move(*decoded);
}

// Holds the manager by shared pointer for as long as the coroutine runs, because
// ensure_session_provider is given only a reference to it.
boost::asio::awaitable<agents::AgentResult<std::shared_ptr<pt::Provider>>> session_provider(
    std::shared_ptr<agents::ProviderManager> providers, std::string session_id) {
  auto provider = co_await agents::ensure_session_provider(*providers, std::move(session_id));
  co_return provider;
}

// Waits for the client's answer and hands the decision to the waiting tool call. Always
// succeeds: nothing goes back to the client.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> permission_answer_work(
    zelvo_jsonrpc::PendingRequest pending, agents::ToolConfirmationServices services, std::string session_id,
    std::string request_id, std::optional<zelvo_common::CancellationToken> cancel) {
  auto answer = co_await pending.answer();
  // A connection that ended brought no answer: the tool call keeps waiting, and is asked again
  // when its session is loaded.
  if (!answer && answer.error().kind == zelvo_jsonrpc::AnswerError::Kind::Closed) {
    co_return std::expected<void, zelvo_jsonrpc::TransportError>{};
  }
  // Other failures, such as an error response from the client, are still handed on as a failed
  // outcome, so the tool call hears of them.
  auto outcome = outcome_of(read_answer(answer));
  co_await agents::apply_permission_response(services, std::move(session_id), std::move(request_id),
                                             std::move(outcome), std::move(cancel));
  co_return std::expected<void, zelvo_jsonrpc::TransportError>{};
}

}  // namespace

zelvo_acp::ToolCallUpdate permission_tool_call(std::string_view tool_request_id, std::string_view tool_name,
                                               const Json& arguments, const std::optional<std::string>& prompt) {
  zelvo_acp::ToolCallUpdate call;
  call.tool_call_id = std::string(tool_request_id);
  call.title = tool_call_title(tool_name, arguments);
  call.kind = zelvo_acp::ToolKind::Other;
  call.status = zelvo_acp::ToolCallStatus::Pending;
  call.raw_input = arguments;
  // Without a prompt the content is not touched, rather than set to an item with empty text.
  if (prompt) {
    call.content = std::vector<zelvo_acp::ToolCallContent>{
        zelvo_acp::Content{zelvo_acp::ContentBlock(zelvo_acp::TextContent{.text = *prompt}), std::nullopt}};
  }
  return call;
}

// These texts go out as option ids and come back in the client's selection, so changing one
// changes what an answer is matched against.
std::string_view serialize_permission_option_kind(PermissionOptionKind kind) {
  switch (kind) {
    case PermissionOptionKind::AllowOnce:
      return "allow_once";
    case PermissionOptionKind::AllowAlways:
      return "allow_always";
    case PermissionOptionKind::RejectOnce:
      return "reject_once";
    case PermissionOptionKind::RejectAlways:
      return "reject_always";
  }
  // Reached only with a value outside the enumerators, which then reads as a refusal for this one
  // time. Leaving out a default case lets compilers warn about an enumerator that is not handled.
  return "reject_once";
}

zelvo_acp::PermissionOption permission_option(PermissionOptionKind kind) {
  const std::string text(serialize_permission_option_kind(kind));
  return zelvo_acp::PermissionOption{text, text, kind, std::nullopt};
}

// A failed answer becomes Cancel right here; a cancelled question goes through
// permission_from_outcome with its flag set.
pt::Permission answer_to_permission(const PermissionAnswer& answer) {
  const auto outcome = outcome_of(answer);
  return outcome ? agents::permission_from_outcome(*outcome) : pt::Permission::Cancel;
}

// `runtime` has to be set, as it is used unconditionally, while a provider manager may be absent;
// the provider callback is then not assigned.
agents::ToolConfirmationServices tool_confirmation_services(const std::shared_ptr<agents::AgentServices>& services) {
  agents::ToolConfirmationServices out;
  out.store = services->store;
  out.coordinator = services->runtime->confirmations();
  out.action_required = services->action_required;
  if (auto providers = services->provider_manager) {
    // The lambda is no coroutine itself, but passes its captured pointer to session_provider as an
    // argument. A coroutine's parameters live in its own frame, so the work stays valid even if
    // this callback object is gone before it finishes.
    out.ensure_session_provider = [providers](std::string session_id) {
      return session_provider(providers, std::move(session_id));
    };
  }
  return out;
}

// Two session ids are in play: the client is shown `session_id`, while the answer is applied under
// the one in `turn`.
boost::asio::awaitable<AcpResult<void>> request_tool_permission(std::shared_ptr<agents::AgentServices> services,
                                                                zelvo_jsonrpc::ConnectionContext connection,
                                                                std::string session_id,
                                                                pt::ToolConfirmationData confirmation,
                                                                TurnContext turn) {
  zelvo_acp::RequestPermissionRequest request;
  request.session_id = session_id;
  // Reads the confirmation before its id is moved into the answer work below.
  request.tool_call =
      permission_tool_call(confirmation.id, confirmation.tool_name, confirmation.arguments, confirmation.prompt);
  for (const auto kind : kOfferedKinds) request.options.push_back(permission_option(kind));
  std::optional<Json> params = zelvo_acp::encode(request);
  std::string method(zelvo_acp::method::kSessionRequestPermission);

  auto sent = co_await connection.send_request(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  // Calling the coroutine only creates it; it starts when the connection runs it. Everything it
  // needs is moved or copied into its frame, because this function returns while the client may
  // still be deciding.
  auto work = permission_answer_work(std::move(*sent), tool_confirmation_services(services), std::move(turn.session_id),
                                     std::move(confirmation.id), std::move(turn.cancel));
  auto queued = connection.queue_work(std::move(work));
  if (!queued) co_return std::unexpected(send_failed(queued.error()));
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
