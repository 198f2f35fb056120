#pragma once

// The MCP client's connect step as the transports of extensions use it: the initialise handshake
// over a started transport. The transports start servers and hand their transports over; the
// function that performs the handshake is the caller's (the MCP client library's connect).

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/start_records.hpp"

namespace zelvo_jsonrpc {
class Transport;
}

namespace zelvo::agents::extension {

using ConnectedClient = std::shared_ptr<zelvo_mcp::ExtensionClient>;

// Takes the transport (and releases it when the handshake fails, which ends what runs behind it)
// and a copy of the settings; gives the connected client or why the handshake failed.
using McpConnect = std::function<boost::asio::awaitable<std::expected<ConnectedClient, McpInitializeError>>(
    std::unique_ptr<zelvo_jsonrpc::Transport>, ConnectionSettings)>;

}  // namespace zelvo::agents::extension
