/*
 * Connects a client to one of the agent's own servers, found in the registry by its key. Without a
 * container, the server gets one end of an in-memory pair and the handshake runs over the other.
 * With one, a docker command is built and handed to the stdio connection.
 */
#include "zelvo/agents/extension/builtin_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/agents/extension/builtin_extension_registry.hpp"
#include "zelvo/agents/extension/stdio_connection.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_builtin(
    ConnectionSettings settings, std::string name, std::optional<std::string> container, McpConnect connect) {
  const std::string key = config::name_to_key(name);
  auto spawn = get_builtin_extension(key);
  // Checked before the container branch, so an unknown name fails without starting Docker.
  if (!spawn) co_return std::unexpected(ExtensionError::config("Unknown extension: " + name));

  if (container) {
    static const auto log = zelvo_common::log_target("zelvo::agents::extension_manager::builtin");
    log->info("Starting builtin extension inside Docker container container={} builtin={}", *container, name);
    auto command = docker_exec_command(*container, {}, "zelvo", {"mcp", key});
    auto connecting = connect_stdio(std::move(command), std::move(settings), std::move(connect));
    auto connected = co_await std::move(connecting);
    co_return connected;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  // The server is started on its end before the handshake begins, as the handshake needs someone
  // to answer it.
  auto ends = zelvo_jsonrpc::make_memory_transport_pair(executor);
  (*spawn)(executor, std::move(ends.second));
  auto handshake = connect(std::move(ends.first), std::move(settings));
  auto connected = co_await std::move(handshake);
  if (!connected) {
    // The handshake's error is kept whole behind a shared pointer, so copies of the ExtensionError
    // share it.
    co_return std::unexpected(ExtensionError(
        ExtensionError::InitializeError{std::make_shared<const McpInitializeError>(std::move(connected.error()))}));
  }
  co_return std::move(*connected);
}

}  // namespace zelvo::agents::extension
