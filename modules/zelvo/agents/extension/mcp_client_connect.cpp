/*
 * Maps an extension's connection settings to MCP client options and runs the handshake with them.
 * The connector wraps that coroutine in the callable the transports take, turning the client into
 * a ConnectedClient and passing a failure through unchanged.
 */
#include "zelvo/agents/extension/mcp_client_connect.hpp"

#include <utility>

namespace zelvo::agents::extension {

zelvo_mcp::McpClientOptions mcp_client_options(const ConnectionSettings& settings) {
  const auto& details = settings.client_details;
  zelvo_mcp::McpClientOptions options;
  options.client_identity.default_name = settings.client_name;
  options.client_identity.protocol_version = details.protocol_version;
  options.client_identity.mcp_apps = details.mcp_apps;
  // Overrides are attached only when at least one of the three is declared; otherwise the field
  // keeps its default.
  if (details.declared_name || details.declared_other || details.capabilities_authoritative) {
    zelvo_mcp::ClientOverrides overrides;
    overrides.name = details.declared_name;
    overrides.version = details.declared_other;
    // Capabilities that are not authoritative are left out even when present, while authoritative
    // ones set use_extensions even when the map is empty.
    if (details.capabilities_authoritative) {
      overrides.use_extensions = true;
      for (const auto& [id, value] : details.capabilities) overrides.extensions[id] = value;
    }
    options.client_identity.overrides = std::move(overrides);
  }
  options.working_dir = settings.working_dir;
  // A zero or negative time-out leaves the client's default in place.
  if (settings.timeout.count() > 0) options.timeout = settings.timeout;
  if (settings.service_handle) options.action_required = settings.service_handle->action_required;
  options.tool_list_version = settings.start_cell;
  return options;
}

boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::McpClient>, McpInitializeError>> connect_mcp_client(
    std::unique_ptr<zelvo_jsonrpc::Transport> transport, ConnectionSettings settings) {
  auto connected = co_await zelvo_mcp::McpClient::connect(std::move(transport), mcp_client_options(settings));
  if (!connected) co_return std::unexpected(McpInitializeError::from(std::move(connected.error())));
  co_return std::move(*connected);
}

McpConnect mcp_client_connector() {
  // The lambda captures nothing and takes both arguments by value, so they live in the coroutine's
  // own frame and stay valid across the await.
  return [](std::unique_ptr<zelvo_jsonrpc::Transport> transport,
            ConnectionSettings settings) -> boost::asio::awaitable<std::expected<ConnectedClient, McpInitializeError>> {
    auto connected = co_await connect_mcp_client(std::move(transport), std::move(settings));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return ConnectedClient(std::move(*connected));
  };
}

}  // namespace zelvo::agents::extension
