#pragma once

// The MCP client's handshake as every transport of an extension uses it: the connection
// settings of a start turned into the client's options, then McpClient::connect.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-mcp/mcp_client.hpp"
#include "zelvo/agents/extension/mcp_connect.hpp"

namespace zelvo::agents::extension {

// What a connection announces and how it behaves: the client name, the declared client (its
// name, version text and, when authoritative, its capability extensions) and the pinned
// protocol version; the working directory as the offered root; the per-request time-out; the
// start cell as the tool-list counter; questions to the user through the settings' service.
zelvo_mcp::McpClientOptions mcp_client_options(const ConnectionSettings& settings);

// McpClient::connect with those options. A failed handshake keeps the client's account of it,
// the transport's own error included.
boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::McpClient>, McpInitializeError>> connect_mcp_client(
    std::unique_ptr<zelvo_jsonrpc::Transport> transport, ConnectionSettings settings);

// connect_mcp_client as the McpConnect the transports take.
McpConnect mcp_client_connector();

}  // namespace zelvo::agents::extension
