#include "zelvo/acp/server/session_mode.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPersistFailed = "Failed to persist zelvo_mode to session";

// The outermost message of a failed mode change. The provider manager has two ways to fail: the
// record could not be written (its text starts with that context, the store's cause after it), or
// the provider refused the mode (its text is the provider's error alone).
std::string mode_update_failure(const agents::AgentError& error) {
  if (std::string_view(error.message).starts_with(kPersistFailed)) return std::string(kPersistFailed);
  return agents::provider_rejected_mode_update(error.message).message;
}

}  // namespace

boost::asio::awaitable<AcpResult<void>> set_session_mode(std::shared_ptr<AcpServer> server, std::string session_id,
                                                         std::string mode_id) {
  auto mode = config::parse_zelvo_mode(mode_id);
  if (!mode) co_return std::unexpected(invalid_params(Json("Invalid mode: " + mode_id)));

  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  auto persisted = co_await agents::persist_zelvo_mode(*server->services().provider_manager, std::move(session_id), *mode);
  if (!persisted) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to update mode", mode_update_failure(persisted.error())))));
  }
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
