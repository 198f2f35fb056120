/*
 * Brings a stored session in line with a load or fork request and decides which MCP servers go on
 * to an external agent. The refresh collects column changes in a session update, rewrites the
 * extension list in a store call of its own, and applies the collected update after that. It then
 * drops the session's provider and reads the session again, so the caller goes on with what is
 * stored. Default provider and model are resolved only for a session that lacks one of them.
 */
#include "zelvo/acp/server/client_mcp_servers.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/new_session/extension_set.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config_error.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject internal_with_cause(std::string_view context, std::string_view cause) {
  return internal_error(Json(with_context(context, cause)));
}

}  // namespace

// Provider and model name are looked up first because the settings are computed from both. The
// first failing step decides the error, so with neither configured the caller hears about the
// provider.
AcpResult<DefaultProviderModel> resolve_default_provider_model(const config::Config& config) {
  auto provider = config::get_active_provider(config);
  if (!provider) {
    return std::unexpected(
        internal_with_cause("Failed to resolve provider", config::ConfigError::not_found("ZELVO_PROVIDER").message()));
  }
  auto model = agents::config_zelvo_model(config);
  if (!model) {
    return std::unexpected(
        internal_with_cause("Failed to resolve model", config::ConfigError::not_found("ZELVO_MODEL").message()));
  }
  auto settings = zelvo_provider_types::model_config_for(*provider, *model, config);
  if (!settings) return std::unexpected(internal_with_cause("Failed to resolve model", settings.error()));
  return DefaultProviderModel{std::move(*provider), std::move(*settings)};
}

boost::asio::awaitable<AcpResult<session::Session>> refresh_client_mcp_servers(std::shared_ptr<AcpServer> server,
                                                                               session::Session session,
                                                                               std::string working_dir,
                                                                               std::vector<zelvo_acp::McpServer> servers) {
  // This reference stays valid across the awaits below because the coroutine holds the server by
  // shared pointer.
  auto& services = server->services();
  auto update = session::new_session_update(services.store, session.id);
  bool changed = false;
  if (working_dir != session.working_dir.string()) {
    update = session::session_update_working_dir(std::move(update), working_dir);
    changed = true;
  }
  // One missing half replaces both: a session with a provider but no model settings gets the
  // default provider too, so the stored pair comes from one resolution.
  if (!session.provider_name || !session.model_config) {
    auto defaults = resolve_default_provider_model(services.provider_manager->config());
    if (!defaults) co_return std::unexpected(std::move(defaults.error()));
    update = session::session_update_provider_name(std::move(update), std::move(defaults->provider));
    update = session::session_update_model_config(std::move(update), std::move(defaults->model_config));
    changed = true;
  }

  // Conversion comes before the extension list is rewritten, so a server that cannot be converted
  // ends the call with that list untouched.
  auto configs = client_mcp_servers_to_extensions(servers);
  if (!configs) co_return std::unexpected(std::move(configs.error()));
  std::set<std::string, std::less<>> names;
  for (const auto& config : *configs) names.insert(config.name());

  std::size_t removed = 0;
  // Captures by reference: names, configs and removed live in this coroutine's frame, which
  // outlasts the awaited store call. The count has to leave through removed because the callback's
  // own result carries only success or an error.
  const session::ExtensionDataChange change = [&](session::ExtensionData& data) -> session::StoreResult<void> {
    auto refreshed = session::refresh_client_extensions(data, names, *configs);
    if (!refreshed) return std::unexpected(session::StoreError::invalid(std::move(refreshed.error())));
    removed = *refreshed;
    return {};
  };
  auto rewritten = co_await session::store_update_extension_data(*services.store, session.id, change);
  if (!rewritten) {
    co_return std::unexpected(internal_with_cause("Failed to refresh the client's MCP servers", rewritten.error().message));
  }

  // Any client server forces the reload even when nothing was removed, since the list just
  // rewritten may differ from the record passed in. With no servers, no removals and the same
  // directory, that record is still current.
  if (removed == 0 && servers.empty() && !changed) co_return session;

  auto applied = co_await session::store_apply_session_update(*services.store, std::move(update));
  if (!applied) co_return std::unexpected(internal_with_cause("Failed to update session", applied.error().message));
  // The next use builds the provider again from what is stored now.
  services.provider_manager->remove(session.id);
  auto reloaded = co_await session::get_session(*services.store, session.id, true);
  if (!reloaded) co_return std::unexpected(internal_with_cause("Failed to reload session", reloaded.error().message));
  co_return std::move(*reloaded);
}

// Only HTTP and SSE are tested by type; whatever else the variant holds passes. A new server kind
// would therefore be forwarded until a case is added here.
bool filter_mcp_servers_for_agent(bool agent_supports_http, const zelvo_acp::McpServer& server) {
  const auto log = zelvo_common::log_target("zelvo::acp::provider");
  if (const auto* http = std::get_if<zelvo_acp::McpServerHttp>(&server)) {
    if (agent_supports_http) return true;
    log->debug("skipping HTTP server, agent lacks capability name={}", http->name);
    return false;
  }
  if (const auto* sse = std::get_if<zelvo_acp::McpServerSse>(&server)) {
    log->debug("skipping SSE server, unsupported name={}", sse->name);
    return false;
  }
  return true;
}

}  // namespace zelvo::acp
