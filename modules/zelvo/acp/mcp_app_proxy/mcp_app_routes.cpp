/*
 * Builds three route handlers around one in-memory store, so that a page posted through one
 * handler can be read back through another. Each call makes a store of its own, which lives as
 * long as some handler still holds it.
 */
#include "zelvo/acp/mcp_app_proxy/mcp_app_routes.hpp"

#include "zelvo/acp/mcp_app_proxy/guest_routes.hpp"
#include "zelvo/acp/mcp_app_proxy/guest_store.hpp"
#include "zelvo/acp/mcp_app_proxy/proxy_page.hpp"

namespace zelvo::acp {

McpAppHandlers mcp_app_handlers(McpAppSetup setup) {
  auto store = std::make_shared<GuestStore>();
  // The store is shared by pointer, not moved, because the guest handler below captures it as
  // well.
  McpAppState state{std::move(setup.access_token), std::move(setup.guest_base_url), store};
  McpAppHandlers handlers;
  handlers.proxy_page = [state](HttpRequest request, boost::asio::ip::tcp::endpoint peer) {
    return serve_proxy_page(state, std::move(request), peer);
  };
  handlers.store_guest = [state](HttpRequest request, boost::asio::ip::tcp::endpoint peer) {
    return store_guest_content(state, std::move(request), peer);
  };
  // Captures the store alone, so the access token and base URL are not carried into the guest
  // route.
  handlers.guest_content = [store](HttpRequest request, boost::asio::ip::tcp::endpoint peer) {
    return serve_guest_content(store, std::move(request), peer);
  };
  return handlers;
}

}  // namespace zelvo::acp
