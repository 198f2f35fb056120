/*
 * Turns a CorsPolicy into a handler wrapped around another one. An OPTIONS request is answered
 * here from the policy alone; for other methods the request's Origin is noted, the inner handler
 * runs, and its answer is marked on the way out. The policy makers differ in how they judge an
 * origin and in the headers they name. A refused origin does not stop a request at this level: the
 * answer just lacks the allow header, and the browser withholds it from the page.
 */
#include "zelvo/acp/transport/cors.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo/acp/transport/request_checks.hpp"

namespace zelvo::acp {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Filled during static initialisation, so a policy must not be made from another file's static
// initialiser.
const std::vector<std::string> ENDPOINT_METHODS = {"GET", "POST", "DELETE", "OPTIONS"};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Adds the tokens to the Vary header, keeping those already named there.
void add_vary(HttpResponse& response, const std::vector<std::string_view>& tokens) {
  std::string vary(response[http::field::vary]);
  for (const auto token : tokens) {
    bool present = false;
    std::size_t from = 0;
    // With "Accept, Origin" and the token "origin": the first item is "Accept", then `from` is 7,
    // no comma is left, and " Origin" is trimmed and matches. After the last item `from` is size +
    // 1, which ends the loop; an empty header counts as one empty item.
    while (from <= vary.size() && !present) {
      std::size_t comma = vary.find(',', from);
      if (comma == std::string::npos) comma = vary.size();
      std::string_view item(vary.data() + from, comma - from);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      present = zelvo_common::equal_ignoring_ascii_case(item, token);
      from = comma + 1;
    }
    if (present) continue;
    if (!vary.empty()) vary += ", ";
    vary += token;
  }
  response.set(http::field::vary, vary);
}

struct Layer {
  CorsPolicy policy;
  HeadHandler inner;

  // The Access-Control-Allow-Origin value for a request's Origin, if it is admitted.
  std::optional<std::string> allowed_origin(const std::optional<std::string>& origin) const {
    if (policy.any_origin) return std::string("*");
    // An unset `allow_origin` admits nobody; calling it would throw. The answer repeats the one
    // origin, since the header cannot hold a list.
    if (origin && policy.allow_origin && policy.allow_origin(*origin)) return *origin;
    return std::nullopt;
  }

  HttpResponse preflight(const std::optional<std::string>& origin) const {
    HttpResponse response = empty_response(200);
    if (const auto allowed = allowed_origin(origin)) response.set(http::field::access_control_allow_origin, *allowed);
    response.set(http::field::access_control_allow_methods, joined(policy.allow_methods));
    response.set(http::field::access_control_allow_headers, joined(policy.allow_headers));
    add_vary(response, {"origin", "access-control-request-method", "access-control-request-headers"});
    return response;
  }

  void decorate(HttpResponse& response, const std::optional<std::string>& origin) const {
    if (const auto allowed = allowed_origin(origin)) {
      response.set(http::field::access_control_allow_origin, *allowed);
      if (!policy.expose_headers.empty()) {
        response.set(http::field::access_control_expose_headers, joined(policy.expose_headers));
      }
    }
    // Also set when the origin was refused: a shared cache could otherwise hand that answer to an
    // admitted origin. With "*" the value is the same for everyone.
    if (!policy.any_origin) add_vary(response, {"origin"});
  }
};

asio::awaitable<HeadOutcome> handle(std::shared_ptr<const Layer> layer, HttpRequest head,
                                    asio::ip::tcp::endpoint peer) {
  std::optional<std::string> origin;
  // Copied before the head moves on, as the mark is made after the inner handler is done, and the
  // origin check may replace the header in between.
  if (const auto it = head.find(http::field::origin); it != head.end()) origin = std::string(it->value());
  if (head.method() == http::verb::options) co_return HeadOutcome{HttpAnswer{layer->preflight(origin)}};
  HeadOutcome outcome = co_await layer->inner(std::move(head), peer);
  // The closure owns the layer and the origin, because for an outcome that still waits for its
  // body it runs after this coroutine has ended.
  co_return decorate_responses(std::move(outcome),
                               [layer, origin](HttpResponse& response) { layer->decorate(response, origin); });
}

}  // namespace

CorsPolicy acp_cors_policy(AllowedOrigins origins) {
  return CorsPolicy{
      .any_origin = false,
      .allow_origin = [origins = std::move(origins)](std::string_view origin) {
        return is_origin_allowed(origins, origin);
      },
      .allow_methods = ENDPOINT_METHODS,
      .allow_headers = {"content-type", "accept", "x-secret-key", "acp-connection-id", "acp-session-id",
                        "sec-websocket-version", "sec-websocket-key", "connection", "upgrade"},
      .expose_headers = {"acp-connection-id", "acp-session-id"},
  };
}

CorsPolicy transport_cors_policy(std::vector<std::string> origins) {
  return CorsPolicy{
      .any_origin = false,
      .allow_origin = [origins = std::move(origins)](std::string_view origin) {
        // Compared byte for byte: a listed origin without a port does not admit the same host with
        // ":3000". An empty list admits none.
        for (const auto& allowed : origins) {
          if (allowed == origin) return true;
        }
        return false;
      },
      .allow_methods = ENDPOINT_METHODS,
      .allow_headers = {"content-type", "accept", "acp-connection-id", "acp-session-id", "sec-websocket-version",
                        "sec-websocket-key", "connection", "upgrade"},
      .expose_headers = {"acp-connection-id", "acp-session-id"},
  };
}

CorsPolicy general_cors_policy() {
  return CorsPolicy{
      .any_origin = true,
      .allow_origin = {},
      .allow_methods = ENDPOINT_METHODS,
      .allow_headers = {"content-type", "accept", "x-secret-key"},
      .expose_headers = {},
  };
}

HeadHandler with_cors(CorsPolicy policy, HeadHandler inner) {
  auto layer = std::make_shared<const Layer>(Layer{std::move(policy), std::move(inner)});
  return [layer](HttpRequest head, asio::ip::tcp::endpoint peer) { return handle(layer, std::move(head), peer); };
}

}  // namespace zelvo::acp
