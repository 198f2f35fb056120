/*
 * Ends sessions by closing or deleting them, and converts the retry request and answer to and from
 * JSON. Closing touches only this connection's hold on the session: its entry goes, further
 * requests are refused and the connection is detached, while nothing is deleted from the store.
 * Deleting cancels the active run, removes the stored session and then releases what the services
 * keep for it.
 */
#include "zelvo/acp/server/dispatch/session_work.hpp"

#include "zelvo-common/log.hpp"
#include "zelvo-acp/protocol_tables.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/session/session_deletion.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// Ties the snake-case key to its member; read_session_retry_request reads through this table, so a
// renamed key changes what clients must send.
constexpr auto describe(zelvo_common::Described<SessionRetryRequest>) {
  using namespace zelvo_common::table;
  using R = SessionRetryRequest;
  return record<R>("struct SessionRetryRequest", required("session_id", &R::session_id));
}

constexpr auto describe(zelvo_common::Described<SessionRetryResponse>) {
  using namespace zelvo_common::table;
  using R = SessionRetryResponse;
  return record<R>("struct SessionRetryResponse", required("stop_reason", &R::stop_reason));
}

void write_json(zelvo_common::JsonWriter& w, const SessionRetryResponse& response) {
  zelvo_common::write_described(w, response);
}

std::expected<SessionRetryRequest, std::string> read_session_retry_request(const Json& params) {
  return zelvo_common::read_from_value(
      params, [](const zelvo_common::JsonNode& node) { return zelvo_common::read_described<SessionRetryRequest>(node); });
}

boost::asio::awaitable<WorkResult<zelvo_acp::CloseSessionResponse>> close_session_work(std::shared_ptr<AcpServer> agent,
                                                                                      std::string session_id) {
  {
    // One lock covers both changes, so no other holder of the mutex finds the session gone but not
    // yet marked closed. The block ends before the detach, so the mutex is not held while that is
    // awaited.
    auto guard = co_await agent->sessions_mutex.lock();
    agent->sessions.erase(session_id);
    // Requests for the session are refused on this connection until it loads it again.
    agent->closed_sessions.insert(session_id);
  }
  co_await detach_session(agent->services(), session_id, agent->connection_key());
  server_log()->info("ACP session closed session_id={}", session_id);
  co_return zelvo_acp::CloseSessionResponse{};
}

boost::asio::awaitable<WorkResult<zelvo_acp::DeleteSessionResponse>> delete_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::DeleteSessionRequest request) {
  std::string session_id = std::move(request.session_id);
  auto& services = agent->services();
  // Cancelled first, so that a running turn is told to stop before its session is removed. Nothing
  // here waits for the turn to end.
  services.runtime->active_runs()->cancel(session_id);
  auto deleted = co_await session::delete_session(*services.store, session_id);
  // Returns before the release, so a session that could not be deleted keeps its services, though
  // its run has already been cancelled.
  if (!deleted) co_return std::unexpected(internal_error(Json(deleted.error().message)));
  co_await agents::release_session_locked(services, session_id);
  co_return zelvo_acp::DeleteSessionResponse{};
}

}  // namespace zelvo::acp
