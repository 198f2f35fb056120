/*
 * Finds tool work that a stored conversation left unfinished and carries it on as a new run. The
 * load first gets a verdict from the conversation alone, then asks for the run, which is
 * registered, announced, checked against a fresh read of the session and given the turn slot
 * before its turn is queued on the connection. One run id and one cancellation token tie together
 * the registration, the turn and the questions asked again. Until the turn is queued, this code
 * must end the run on each way out; afterwards the queued task ends it, except when asking again
 * fails.
 */
#include "zelvo/acp/server/load_session/interrupted_work.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/permission_request.hpp"
#include "zelvo/acp/server/prompt_turn/prompt_turn.hpp"
#include "zelvo/acp/server/run_notices.hpp"
#include "zelvo/acp/server/session_runs.hpp"
#include "zelvo/acp/server/setup_notifications.hpp"
#include "zelvo/agents/remaining_tool_calls.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/turn_stream.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

ErrorObject resume_failed(std::string_view reason) {
  return internal_error(Json(with_context("Failed to resume pending tool confirmation", reason)));
}

// Ends a run this code announced, and tells the client that none is active; a failure to tell it
// is not reported, since the caller's own failure is the answer.
boost::asio::awaitable<void> abandon_resumed_run(std::shared_ptr<AcpServer> server,
                                                 zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
                                                 std::string run_id) {
  // The registration ends before the notice goes out, so a client that answers the notice with a
  // new prompt does not find this run still registered.
  co_await finish_prompt_run(server, session_id, std::move(run_id));
  auto cleared = co_await send_active_run_update(std::move(connection), std::move(session_id), std::nullopt);
  (void)cleared;
}

}  // namespace

InterruptedToolWork interrupted_tool_work(const std::optional<session::Conversation>& conversation) {
  InterruptedToolWork work;
  // The default result, nothing pending and resume false, makes the load skip the resume.
  if (!conversation) return work;
  work.pending = agents::pending_tool_confirmations(*conversation);
  // Wider than pending: if call A was approved but never ran and call B still waits, pending holds
  // only B; once B is settled and A still has no response, pending is empty and resume stays true.
  work.resume = !work.pending.empty() || agents::has_answered_tool_confirmation(*conversation);
  return work;
}

std::string new_resume_run_id() { return "resume_" + zelvo_common::new_uuid_v4(); }

boost::asio::awaitable<AcpResult<void>> reask_pending_confirmations(std::shared_ptr<AcpServer> server,
                                                                    zelvo_jsonrpc::ConnectionContext connection,
                                                                    std::string session_id,
                                                                    std::vector<pt::ToolConfirmationData> pending,
                                                                    std::optional<zelvo_common::CancellationToken> cancel) {
  for (auto& confirmation : pending) {
    // Built anew for each question because the request below consumes it, while the token inside
    // is the one the whole run shares.
    TurnContext turn{session_id, cancel};
    auto asked = co_await request_tool_permission(server->shared_services(), connection, session_id,
                                                  std::move(confirmation), std::move(turn));
    if (!asked) co_return asked;
  }
  co_return AcpResult<void>{};
}

// The parameters are taken by value because the task runs on after the function that queued it has
// returned; references into that caller would dangle.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> run_resumed_turn(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::string run_id, zelvo_common::CancellationToken cancel, agents::ReplyStreamPtr stream) {
  // The outcome is only kept here and looked at last: returning on a failed turn would leave the
  // run registered and the client believing that it is still active.
  auto outcome = co_await prompt_turn(session_id, std::move(stream), server, connection, cancel);
  auto usage = co_await send_turn_usage_update(server, connection, session_id);
  if (!usage) {
    load_log()->warn("Failed to update usage after resumed ACP turn session_id={} error={}", session_id,
                     usage.error().display());
  }
  co_await finish_prompt_run(server, session_id, run_id);
  auto cleared = co_await send_active_run_update(connection, session_id, std::nullopt);
  if (!cleared) {
    load_log()->warn("Failed to clear resumed ACP run status session_id={} error={}", session_id,
                     cleared.error().display());
  }
  if (!outcome) {
    load_log()->warn("Resumed ACP state-machine turn failed session_id={} error={}", session_id,
                     outcome.error().display());
  }
  // The load answered long ago: the work has nothing of its own to deliver.
  co_return std::expected<void, zelvo_jsonrpc::TransportError>{};
}

boost::asio::awaitable<AcpResult<void>> resume_interrupted_run(std::shared_ptr<AcpServer> server,
                                                               zelvo_jsonrpc::ConnectionContext connection,
                                                               std::string session_id,
                                                               std::vector<pt::ToolConfirmationData> pending) {
  std::string run_id = new_resume_run_id();
  zelvo_common::CancellationToken cancel;
  // The registration gets the same token as the turn and the questions below, so a cancel through
  // any of them reaches the others.
  auto started = co_await start_prompt_run(server, session_id, run_id, cancel);
  if (!started) co_return started;
  auto told = co_await send_active_run_update(connection, session_id, run_id);
  if (!told) {
    // Only the registration is undone, with no clearing notice, because the announcement itself
    // did not get through.
    co_await finish_prompt_run(server, session_id, run_id);
    co_return std::unexpected(std::move(told.error()));
  }

  auto services = server->shared_services();
  // Read again now that the run is registered, since the load's copy was taken before the replay
  // and the agent's restore and may be out of date.
  auto fresh = co_await session::get_session(*services->store, session_id, true);
  std::optional<std::string> failure;
  if (!fresh) {
    failure = fresh.error().message;
  } else if (!fresh->conversation) {
    failure = "Session " + session_id + " has no conversation";
  }
  if (failure) {
    co_await abandon_resumed_run(server, connection, session_id, run_id);
    co_return std::unexpected(resume_failed(*failure));
  }

  auto fresh_pending = agents::pending_tool_confirmations(*fresh->conversation);
  if (fresh_pending.empty() && !agents::has_answered_tool_confirmation(*fresh->conversation)) {
    // The conversation changed since the load read it: nothing is left to resume.
    co_await finish_prompt_run(server, session_id, run_id);
    // Unlike in abandon_resumed_run, a failed notice is returned here, because there is no earlier
    // error to answer with.
    auto cleared = co_await send_active_run_update(connection, session_id, std::nullopt);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return AcpResult<void>{};
  }

  auto coordinator = services->confirmations().for_session(session_id);
  // Taken before any request is registered, so a session whose turn is already held is left as it
  // was. The slot then moves into the stream.
  auto turn = try_acquire_turn_slot(*coordinator);
  if (!turn) {
    co_await abandon_resumed_run(server, connection, session_id, run_id);
    co_return std::unexpected(resume_failed(turn.error().message));
  }
  // Registered before anything is asked, so that every answer finds its waiting call.
  for (const auto& confirmation : fresh_pending) coordinator->register_request(confirmation.id);
  agents::TurnRequest request{session_id, std::nullopt, nullptr};
  // The last argument is true when only answered confirmations are left, and false while even one
  // question is open.
  auto stream = agents::new_reply_stream(services, std::move(request), cancel, std::move(*turn), fresh_pending.empty());

  auto queued = connection.queue_work(run_resumed_turn(server, connection, session_id, run_id, cancel, std::move(stream)));
  // A task that was not accepted cannot carry out its closing steps, so the run is ended here
  // instead.
  if (!queued) {
    co_await abandon_resumed_run(server, connection, session_id, run_id);
    co_return std::unexpected(send_failed(queued.error()));
  }
  auto asked = co_await reask_pending_confirmations(server, connection, session_id, std::move(pending), cancel);
  if (!asked) {
    // The turn handed over would wait for answers to questions the client never got: it stops.
    cancel.cancel();
    co_await abandon_resumed_run(server, connection, session_id, run_id);
    co_return asked;
  }
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
