#pragma once

// GET /mcp-app-proxy on the main listener: the proxy page of MCP app pages, for loopback
// clients that present the secret, with an outer policy widened by the sources the query asks
// for.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelvo/acp/mcp_app_proxy/guest_routes.hpp"
#include "zelvo/acp/transport/http_types.hpp"

namespace zelvo::acp {

// The page with `outer_csp` in place of every placeholder. The policy goes into a double-quoted
// attribute; normalised sources hold none of the characters that markup gives a meaning there,
// and should one slip through it is written as a character reference, so that the attribute
// still reads back as exactly `outer_csp`.
std::string render_proxy_page(std::string_view outer_csp);

// Query: `secret` (required), and the comma-separated source lists `connect_domains`,
// `resource_domains`, `frame_domains`, `base_uri_domains` and `script_domains`. The secret is
// tested before the peer.
boost::asio::awaitable<HttpResponse> serve_proxy_page(McpAppState state, HttpRequest request,
                                                      boost::asio::ip::tcp::endpoint peer);

}  // namespace zelvo::acp
