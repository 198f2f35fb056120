#pragma once

// Connecting a builtin extension: one of the servers built into the agent program, run in
// process over an in-memory connection, or, when the session's extensions run in a Docker
// container, as the container's own "zelvo mcp <key>" reached through a child process.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/mcp_connect.hpp"

namespace zelvo::agents::extension {

// Looks name_to_key(name) up among the builtin servers ("invalid config: Unknown extension: "
// and the name as configured when none is registered, also with a container), then connects:
// in process, a failed handshake is InitializeError and the server task ends with its
// connection; with a container, the command "docker exec -i <container> zelvo mcp <key>" through
// connect_stdio, whose errors pass through unchanged.
boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_builtin(
    ConnectionSettings settings, std::string name, std::optional<std::string> container, McpConnect connect);

}  // namespace zelvo::agents::extension
