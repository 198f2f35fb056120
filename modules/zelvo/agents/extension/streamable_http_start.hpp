#pragma once

// The start of a streamable HTTP extension from its resolved configuration: the pre-configured
// OAuth client, the HTTP client, the sign-in when the server asks for one, the connection with
// its protocol fallback, and the client object that serves the server's operations.
//
// Order: with stored credentials, a sign-in from them and an authorised connection first (a
// refusal that is not for want of scope forgets them); otherwise, or when that fails, an
// unauthenticated connection; when the server refuses it for want of authorisation, one sign-in
// with the server's challenge and an authorised connection.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/mcp_connect.hpp"
#include "zelvo/agents/extension/mcp_sign_in.hpp"
#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

// With this build's sign-in (default_mcp_sign_in).
boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp resolved, ConnectionSettings settings);

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp resolved, ConnectionSettings settings, std::shared_ptr<McpSignIn> sign_in);

}  // namespace zelvo::agents::extension
