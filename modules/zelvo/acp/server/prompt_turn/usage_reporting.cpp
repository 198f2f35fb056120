/*
 * Tells the client how much of the context a session uses and what it has cost. Each report loads
 * the session afresh, adds the usage totals when they can be read, and resolves the context limit
 * only if the caller does not hold one yet. The limit lives with the caller, by reference, so it
 * must outlive the awaited call.
 */
#include "zelvo/acp/server/prompt_turn/usage_reporting.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/usage_notices.hpp"
#include "zelvo/agents/context_limit.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_usage.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject failed(std::string_view context, std::string_view cause) {
  return internal_error(Json(with_context(context, cause)));
}

}  // namespace

boost::asio::awaitable<AcpResult<std::uint64_t>> session_context_limit(agents::AgentServices& services,
                                                                       session::Session session) {
  auto& providers = *services.provider_manager;
  // The provider is resolved before the model is checked, so a session lacking both reports the
  // provider's failure. The limit needs both: the provider is asked about the session's model
  // name.
  auto provider = co_await agents::ensure_session_provider(providers, session.id);
  if (!provider) co_return std::unexpected(failed("Failed to resolve session provider", provider.error().message));
  if (!session.model_config) co_return std::unexpected(internal_error(Json("Session has no model")));
  auto limit = co_await agents::resolve_context_limit(**provider, session.model_config->model_name, providers.config());
  if (!limit) co_return std::unexpected(failed("Failed to resolve context limit", limit.error().message()));
  co_return static_cast<std::uint64_t>(*limit);
}

boost::asio::awaitable<AcpResult<session::Session>> send_session_usage_update(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::optional<std::uint64_t>& context_limit) {
  auto& services = server->services();
  auto loaded = co_await session::get_session(*services.store, session_id, false);
  if (!loaded) co_return std::unexpected(failed("Failed to load session", loaded.error().message));
  // Totals are optional: if reading them fails, the error is dropped and the update is built
  // without them, whereas a session that fails to load ends the call.
  auto tree = co_await session::session_usage_tree(*services.store, session_id);
  std::optional<session::SessionUsageTotals> totals;
  if (tree) totals = std::move(*tree);

  if (!context_limit) {
    auto resolved = co_await session_context_limit(services, *loaded);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // Written only on success, so after a failure the caller's value stays empty and the next
    // report tries again. With a value already there, the provider is not consulted at all.
    context_limit = *resolved;
  }

  auto updates = usage_update_with_cost(*loaded, totals, *context_limit);
  const bool custom_notifications = AcpServer::flag(server->supports_custom_notifications);
  auto sent = co_await send_usage_updates(std::move(connection), session_id, std::move(updates), custom_notifications);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The loaded session is returned so that a caller needing it can avoid a second load.
  co_return std::move(*loaded);
}

boost::asio::awaitable<AcpResult<void>> send_usage_update(std::shared_ptr<AcpServer> server,
                                                          zelvo_jsonrpc::ConnectionContext connection,
                                                          std::string session_id,
                                                          std::optional<std::uint64_t>& context_limit) {
  auto sent = co_await send_session_usage_update(std::move(server), std::move(connection), std::move(session_id),
                                                 context_limit);
  // Drops the session and keeps just success or the error, for callers that only need the report
  // sent.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
