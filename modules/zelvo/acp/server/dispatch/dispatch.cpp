/*
 * Routes each incoming message to its handler. A message is first offered to the rows of a
 * compile-time table, where a match needs both the right kind of message and the exact method
 * name. The matching row decodes the params and then answers at once, runs a notification handler,
 * or queues work that holds the responder until it ends. What no row takes goes to the fallback,
 * which delivers responses, drops notifications and queues other requests as custom work. Before
 * routing, the agent is given the current connection, and the effort update forwarder is started
 * if its receiver is still there to take.
 */
#include "zelvo/acp/server/dispatch/dispatch.hpp"

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/custom_work.hpp"
#include "zelvo/acp/server/dispatch/answered_at_once.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo/acp/server/list_sessions/list_sessions.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using zelvo_jsonrpc::ConnectionContext;
using zelvo_jsonrpc::ErrorObject;
using zelvo_jsonrpc::IncomingMessage;
using zelvo_jsonrpc::IncomingRequest;
using zelvo_jsonrpc::IncomingResponse;
using zelvo_jsonrpc::Notification;
using zelvo_jsonrpc::Responder;
using zelvo_jsonrpc::TransportError;
using Json = nlohmann::ordered_json;
using Outcome = std::expected<void, ErrorObject>;

// How a standard method is served.
enum class Serving {
  AtOnce,        // a request answered inside the dispatch
  Notification,  // a notification, never answered
  Queued,        // a request whose work is queued and answers when it ends
};

// One row of the table: the exact method name, the params record, the answer record and the
// handler. An at-once handler takes (agent, params) and gives the answer; a notification handler
// takes (agent, params); a queued handler is the work, taking (agent, params) or
// (agent, params, connection) and giving awaitable<WorkResult<Answer>>, or
// awaitable<NotifyingWorkResult<Answer>> when it may end without answering.
template <class Params, class Answer, Serving S, auto Handler>
struct Method {
  using params_type = Params;
  using answer_type = Answer;
  // Mode and handler belong to the row's type, so offer can pick its branch with if constexpr and
  // a wrong handler signature fails to compile. The name is the only value a row stores.
  static constexpr Serving serving = S;
  static constexpr auto handler = Handler;
  std::string_view name;
};

template <class Params>
std::expected<Params, std::string> decode_params(const Json& params) {
  // The retry request has its own reader; the other records go through the protocol codec. Both
  // report a failure as text, which offer turns into an error object.
  if constexpr (std::is_same_v<Params, SessionRetryRequest>) {
    return read_session_retry_request(params);
  } else {
    return zelvo_acp::decode<Params>(params);
  }
}

// Close keeps only the session id of its request.
auto close_work(std::shared_ptr<AcpServer> agent, zelvo_acp::CloseSessionRequest request) {
  return close_session_work(std::move(agent), std::move(request.session_id));
}

namespace m = zelvo_acp::method;
using zelvo_acp::AuthenticateRequest;
using zelvo_acp::AuthenticateResponse;
using zelvo_acp::CancelNotification;
using zelvo_acp::InitializeRequest;
using zelvo_acp::InitializeResponse;

// The standard methods, in the order in which they are tried.
constexpr auto kStandardMethods = std::make_tuple(
    Method<InitializeRequest, InitializeResponse, Serving::AtOnce, &handle_initialize>{m::kInitialize},
    Method<AuthenticateRequest, AuthenticateResponse, Serving::AtOnce, &handle_authenticate>{m::kAuthenticate},
    Method<zelvo_acp::NewSessionRequest, zelvo_acp::NewSessionResponse, Serving::Queued, &new_session_work>{
        m::kSessionNew},
    Method<zelvo_acp::LoadSessionRequest, zelvo_acp::LoadSessionResponse, Serving::Queued, &load_session_work>{
        m::kSessionLoad},
    Method<zelvo_acp::PromptRequest, zelvo_acp::PromptResponse, Serving::Queued, &prompt_work>{m::kSessionPrompt},
    Method<CancelNotification, void, Serving::Notification, &handle_cancel>{m::kSessionCancel},
    Method<zelvo_acp::SetSessionConfigOptionRequest, zelvo_acp::SetSessionConfigOptionResponse, Serving::Queued,
           &set_config_option_work>{m::kSessionSetConfigOption},
    Method<zelvo_acp::SetSessionModeRequest, zelvo_acp::SetSessionModeResponse, Serving::Queued, &set_mode_work>{
        m::kSessionSetMode},
    Method<zelvo_acp::ListSessionsRequest, zelvo_acp::ListSessionsResponse, Serving::Queued, &list_sessions_work>{
        m::kSessionList},
    Method<SessionRetryRequest, SessionRetryResponse, Serving::Queued, &retry_work>{
        "_zelvo/unstable/session/retry"},
    Method<zelvo_acp::DeleteSessionRequest, zelvo_acp::DeleteSessionResponse, Serving::Queued, &delete_session_work>{
        m::kSessionDelete},
    Method<zelvo_acp::CloseSessionRequest, zelvo_acp::CloseSessionResponse, Serving::Queued, &close_work>{
        m::kSessionClose},
    Method<zelvo_acp::ForkSessionRequest, zelvo_acp::ForkSessionResponse, Serving::Queued, &fork_session_work>{
        m::kSessionFork});

// Both a response and an error are sent to the client here. The returned value speaks only of the
// delivery: work that ended in an error, once delivered, still counts as a work item that
// succeeded.
template <class Answer>
std::expected<void, TransportError> respond_with(Responder& responder, WorkResult<Answer> outcome) {
  std::expected<Json, ErrorObject> answer;
  if (outcome) {
    answer = zelvo_acp::encode(*outcome);
  } else {
    answer = std::unexpected(std::move(outcome.error()));
  }
  return responder.respond(std::move(answer));
}

// The queued work's answer through its reply handle; failing to deliver it fails the work item.
template <class Answer>
boost::asio::awaitable<std::expected<void, TransportError>> answer_when_done(
    Responder responder, boost::asio::awaitable<WorkResult<Answer>> work) {
  WorkResult<Answer> outcome = co_await std::move(work);
  auto delivered = respond_with<Answer>(responder, std::move(outcome));
  co_return delivered;
}

// The same for a work that may end unanswered: its transport failure fails the work item.
template <class Answer>
boost::asio::awaitable<std::expected<void, TransportError>> answer_when_done(
    Responder responder, boost::asio::awaitable<NotifyingWorkResult<Answer>> work) {
  NotifyingWorkResult<Answer> result = co_await std::move(work);
  // The outer layer failed, so respond is not called and the transport failure becomes the result
  // of the work item.
  if (!result.outcome) co_return std::unexpected(std::move(result.outcome.error()));
  auto delivered = respond_with<Answer>(responder, std::move(*result.outcome));
  // The follow-up runs only after a delivered answer. For example, a provider change whose
  // response could not be sent starts no inventory refresh.
  if (delivered && result.after_answer) co_await result.after_answer();
  co_return delivered;
}

ErrorObject queue_gone() { return internal_error(Json("send failed because receiver is gone")); }

// What one row makes of a message: none when it is not the row's (the message goes on), else
// the outcome of handling it.
template <class Row>
std::optional<Outcome> offer(const Row& row, const std::shared_ptr<AcpServer>& agent, IncomingMessage& message,
                             const ConnectionContext& context) {
  using Params = typename Row::params_type;
  using Answer = typename Row::answer_type;
  if constexpr (Row::serving == Serving::Notification) {
    auto* notification = std::get_if<Notification>(&message);
    // Kind and name must both fit. A notification named like a queued request is declined by every
    // row and dropped in the fallback, while a request named session/cancel ends up as custom
    // work.
    if (!notification || notification->method != row.name) return std::nullopt;
    // Absent params are decoded as JSON null, which leaves it to the record's decoder whether they
    // may be missing.
    auto params = decode_params<Params>(notification->params.value_or(Json(nullptr)));
    // This is a present outcome holding an error, not an empty optional, so a matched message with
    // bad params goes neither to later rows nor to the fallback.
    if (!params) return std::unexpected(params_not_decoded(std::move(params.error()), notification->params));
    Row::handler(*agent, *params);
    return Outcome{};
  } else {
    auto* request = std::get_if<IncomingRequest>(&message);
    if (!request || request->method != row.name) return std::nullopt;
    auto params = decode_params<Params>(request->params.value_or(Json(nullptr)));
    // The error is returned to the dispatch's caller; the responder is left unused in the request.
    if (!params) return std::unexpected(params_not_decoded(std::move(params.error()), request->params));
    if constexpr (Row::serving == Serving::AtOnce) {
      Answer answer = Row::handler(*agent, *params);
      auto sent = request->responder.respond(zelvo_acp::encode(answer));
      if (!sent) return std::unexpected(send_failed(sent.error()));
      return Outcome{};
    } else {
      // Only the works that talk to the client while they run get the connection.
      auto start = [&]() {
        // The handler's signature decides: a work that accepts a third argument gets the
        // connection, and one that takes two is called without it.
        if constexpr (std::is_invocable_v<decltype(Row::handler), std::shared_ptr<AcpServer>, Params,
                                          ConnectionContext>) {
          return Row::handler(agent, std::move(*params), context);
        } else {
          return Row::handler(agent, std::move(*params));
        }
      };
      // Asio coroutines start when awaited, so a handler written as one does not run its body here
      // but later, on the work queue. The responder and the params are moved out of the message,
      // which therefore must not be offered further; each return below yields a present outcome to
      // ensure that.
      auto queued = context.queue_work(answer_when_done<Answer>(std::move(request->responder), start()));
      if (!queued) return std::unexpected(queue_gone());
      return Outcome{};
    }
  }
}

// The first row that takes the message decides; none when every row declined.
std::optional<Outcome> offer_to_standard_methods(const std::shared_ptr<AcpServer>& agent, IncomingMessage& message,
                                                 const ConnectionContext& context) {
  // Each row overwrites this until one gives a value. For session/new the first two rows leave it
  // empty, the third fills it, and the remaining rows are not evaluated.
  std::optional<Outcome> outcome;
  std::apply(
      [&](const auto&... rows) {
        // Left to right, stopping at the first row that takes the message.
        (void)((outcome = offer(rows, agent, message, context), outcome.has_value()) || ...);
      },
      kStandardMethods);
  return outcome;
}

void start_effort_update_forwarder(const std::shared_ptr<AcpServer>& agent,
                                   std::optional<zelvo_common::UnboundedReceiver<std::string>> receiver,
                                   const ConnectionContext& context) {
  // Empty for messages that arrive after the receiver has been taken.
  if (!receiver) return;
  const auto& executor = agent->services().executor;
  if (!executor) return;
  agent->effort_forwarder_started = true;
  // The lambda captures nothing and gets everything as parameters, because parameters are kept in
  // the coroutine frame while captures would be gone with the lambda. The weak pointer keeps this
  // long-running task from holding the agent alive by itself.
  auto forward = [](zelvo_common::UnboundedReceiver<std::string> receiver, std::weak_ptr<AcpServer> agent,
                    ConnectionContext context, zelvo_common::CancellationToken done) -> boost::asio::awaitable<void> {
    co_await forward_effort_updates(std::move(receiver), std::move(agent), std::move(context));
    // The token serves as a completion signal here: it is cancelled once forwarding has returned.
    done.cancel();
  };
  boost::asio::co_spawn(*executor,
                        forward(std::move(*receiver), std::weak_ptr<AcpServer>(agent), context,
                                agent->effort_forwarder_done),
                        boost::asio::detached);
}

// Handles what the table declined. The message is taken by value, as a request is moved on into
// its work.
Outcome fallback(const std::shared_ptr<AcpServer>& agent, IncomingMessage message, const ConnectionContext& context) {
  auto log = server_log();
  if (auto* response = std::get_if<IncomingResponse>(&message)) {
    log->debug("routing response method={} id={} ok={}", response->method(), response->id().display(),
               response->ok());
    // The result of the delivery is the outcome of the whole dispatch.
    return response->deliver();
  }
  if (auto* notification = std::get_if<Notification>(&message)) {
    log->debug("unhandled notification method={}", notification->method);
    return Outcome{};
  }
  // Responses and notifications have returned above, so a request is left; std::get would throw
  // for any other alternative.
  auto& request = std::get<IncomingRequest>(message);
  auto queued = context.queue_work(custom_request_work(agent, std::move(request), context));
  if (!queued) return std::unexpected(queue_gone());
  return Outcome{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, ErrorObject>> dispatch_incoming_message(std::shared_ptr<AcpServer> agent,
                                                                                  IncomingMessage message,
                                                                                  ConnectionContext context) {
  // Set before any handler runs, and again for each message, so that code working from the agent
  // finds the connection.
  agent->client_connection.set(context);
  std::optional<zelvo_common::UnboundedReceiver<std::string>> receiver;
  {
    auto guard = co_await agent->effort_update_mutex.lock();
    // Swapping with an empty optional under the lock lets one message take the receiver and leaves
    // later ones nothing, so a receiver is not forwarded twice. The scope ends the lock before the
    // forwarder is started.
    receiver.swap(agent->effort_update_receiver);
  }
  start_effort_update_forwarder(agent, std::move(receiver), context);

  // The table gets the message by reference and declining rows leave it untouched, so it can still
  // be moved whole into the fallback.
  if (auto taken = offer_to_standard_methods(agent, message, context)) co_return std::move(*taken);
  co_return fallback(agent, std::move(message), context);
}

boost::asio::awaitable<std::expected<void, ErrorObject>> AcpDispatcher::dispatch(IncomingMessage message,
                                                                                 ConnectionContext context) {
  // The agent pointer is copied into the call, which keeps the agent alive until this message has
  // been dispatched.
  auto outcome = co_await dispatch_incoming_message(agent_, std::move(message), std::move(context));
  co_return outcome;
}

}  // namespace zelvo::acp
