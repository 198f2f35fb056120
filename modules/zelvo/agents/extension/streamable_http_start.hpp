#pragma once

// The start of a streamable HTTP extension from its resolved configuration: the pre-configured
// OAuth client, the HTTP client, the sign-in when the server asks for one, the connection with
// its protocol fallback, and the client object that serves the server's operations.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/mcp_connect.hpp"
#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp resolved, ConnectionSettings settings);

}  // namespace zelvo::agents::extension
