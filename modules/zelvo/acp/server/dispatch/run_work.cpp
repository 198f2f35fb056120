// The prompt and retry works: each runs one agent turn of a session as the session's single
// active run, tells the client which run is active, and answers with the turn's stop reason.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo/acp/server/prompt_message.hpp"
#include "zelvo/acp/server/prompt_turn/prompt_turn.hpp"
#include "zelvo/acp/server/run_notices.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_errors.hpp"
#include "zelvo/acp/server/session_runs.hpp"
#include "zelvo/acp/server/setup_notifications.hpp"
#include "zelvo/acp/server/usage_notices.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/agents/services/turn_stream.hpp"
#include "zelvo/local_inference/model_state.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/tracing/trace_context.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// A run that has begun: its id, its token and the guard that ends it whatever happens.
struct StartedRun {
  std::string run_id;
  zelvo_common::CancellationToken cancel;
  std::unique_ptr<ActiveRunGuard> guard;
  // A cancel reached the run while it was being registered: no turn is to start.
  bool cancelled_before_start = false;
};

// Cancels the run when the connection ends first: the turn of a client that went away stops
// like a cancelled one. Ends with the run, which cancels its token whenever it ends.
boost::asio::awaitable<void> cancel_run_with_connection(zelvo_common::CancellationToken connection_ended,
                                                        zelvo_common::CancellationToken run) {
  using boost::asio::experimental::awaitable_operators::operator||;
  co_await (connection_ended.cancelled_or_abandoned() || run.cancelled_or_abandoned());
  run.cancel();
}

// The first steps of a prompt or retry: the session's agent, the run registered, the client told
// of it. A cancel that came during the registration finishes the run at once.
boost::asio::awaitable<AcpResult<StartedRun>> begin_run(std::shared_ptr<AcpServer> agent, ConnectionContext connection,
                                                        std::string session_id) {
  StartedRun run{new_run_id(), zelvo_common::CancellationToken(), nullptr, false};
  auto attached = co_await get_session_agent(agent, session_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  auto started = co_await start_prompt_run(agent, session_id, run.run_id, run.cancel);
  if (!started) co_return std::unexpected(std::move(started.error()));
  run.guard = std::make_unique<ActiveRunGuard>(session_id, run.run_id, agent->shared_services(), run.cancel);
  auto executor = co_await boost::asio::this_coro::executor;
  auto watcher = cancel_run_with_connection(connection.ended_token(), run.cancel);
  boost::asio::co_spawn(executor, std::move(watcher), boost::asio::detached);

  if (run.cancel.is_cancelled()) {
    co_await finish_prompt_run(agent, session_id, run.run_id);
    auto cleared = co_await send_active_run_update(connection, session_id, std::nullopt);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    run.cancelled_before_start = true;
    co_return run;
  }
  auto told = co_await send_active_run_update(connection, session_id, run.run_id);
  if (!told) {
    co_await finish_prompt_run(agent, session_id, run.run_id);
    co_return std::unexpected(std::move(told.error()));
  }
  co_return run;
}

// Ends a run that stops before its turn: finished, and the client told that none is active (a
// failure to tell it is not reported, since the run's own failure is the answer).
boost::asio::awaitable<void> abandon_run(std::shared_ptr<AcpServer> agent, ConnectionContext connection,
                                         std::string session_id, std::string run_id) {
  co_await finish_prompt_run(agent, session_id, run_id);
  auto cleared = co_await send_active_run_update(std::move(connection), std::move(session_id), std::nullopt);
  (void)cleared;
}

// The name of the local model the session is about to use, when the client should be told that
// it is being loaded; none when the session does not use the local provider or the model is in
// memory already.
boost::asio::awaitable<std::optional<std::string>> local_model_to_load(agents::AgentServices& services,
                                                                       std::string session_id) {
  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, session_id);
  if (!provider || !*provider || (*provider)->name() != "local") co_return std::nullopt;
  auto settings = co_await agents::session_model_config(*services.provider_manager, session_id);
  if (!settings) co_return std::string("local model");
  auto loaded = local_inference::is_model_loaded(settings->model_name);
  if (loaded && *loaded) co_return std::nullopt;
  co_return settings->model_name;
}

// The answer's usage: present only when the session's total token count is known.
std::optional<zelvo_acp::Usage> answer_usage(const session::Session& session) {
  const auto& usage = session.usage;
  if (!usage.total_tokens || *usage.total_tokens < 0) return std::nullopt;
  auto count = [](const std::optional<std::int32_t>& value) -> std::uint64_t {
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
  };
  zelvo_acp::Usage out;
  out.total_tokens = static_cast<std::uint64_t>(*usage.total_tokens);
  out.input_tokens = count(usage.input_tokens);
  out.output_tokens = count(usage.output_tokens);
  return out;
}

// The turn a retry runs again: the stored conversation without the error message that ended the
// previous turn, and the session's turn taken without waiting.
boost::asio::awaitable<agents::AgentResult<agents::ReplyStreamPtr>> prepare_retry(
    std::shared_ptr<agents::AgentServices> services, std::string session_id, zelvo_common::CancellationToken cancel) {
  using agents::AgentError;
  auto stored = co_await session::get_session(*services->store, session_id, true);
  if (!stored) co_return std::unexpected(AgentError(stored.error()));
  if (!stored->conversation) {
    co_return std::unexpected(AgentError("Session " + session_id + " has no conversation"));
  }
  session::Conversation conversation = std::move(*stored->conversation);
  if (conversation.empty() || !zelvo_provider_types::message_error_kind(conversation.back())) {
    co_return std::unexpected(AgentError("Session " + session_id + " does not end with an error; nothing to retry"));
  }
  conversation.pop_back();
  auto replaced = co_await session::replace_conversation(*services->store, session_id, conversation);
  if (!replaced) co_return std::unexpected(AgentError(replaced.error()));
  auto coordinator = services->confirmations().for_session(session_id);
  auto slot = try_acquire_turn_slot(*coordinator);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  agents::TurnRequest request{session_id, std::nullopt, nullptr};
  co_return agents::new_reply_stream(services, std::move(request), std::move(cancel), std::move(*slot), true);
}

}  // namespace

boost::asio::awaitable<WorkResult<zelvo_acp::PromptResponse>> prompt_work(std::shared_ptr<AcpServer> agent,
                                                                         zelvo_acp::PromptRequest request,
                                                                         ConnectionContext connection) {
  std::string session_id = request.session_id;
  auto begun = co_await begin_run(agent, connection, session_id);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  StartedRun run = std::move(*begun);
  if (run.cancelled_before_start) co_return zelvo_acp::PromptResponse{zelvo_acp::StopReason::Cancelled};

  auto& services = agent->services();
  auto local_model = co_await local_model_to_load(services, session_id);
  if (local_model) {
    bool custom = AcpServer::flag(agent->supports_custom_notifications);
    std::string text = "Loading local model " + *local_model + "...";
    auto told = co_await send_status_progress(connection, custom, session_id, std::move(text));
    if (!told) {
      co_await abandon_run(agent, connection, session_id, run.run_id);
      co_return std::unexpected(std::move(told.error()));
    }
  }

  auto message = prompt_to_message(request.prompt);
  auto span = tracing::turn_span_from_meta("acp.prompt", request.meta);
  tracing::record(span, "session.id", Json(session_id));
  agents::SessionConfig turn{session_id, std::nullopt, std::nullopt};
  auto stream = co_await agents::start_turn(agent->shared_services(), std::move(message), std::move(turn), run.cancel,
                                            span);
  if (!stream) {
    co_await abandon_run(agent, connection, session_id, run.run_id);
    co_return std::unexpected(internal_error(Json("Error getting agent reply: " + stream.error().message)));
  }
  auto outcome = co_await prompt_turn(session_id, std::move(*stream), agent, connection, run.cancel);
  co_await finish_prompt_run(agent, session_id, run.run_id);
  auto cleared = co_await send_active_run_update(connection, session_id, std::nullopt);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  auto refreshed = co_await send_turn_usage_update(agent, connection, session_id);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  zelvo_acp::PromptResponse response;
  response.stop_reason = stop_reason_of(*outcome);
  response.usage = answer_usage(*refreshed);
  co_return response;
}

boost::asio::awaitable<WorkResult<SessionRetryResponse>> retry_work(std::shared_ptr<AcpServer> agent,
                                                                    SessionRetryRequest request,
                                                                    ConnectionContext connection) {
  std::string session_id = request.session_id;
  auto begun = co_await begin_run(agent, connection, session_id);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  StartedRun run = std::move(*begun);
  if (run.cancelled_before_start) co_return SessionRetryResponse{zelvo_acp::StopReason::Cancelled};

  auto stream = co_await prepare_retry(agent->shared_services(), session_id, run.cancel);
  if (!stream) {
    co_return std::unexpected(map_session_error(stream.error(), "Failed to start retry", SessionErrorKind::InvalidParams));
  }
  auto outcome = co_await prompt_turn(session_id, std::move(*stream), agent, connection, run.cancel);
  co_await finish_prompt_run(agent, session_id, run.run_id);
  auto cleared = co_await send_active_run_update(connection, session_id, std::nullopt);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto refreshed = co_await send_turn_usage_update(agent, connection, session_id);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return SessionRetryResponse{stop_reason_of(*outcome)};
}

}  // namespace zelvo::acp
