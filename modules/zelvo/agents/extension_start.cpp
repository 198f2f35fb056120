/*
 * Turns one extension's configuration into a connected client and packs the two into an outcome.
 * start_extension resolves the configuration, then gathers the working directory, container and
 * start cell in a StartPlace, which the helpers read by reference while they connect. Every route
 * yields the same ConnectResult, so errors, declined starts and successes are told apart in one
 * place at the end. The resolved configuration has to stay put until the connection is made,
 * because the transport settings are read through pointers and references into it.
 */
#include "zelvo/agents/extension_start.hpp"

#include <utility>
#include <variant>

#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/extension/builtin_connection.hpp"
#include "zelvo/agents/extension/extension_environment.hpp"
#include "zelvo/agents/extension/mcp_client_connect.hpp"
#include "zelvo/agents/extension/start_settings.hpp"
#include "zelvo/agents/extension/stdio_connection.hpp"
#include "zelvo/agents/extension/streamable_http_start.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_factories.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo-common/json_writer.hpp"

namespace zelvo::agents {

using extension::ConnectedClient;
using extension::ExtensionError;
using extension::StartedExtension;
using extension::StartOutcome;
using ConnectResult = std::expected<ConnectedClient, ExtensionError>;

namespace {

constexpr std::string_view kSessionIdVariable = "AGENT_SESSION_ID";

// The manager's own configuration wins; the process-wide one serves a manager that has none.
const config::Config& config_store(const ExtensionManager& manager) {
  return manager.config() ? *manager.config() : config::Config::global();
}

// Everything one start reads besides the configuration.
struct StartPlace {
  // Borrowed from start_extension's coroutine frame, so a StartPlace must not outlive the start
  // that made it.
  const ExtensionStartRequest& request;
  std::filesystem::path working_dir;
  std::optional<std::string> container;
  extension::StartCell start_cell;

  // Hands over copies of the directory and the cell, so the place stays usable afterwards.
  extension::ConnectionSettings settings(std::optional<std::uint64_t> configured_timeout) const {
    return build_connection_settings(*request.manager, *request.client, start_cell, configured_timeout, working_dir);
  }
};

boost::asio::awaitable<ConnectResult> start_stdio(const config::ExtensionConfig::Stdio& stdio, const StartPlace& place) {
  // A copy, because the resolved configuration is later stored in the outcome and should not carry
  // the session variable.
  auto environment = stdio.envs;
  // Assigning, not just inserting, makes the session's id win over a configured variable of the
  // same name.
  environment.insert_or_assign(std::string(kSessionIdVariable), place.request.session_id);
  extension::OsvCheckOptions osv;
  auto connected = co_await extension::connect_stdio_extension(
      place.settings(stdio.timeout), stdio.cmd, stdio.args, extension::Envs(std::move(environment)), place.container,
      extension::mcp_client_connector(), osv);
  co_return connected;
}

boost::asio::awaitable<ConnectResult> start_builtin(const std::string& name, std::optional<std::uint64_t> timeout,
                                                    const StartPlace& place) {
  auto connected =
      co_await extension::connect_builtin(place.settings(timeout), name, place.container, extension::mcp_client_connector());
  co_return connected;
}

ExtensionError not_in_this_build(const std::string& name) {
  return ExtensionError::start_failed("the platform extension " + name + " is not available in this build");
}

// Whether the key names a platform extension this build does not have.
bool platform_extension_missing(const std::string& key) {
  // Missing means listed in the registry but without a factory. A key the registry lacks gives
  // false, since it may still name an ordinary built-in server.
  const auto& known = platform_extension_registry();
  auto it = known.find(key);
  return it != known.end() && !PlatformExtensionFactories::global().find(key);
}

// The registry's in-process extension of that key: its client, none when the factory declines,
// or an error when this build has no factory for it.
std::expected<ConnectedClient, ExtensionError> start_platform(const std::string& key, const std::string& name,
                                                              const ExtensionManager& manager,
                                                              const std::shared_ptr<ExtensionManager>& owner) {
  auto factory = PlatformExtensionFactories::global().find(key);
  // An absent factory is an error, which keeps it apart from a factory that runs and declines by
  // returning an empty client.
  if (!factory) return std::unexpected(not_in_this_build(name));
  PlatformExtensionHandles handles{.provider_manager = manager.provider_manager(),
                                   .session_store = manager.store_handle(),
                                   .extension_manager = owner};
  return factory(std::move(handles));
}

}  // namespace

extension::ConnectionSettings build_connection_settings(const ExtensionManager& manager, const ClientProfile& profile,
                                                        extension::StartCell start_cell,
                                                        std::optional<std::uint64_t> configured_timeout,
                                                        std::filesystem::path working_dir) {
  // Each call makes a new service handle around the manager's action-required service, so two
  // starts do not share one.
  return extension::ConnectionSettings{
      .client_name = profile.name,
      .working_dir = std::move(working_dir),
      .extra = std::nullopt,
      .client_details = profile.details(),
      .timeout = extension::effective_timeout(configured_timeout, config_store(manager)),
      .service_handle = std::make_shared<extension::ServerRequestService>(
          extension::ServerRequestService{.action_required = manager.action_required()}),
      .start_cell = std::move(start_cell),
  };
}

// The request is taken by value so that it lives in the coroutine frame across every suspension;
// place keeps a reference to it.
boost::asio::awaitable<StartOutcome> start_extension(ExtensionStartRequest request) {
  if (!request.manager || !request.client)
    co_return StartOutcome(ExtensionError::start_failed("the extension start has no manager or client profile"));
  const auto& store = config_store(*request.manager);
  auto resolved = extension::resolve_extension_config(request.config, store);
  if (!resolved) co_return StartOutcome(std::move(resolved.error()));

  StartPlace place{.request = request, .working_dir = {}, .container = {}, .start_cell = extension::make_start_cell()};
  // Points into resolved and is null for the other types. It must not be used once resolved has
  // been moved into the result.
  const auto* stdio = std::get_if<config::ExtensionConfig::Stdio>(&resolved->variant());
  // The extension's own directory goes before the session's: cwd "/srv/a" with a scope directory
  // "/home/b" starts in "/srv/a". With neither, the path stays empty.
  if (stdio && stdio->cwd) {
    place.working_dir = std::filesystem::path(*stdio->cwd);
  } else if (request.scope) {
    place.working_dir = request.scope->working_dir;
  }
  if (request.scope) place.container = request.scope->container;

  const auto& registry = config::PlatformExtensionRegistry::global();
  // Default-constructed, this is a success holding an empty client, which would read as a declined
  // start, so each branch below has to assign it.
  ConnectResult client;
  if (stdio) {
    client = co_await start_stdio(*stdio, place);
  } else if (const auto* builtin = std::get_if<config::ExtensionConfig::Builtin>(&resolved->variant())) {
    const auto key = config::name_to_key(builtin->name);
    // The order of the tests picks the route: a key in the configuration's registry runs
    // in-process, a known platform key without a factory is an error, and any other key goes to a
    // built-in server.
    if (registry.contains(key)) {
      client = start_platform(key, builtin->name, *request.manager, request.manager);
    } else if (platform_extension_missing(key)) {
      client = std::unexpected(not_in_this_build(builtin->name));
    } else {
      client = co_await start_builtin(builtin->name, builtin->timeout, place);
    }
  } else if (const auto* platform = std::get_if<config::ExtensionConfig::Platform>(&resolved->variant())) {
    const auto key = config::name_to_key(platform->name);
    if (registry.contains(key)) {
      client = start_platform(key, platform->name, *request.manager, request.manager);
    } else if (platform_extension_missing(key)) {
      client = std::unexpected(not_in_this_build(platform->name));
    } else {
      client = co_await start_builtin(platform->name, std::nullopt, place);
    }
  } else {
    // Taken without a test: std::get throws std::bad_variant_access if a further alternative ever
    // reaches this branch.
    const auto& http = std::get<config::ExtensionConfig::StreamableHttp>(resolved->variant());
    client = co_await extension::connect_streamable_http_extension(http, place.settings(http.timeout));
  }
  if (!client) co_return StartOutcome(std::move(client.error()));
  // The expected holds an error or a client, and a client that is itself empty means a declined
  // start, not a failure.
  if (!*client) co_return StartOutcome(extension::StartDeclined{});

  // Asked for before the client is moved into the record below.
  auto server_info = (*client)->get_info();
  // The record keeps both forms: config and key come from the request as given, so resolving does
  // not alter the key, while resolved_config is what the connection was made with.
  auto started = std::make_shared<StartedExtension>(StartedExtension{
      .server_info = server_info ? std::optional(zelvo_common::to_json_value(*server_info)) : std::nullopt,
      .config = request.config,
      .resolved_config = std::move(*resolved),
      .key = request.config.key(),
      .client = std::move(*client),
      .start_cell = place.start_cell,
  });
  co_return StartOutcome(std::shared_ptr<const StartedExtension>(std::move(started)));
}

ExtensionStarter default_extension_starter() {
  return [](ExtensionStartRequest request) { return start_extension(std::move(request)); };
}

}  // namespace zelvo::agents
