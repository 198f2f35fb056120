/*
 * A prompt's run is registered with the shared active runs, ended once, and its session released
 * if the client closed it meanwhile. start_prompt_run registers the run while the session's agent
 * is being prepared; finish_prompt_run and ActiveRunGuard both end it through end_run. Whichever
 * comes second finds the run gone and changes nothing, because ending depends on the run id still
 * matching.
 */
#include "zelvo/acp/server/session_runs.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-common/uuid.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_agent.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// Only a busy refusal carries the id of the running turn, so only that message can name it; the
// other kind gets the Live text.
ErrorObject run_refused(const agents::ActiveRunError& refusal) {
  if (refusal.kind == agents::ActiveRunError::Kind::Busy) {
    return invalid_params(Json("session already has active run `" + refusal.running_turn_id +
                               "`; use _zelvo/unstable/session/steer"));
  }
  return invalid_params(Json("session already has an active Live run"));
}

// Ends the run when it is still `run_id`, and then the session's per-run state; true when it did.
bool end_run(agents::AgentServices& services, std::string_view session_id, std::string_view run_id) {
  // The run is finished before anything is cleared, and a mismatch stops here: a late end of run A
  // must not wipe the state of run B that has since taken the session.
  if (!services.runtime->active_runs()->finish(session_id, run_id)) return false;
  services.runtime->clear(session_id);
  return true;
}

}  // namespace

agents::AgentResult<agents::TurnGuard> try_acquire_turn_slot(agents::ToolConfirmationCoordinator& coordinator) {
  return coordinator.try_begin_turn();
}

std::string new_run_id() { return "run_" + zelvo_common::new_uuid_v4(); }

boost::asio::awaitable<AcpResult<void>> start_prompt_run(std::shared_ptr<AcpServer> server, std::string session_id,
                                                         std::string run_id, zelvo_common::CancellationToken cancel) {
  auto client = co_await session_client(*server, session_id);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto context = session_client_context(*server, *client);
  agents::SessionAgentEntry entry{std::move(context.profile), std::move(context.session_name_sender)};
  auto& services = server->services();
  auto runs = services.runtime->active_runs();
  // The callback needs its own copy, since `session_id` is moved away in the same call that
  // receives the callback.
  std::string admitted_session = session_id;
  // Everything is captured by value, so the callback does not depend on this function's locals.
  // Registration is left to prepare_session_agent, which hands back the refusal of `begin` as its
  // error.
  auto admit = [runs, admitted_session, run_id, cancel]() { return runs->begin(admitted_session, run_id, cancel); };
  auto started = co_await agents::prepare_session_agent(services, server->connection_key(), std::move(entry),
                                                        std::move(session_id), std::move(admit));
  if (!started) co_return std::unexpected(run_refused(started.error()));
  co_return AcpResult<void>{};
}

boost::asio::awaitable<void> finish_prompt_run(std::shared_ptr<AcpServer> server, std::string session_id,
                                               std::string run_id) {
  auto& services = server->services();
  end_run(services, session_id, run_id);
  bool closed = co_await is_session_closed(*server, session_id);
  if (!closed) co_return;
  // Closed while the run lasted: what the close left for the run goes now, unless another
  // connection took the session up again.
  auto guard = co_await services.runtime->lock_session(session_id);
  // The check is made under the session's lock, after both waits, because another connection may
  // have attached the session since the close was seen.
  if (!services.runtime->contains(session_id)) co_await services.release_session(session_id);
}

ActiveRunGuard::ActiveRunGuard(std::string session_id, std::string run_id,
                               std::shared_ptr<agents::AgentServices> services, zelvo_common::CancellationToken cancel)
    : session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      services_(std::move(services)),
      cancel_(std::move(cancel)) {}

ActiveRunGuard::~ActiveRunGuard() {
  // The token is triggered even if finish_prompt_run already ended the run. A destructor cannot
  // await, so releasing a closed session is left to finish_prompt_run; without services only the
  // token is triggered.
  cancel_.cancel();
  if (services_) end_run(*services_, session_id_, run_id_);
}

}  // namespace zelvo::acp
