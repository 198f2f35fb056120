#pragma once

// The connection to a streamable HTTP extension: the MCP handshake over the streamable HTTP
// transport, with or without a server authorisation, and its one fallback to the older protocol
// revision for servers that do not speak the current one. Also the questions the start asks of a
// failed connection: whether the server wants a sign-in, and with which challenge.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-http/http_client.hpp"
#include "zelvo-mcp/mcp_client.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/mcp_sign_in.hpp"
#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

// The revision a connection falls back to once, when the server ends the handshake offered with
// the current one without an answer.
inline constexpr std::string_view kFallbackProtocolVersion = "2025-11-25";

// What a client object keeps in order to connect again later. Never changed once built.
struct HttpConnectionSettings {
  std::string uri;
  // The extension's name, also the name of its stored sign-in credentials.
  std::string name;
  ConnectionSettings connection_settings;
  std::optional<OAuthClientSettings> oauth_client;
  config::TextMap headers;
};

using McpClientPtr = std::shared_ptr<zelvo_mcp::McpClient>;
using HttpConnectResult = std::expected<McpClientPtr, McpInitializeError>;

// Whether a failed connection was refused for want of authorisation: the transport's 401 or
// insufficient-scope refusal, or an unexpected 401 or 403 answer; without the transport's own
// error, whether the text says so. A connected result never is.
bool is_auth_required(const McpInitializeError& error);
bool is_auth_required(const ExtensionError& error);
bool is_auth_required(const HttpConnectResult& result);

// The server's WWW-Authenticate value carried by a transport refusal; none for any other error.
std::optional<std::string> auth_challenge(const McpInitializeError& error);
std::optional<std::string> auth_challenge(const ExtensionError& error);

// Whether a failed connection is the server's way of not speaking the offered revision (the
// stream ended without an answer, or the connection closed before the initialize answer) while
// `settings` pin no revision.
bool is_protocol_negotiation_failure(const HttpConnectResult& result, const ConnectionSettings& settings);

// The handshake over `client` to `uri`, every request carrying the token of `authorization`
// when there is one, with the one fallback to kFallbackProtocolVersion.
boost::asio::awaitable<HttpConnectResult> connect_streamable_http(zelvo_http::HttpClient client, std::string uri,
                                                                  ServerAuthorization authorization,
                                                                  ConnectionSettings settings);

// The authorised connection: the extension's HTTP client from `headers`, then
// connect_streamable_http. Fails with the HTTP client's ConfigError, or an InitializeError.
boost::asio::awaitable<std::expected<McpClientPtr, ExtensionError>> connect_streamable_http_authorized(
    ServerAuthorization authorization, std::string uri, config::TextMap headers, ConnectionSettings settings);

// An InitializeError of `error`.
ExtensionError initialize_error(McpInitializeError error);

}  // namespace zelvo::agents::extension
