#pragma once

// The router of the `serve` listener: the ACP endpoint at "/acp" behind its checks and CORS
// layers, "/health" and "/status", and the MCP app routes, whose guest pages are served by a
// second loopback listener that building the router binds and starts.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zelvo/acp/transport/connection_factory.hpp"
#include "zelvo/acp/transport/request_checks.hpp"
#include "zelvo/acp/transport/router.hpp"

namespace zelvo::acp {

// The request-body limit of POST /mcp-app-guest.
inline constexpr std::size_t GUEST_STORE_BODY_LIMIT = 16 * 1024 * 1024;

// What the MCP app routes are made from, known once the guest listener is bound.
struct McpAppSetup {
  std::string access_token;
  // "http://127.0.0.1:PORT" of the guest listener.
  std::string guest_base_url;
};

struct McpAppHandlers {
  HttpHandler proxy_page;     // GET /mcp-app-proxy, main listener
  HttpHandler store_guest;    // POST /mcp-app-guest, main listener, body within GUEST_STORE_BODY_LIMIT
  HttpHandler guest_content;  // GET /mcp-app-guest, guest listener
};

using McpAppHandlersMaker = std::function<McpAppHandlers(McpAppSetup setup)>;

struct AcpRouter {
  // The routes of the main listener; `serve` adds its chat-completions route to it.
  Router router;
  std::string guest_base_url;
};

// 200 "ok" as plain text, whatever the request.
boost::asio::awaitable<HttpResponse> health(HttpRequest request, boost::asio::ip::tcp::endpoint peer);

// The "/acp" routes with their layers, outermost first: ACP CORS, the secret check (when there is
// a secret), the origin check, the transport's own CORS, the transport.
Router acp_endpoint_routes(boost::asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                           AllowedOrigins origins, std::optional<std::string> secret);

// `access_token` is the configured secret, or the token generated when none is configured; the
// ACP endpoint demands it only when `secret_configured`, the MCP app routes always.
AcpRouter build_acp_router(boost::asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                           std::string access_token, bool secret_configured, std::vector<std::string> allowed_origins,
                           const McpAppHandlersMaker& mcp_apps);

}  // namespace zelvo::acp
