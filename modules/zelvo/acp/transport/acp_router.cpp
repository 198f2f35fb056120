/*
 * Builds the handlers that a request head passes before it reaches the ACP transport, and joins
 * them with the plain and MCP app routes. A check is a Layer: given an inner handler it returns a
 * new one, which either answers at once or awaits `inner`. The state of a check sits in a const
 * object shared by its requests. The guest listener has to be bound before the MCP app handlers
 * are made, because they need its URL.
 */
#include "zelvo/acp/transport/acp_router.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>

#include "zelvo/acp/transport/acp_http_transport.hpp"
#include "zelvo/acp/transport/cors.hpp"
#include "zelvo/acp/transport/guest_listener.hpp"

namespace zelvo::acp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Tab is the one control character that passes; an empty value passes too. The cast matters where
// char is signed: byte 0xE9 would be negative there and fail the 0x20 test, whereas as 233 it
// passes.
constexpr bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}
static_assert(is_header_value(INTERNAL_ORIGIN), "static origin is valid");

// The view points into the request's own storage, so use it before `request` is changed or moved.
// A header that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> first_header(const HttpRequest& request, std::string_view name) {
  const auto it = request.find(beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

struct SecretCheck {
  std::string secret;
  HeadHandler inner;
};

// Never logs: the secret and what was presented in its place stay out of every log.
asio::awaitable<HeadOutcome> check_secret(std::shared_ptr<const SecretCheck> check, HttpRequest head,
                                          tcp::endpoint peer) {
  const std::string_view target(head.target().data(), head.target().size());
  if (!request_has_secret(check->secret, first_header(head, "x-secret-key"), target)) {
    co_return HeadOutcome{HttpAnswer{empty_response(401)}};
  }
  HeadOutcome outcome = co_await check->inner(std::move(head), peer);
  co_return outcome;
}

// The secret is copied, not moved, into each SecretCheck, so one layer can wrap several handlers.
// The coroutine is a free function that takes the shared_ptr by value: its frame keeps the state
// alive, whatever becomes of the closure.
Layer secret_check_layer(std::string secret) {
  return [secret = std::move(secret)](HeadHandler inner) -> HeadHandler {
    auto check = std::make_shared<const SecretCheck>(SecretCheck{secret, std::move(inner)});
    return [check](HttpRequest head, tcp::endpoint peer) { return check_secret(check, std::move(head), peer); };
  };
}

struct OriginCheck {
  AllowedOrigins origins;
  HeadHandler inner;
};

asio::awaitable<HeadOutcome> check_request_origin(std::shared_ptr<const OriginCheck> check, HttpRequest head,
                                                  tcp::endpoint peer) {
  const std::string_view method(head.method_string().data(), head.method_string().size());
  const bool upgrade = is_websocket_upgrade(method, first_header(head, "connection"), first_header(head, "upgrade"));
  const OriginVerdict verdict = check_origin(check->origins, upgrade, first_header(head, "origin"));
  if (verdict == OriginVerdict::Refuse) co_return HeadOutcome{HttpAnswer{empty_response(403)}};
  if (verdict == OriginVerdict::PassAsInternal) {
    // Exactly one Origin field is left, even if the request came with several, and it holds the
    // value that acp_endpoint_routes lists for the transport. The header views above are no longer
    // used, so the head may change.
    head.erase(http::field::origin);
    head.set(http::field::origin, beast::string_view(INTERNAL_ORIGIN.data(), INTERNAL_ORIGIN.size()));
  }
  HeadOutcome outcome = co_await check->inner(std::move(head), peer);
  co_return outcome;
}

Layer origin_check_layer(AllowedOrigins origins) {
  return [origins = std::move(origins)](HeadHandler inner) -> HeadHandler {
    auto check = std::make_shared<const OriginCheck>(OriginCheck{origins, std::move(inner)});
    return [check](HttpRequest head, tcp::endpoint peer) {
      return check_request_origin(check, std::move(head), peer);
    };
  };
}

Layer cors_layer(CorsPolicy policy) {
  return [policy = std::move(policy)](HeadHandler inner) { return with_cors(policy, std::move(inner)); };
}

HeadHandler get_only(HttpHandler handler) {
  return MethodRoutes().on(http::verb::get, answer_without_body(std::move(handler))).into_handler();
}

}  // namespace

asio::awaitable<HttpResponse> health(HttpRequest, tcp::endpoint) { co_return text_response(200, "ok"); }

Router acp_endpoint_routes(asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                           AllowedOrigins origins, std::optional<std::string> secret) {
  AcpTransportConfig config;
  config.path = "/acp";
  config.websocket_origins = {std::string(INTERNAL_ORIGIN)};
  Router routes = acp_http_transport_routes(std::move(executor), std::move(factory), std::move(config));
  // A copy, which leaves `origins` intact for the CORS policy below.
  routes.layer(origin_check_layer(origins));
  if (secret) routes.layer(secret_check_layer(std::move(*secret)));
  // A browser sends a preflight without the x-secret-key value, so CORS must lie outside the
  // secret check, or the preflight would get 401. From there it also marks the 401 and 403
  // answers.
  routes.layer(cors_layer(acp_cors_policy(std::move(origins))));
  return routes;
}

AcpRouter build_acp_router(asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                           std::string access_token, bool secret_configured, std::vector<std::string> allowed_origins,
                           const McpAppHandlersMaker& mcp_apps) {
  AllowedOrigins origins = allowed_origins_for(std::move(allowed_origins), secret_configured);
  std::optional<std::string> secret;
  // A copy, since the MCP app handlers take the token itself further down.
  if (secret_configured) secret = access_token;
  Router router = acp_endpoint_routes(executor, std::move(factory), std::move(origins), std::move(secret));

  Router base;
  base.route("/health", get_only(health));
  base.route("/status", get_only(health));

  GuestListener guest = bind_guest_listener(executor);
  const std::string guest_base_url = guest.base_url;
  McpAppHandlers handlers = mcp_apps(McpAppSetup{std::move(access_token), guest_base_url});

  Router guest_router;
  guest_router.route("/mcp-app-guest", get_only(std::move(handlers.guest_content)));
  asio::co_spawn(executor, run_guest_server(std::move(guest.acceptor), std::move(guest_router).into_handler()),
                 asio::detached);

  Router mcp_app_routes;
  mcp_app_routes.route("/mcp-app-proxy", get_only(std::move(handlers.proxy_page)));
  mcp_app_routes.route("/mcp-app-guest",
                       MethodRoutes()
                           .on(http::verb::post, answer_with_body(GUEST_STORE_BODY_LIMIT, std::move(handlers.store_guest)))
                           .into_handler());
  base.merge(std::move(mcp_app_routes));
  // Applied before the merge into `router`, so the any-origin policy does not reach the ACP
  // routes.
  base.layer(cors_layer(general_cors_policy()));

  router.merge(std::move(base));
  return AcpRouter{std::move(router), guest_base_url};
}

}  // namespace zelvo::acp
