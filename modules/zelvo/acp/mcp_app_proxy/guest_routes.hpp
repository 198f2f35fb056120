#pragma once

// The guest side of MCP app pages. The proxy page stores an app's HTML through the main
// listener and gets back a URL on the guest listener, a loopback listener of its own, so that
// the app runs in an origin apart from the proxy page's; the guest listener serves the stored
// page under its nonce.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelvo/acp/mcp_app_proxy/guest_store.hpp"
#include "zelvo/acp/transport/http_types.hpp"

namespace zelvo::acp {

// What the MCP app routes of the main listener share; each request works on its own copy.
struct McpAppState {
  // Always checked by these routes, whether or not the ACP endpoint demands a secret.
  std::string secret_key;
  // "http://127.0.0.1:<port>" of the guest listener, without a trailing slash.
  std::string guest_base_url;
  std::shared_ptr<GuestStore> guest_store;
};

// IPv4 127.0.0.0/8 or exactly ::1. An IPv4 address in IPv6 form (::ffff:127.0.0.1) is not.
bool is_loopback_peer(const boost::asio::ip::address& address);

// POST /mcp-app-guest on the main listener: a JSON body {"secret", "html", "csp"?}; the secret
// is tested before the peer, so a wrong secret answers 401 from anywhere. Answers
// {"nonce", "guestUrl"}.
boost::asio::awaitable<HttpResponse> store_guest_content(McpAppState state, HttpRequest request,
                                                         boost::asio::ip::tcp::endpoint peer);

// GET /mcp-app-guest?nonce=... on the guest listener: the stored page, with its policy as a
// header. The listener is bound to 127.0.0.1 only, so no peer test is made here.
boost::asio::awaitable<HttpResponse> serve_guest_content(std::shared_ptr<GuestStore> store, HttpRequest request,
                                                         boost::asio::ip::tcp::endpoint peer);

}  // namespace zelvo::acp
