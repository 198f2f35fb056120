/*
 * Connects to an MCP server over streamable HTTP and classifies the ways this can fail. Each
 * attempt builds its own transport and performs one handshake; a failure that looks like a
 * disagreement over the protocol revision leads to a second attempt with a pinned revision. The
 * authorised entry point builds the HTTP client first and wraps a failed handshake as an
 * ExtensionError. The predicates later unwrap that error to tell whether sign-in is needed and
 * which challenge to answer.
 */
#include "zelvo/agents/extension/streamable_http_connection.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "zelvo-common/text.hpp"
#include "zelvo/agents/extension/extension_http_client.hpp"
#include "zelvo/agents/extension/mcp_client_connect.hpp"
#include "zelvo/agents/extension/streamable_http_transport.hpp"

namespace zelvo::agents::extension {

using zelvo_jsonrpc::TransportError;
using zelvo_mcp::McpConnectError;

namespace {

// The pointer refers into the error passed in and must not outlive it. Null means the failure did
// not come from the transport or carries no detail.
const TransportError* transport_cause(const McpInitializeError& error) {
  if (!error.cause || error.cause->kind != McpConnectError::Kind::Transport || !error.cause->transport) return nullptr;
  return &*error.cause->transport;
}

const McpInitializeError* initialize_cause(const ExtensionError& error) {
  const auto* init = error.get_if<ExtensionError::InitializeError>();
  return init && init->error ? init->error.get() : nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One handshake over a fresh transport.
boost::asio::awaitable<HttpConnectResult> connect_once(const zelvo_http::HttpClient& client, const std::string& uri,
                                                       const ServerAuthorization& authorization,
                                                       ConnectionSettings settings) {
  StreamableHttpOptions options;
  options.uri = uri;
  options.access_tokens = authorization;
  // The client's per-request limit governs; the transport must not give up first.
  if (settings.timeout > options.request_timeout) options.request_timeout = settings.timeout;
  auto transport = StreamableHttpTransport::create(co_await boost::asio::this_coro::executor, client, std::move(options));
  if (!transport) {
    // Copied out first, because the whole error, message included, is moved into the same
    // expression below.
    auto message = transport.error().message;
    // A transport that cannot be created is reported as a failed handshake with a transport cause,
    // so that callers handle one error type and the checks below can inspect it.
    co_return std::unexpected(McpInitializeError::from(
        McpConnectError{McpConnectError::Kind::Transport, std::move(message), std::move(transport.error())}));
  }
  auto connected = co_await connect_mcp_client(std::move(*transport), std::move(settings));
  co_return connected;
}

}  // namespace

// A transport cause decides alone: its kind, or a message that begins with the 401 or 403
// response. The error's own text is searched only when there is no such cause. So a transport
// error for HTTP 500 that merely mentions "Auth required" further on does not ask for sign-in.
bool is_auth_required(const McpInitializeError& error) {
  if (const auto* transport = transport_cause(error)) {
    if (transport->kind == TransportError::Kind::AuthRequired) return true;
    return transport->message.starts_with("unexpected server response: HTTP 401") ||
           transport->message.starts_with("unexpected server response: HTTP 403");
  }
  const auto& text = error.message;
  return contains(text, "unexpected server response: HTTP 401") ||
         contains(text, "unexpected server response: HTTP 403") || contains(text, "Auth required") ||
         contains(text, "Authorization required");
}

bool is_auth_required(const ExtensionError& error) {
  const auto* cause = initialize_cause(error);
  return cause && is_auth_required(*cause);
}

bool is_auth_required(const HttpConnectResult& result) { return !result && is_auth_required(result.error()); }

// Narrower than is_auth_required: a bare 401 recognised only by its message counts as requiring
// authorisation but gives no challenge here.
std::optional<std::string> auth_challenge(const McpInitializeError& error) {
  const auto* transport = transport_cause(error);
  if (!transport || transport->kind != TransportError::Kind::AuthRequired) return std::nullopt;
  return transport->challenge;
}

std::optional<std::string> auth_challenge(const ExtensionError& error) {
  const auto* cause = initialize_cause(error);
  return cause ? auth_challenge(*cause) : std::nullopt;
}

// Two signs count: the text "empty sse stream" or a connection closed during the handshake. With a
// revision already pinned the answer is no, since another attempt would not be a fallback but
// would override the caller's choice.
bool is_protocol_negotiation_failure(const HttpConnectResult& result, const ConnectionSettings& settings) {
  if (result || settings.client_details.protocol_version) return false;
  const auto& error = result.error();
  if (contains(error.message, "empty sse stream")) return true;
  return error.cause && error.cause->kind == McpConnectError::Kind::Closed;
}

boost::asio::awaitable<HttpConnectResult> connect_streamable_http(zelvo_http::HttpClient client, std::string uri,
                                                                  ServerAuthorization authorization,
                                                                  ConnectionSettings settings) {
  // The settings are copied for the first attempt, because the check and a possible second attempt
  // still need them.
  auto connected = co_await connect_once(client, uri, authorization, settings);
  if (is_protocol_negotiation_failure(connected, settings)) {
    // Changes this coroutine's own copy; the revision the caller holds stays unset.
    settings.client_details.protocol_version = std::string(kFallbackProtocolVersion);
    // There is no third attempt: whatever this one gives is the result, and its error replaces the
    // first.
    auto again = co_await connect_once(client, uri, authorization, std::move(settings));
    co_return again;
  }
  co_return connected;
}

boost::asio::awaitable<std::expected<McpClientPtr, ExtensionError>> connect_streamable_http_authorized(
    ServerAuthorization authorization, std::string uri, config::TextMap headers, ConnectionSettings settings) {
  // A client that cannot be built is returned as its own error, unwrapped, before any handshake.
  // The address is read here and moved only afterwards.
  auto client = build_extension_http_client(headers, uri);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto connected =
      co_await connect_streamable_http(std::move(*client), std::move(uri), std::move(authorization), std::move(settings));
  // Wrapped as InitializeError, the kind that is_auth_required and auth_challenge look for in an
  // ExtensionError; under another kind a demand for sign-in would go unnoticed.
  if (!connected) co_return std::unexpected(initialize_error(std::move(connected.error())));
  co_return std::move(*connected);
}

ExtensionError initialize_error(McpInitializeError error) {
  // Held by shared pointer to const, so copies of the ExtensionError share one unchanging cause.
  return ExtensionError(ExtensionError::InitializeError{std::make_shared<const McpInitializeError>(std::move(error))});
}

}  // namespace zelvo::agents::extension
