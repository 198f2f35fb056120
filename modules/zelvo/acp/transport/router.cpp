/*
 * Turns tables of paths and methods into one head handler. A request is matched by path, passes
 * through the layers wrapped around that route, is matched by method if the route came from
 * MethodRoutes, and reaches a handler that answers at once or returns a ReadBody for the server to
 * carry out. The tables are filled during set-up and shared as const afterwards, so connections on
 * different strands dispatch through them without a lock.
 */
#include "zelvo/acp/transport/router.hpp"

#include <memory>
#include <stdexcept>

#include <boost/beast/http/field.hpp>

namespace zelvo::acp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view path_of(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The Allow text is joined once at set-up, for example "GET,POST", and reused by the 405 answers.
struct MethodTable {
  std::vector<std::pair<http::verb, HeadHandler>> methods;
  std::string allow;
};

// The table is taken by value, so the coroutine's frame keeps it alive across suspensions even if
// the handler that started it is gone.
asio::awaitable<HeadOutcome> dispatch_method(std::shared_ptr<const MethodTable> table, HttpRequest head,
                                             tcp::endpoint peer) {
  for (const auto& [method, handler] : table->methods) {
    if (method == head.method()) {
      HeadOutcome outcome = co_await handler(std::move(head), peer);
      co_return outcome;
    }
  }
  HttpResponse refused = empty_response(405);
  refused.set(http::field::allow, table->allow);
  co_return HeadOutcome{HttpAnswer{std::move(refused)}};
}

using PathTable = std::vector<std::pair<std::string, HeadHandler>>;

asio::awaitable<HeadOutcome> dispatch_path(std::shared_ptr<const PathTable> table, HttpRequest head,
                                           tcp::endpoint peer) {
  const std::string_view target(head.target().data(), head.target().size());
  const std::string_view path = path_of(target);
  for (const auto& [route, handler] : *table) {
    if (route == path) {
      // target and path are views into head, so neither may be used once head has been moved from
      // here.
      HeadOutcome outcome = co_await handler(std::move(head), peer);
      co_return outcome;
    }
  }
  co_return HeadOutcome{HttpAnswer{empty_response(404)}};
}

asio::awaitable<HeadOutcome> without_body(HttpHandler handler, HttpRequest head, tcp::endpoint peer) {
  HttpResponse response = co_await handler(std::move(head), peer);
  co_return HeadOutcome{HttpAnswer{std::move(response)}};
}

// Runs once the server has tried to read the body. On a failure the route's handler is not called,
// and the error's own message is not sent.
asio::awaitable<HttpAnswer> after_body(HttpHandler handler, std::expected<HttpRequest, BodyError> request,
                                       tcp::endpoint peer) {
  if (!request) {
    if (request.error().kind == BodyError::Kind::TooLarge) co_return HttpAnswer{text_response(413, "Request body too large")};
    co_return HttpAnswer{text_response(400, "Failed to read request body")};
  }
  HttpResponse response = co_await handler(std::move(*request), peer);
  co_return HttpAnswer{std::move(response)};
}

// Wraps a finished outcome as an awaitable, for handlers that have nothing to wait for.
asio::awaitable<HeadOutcome> ready(HeadOutcome outcome) { co_return outcome; }

}  // namespace

MethodRoutes& MethodRoutes::on(http::verb method, HeadHandler handler) & {
  methods_.emplace_back(method, std::move(handler));
  return *this;
}

// Keeps a chain on a temporary an rvalue, so that it can end in into_handler, which accepts
// nothing else.
MethodRoutes&& MethodRoutes::on(http::verb method, HeadHandler handler) && {
  methods_.emplace_back(method, std::move(handler));
  return std::move(*this);
}

HeadHandler MethodRoutes::into_handler() && {
  auto table = std::make_shared<MethodTable>();
  for (auto& [method, handler] : methods_) {
    if (!table->allow.empty()) table->allow += ',';
    table->allow += std::string(http::to_string(method));
    table->methods.emplace_back(method, std::move(handler));
  }
  // std::function needs a copyable callable; copies of this one share a single table instead of
  // duplicating the handlers.
  return [table = std::shared_ptr<const MethodTable>(std::move(table))](HttpRequest head, tcp::endpoint peer) {
    return dispatch_method(table, std::move(head), peer);
  };
}

Router& Router::route(std::string path, HeadHandler handler) {
  for (const auto& existing : routes_) {
    if (existing.first == path) throw std::logic_error("route served twice: " + path);
  }
  routes_.emplace_back(std::move(path), std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  // Goes through route, so a path present in both routers throws. Layers already wrapped around
  // the other router's handlers come along with them.
  for (auto& [path, handler] : other.routes_) route(std::move(path), std::move(handler));
  return *this;
}

Router& Router::layer(const Layer& wrap) {
  // The layer applied last is the outermost: layer(A) and then layer(B) gives B(A(handler)), so B
  // sees the request first.
  for (auto& entry : routes_) entry.second = wrap(std::move(entry.second));
  return *this;
}

HeadHandler Router::into_handler() && {
  auto table = std::make_shared<const PathTable>(std::move(routes_));
  return [table](HttpRequest head, tcp::endpoint peer) { return dispatch_path(table, std::move(head), peer); };
}

HeadHandler answer_without_body(HttpHandler handler) {
  // The lambda is a plain function that calls a coroutine taking handler by value. Were the lambda
  // itself the coroutine, it would refer to captures that might be gone when it resumes.
  return [handler = std::move(handler)](HttpRequest head, tcp::endpoint peer) {
    return without_body(handler, std::move(head), peer);
  };
}

HeadHandler answer_with_body(std::size_t limit, HttpHandler handler) {
  // Head and peer are ignored here because the ReadBody handler is given the request and the peer
  // again, after the read.
  return [limit, handler = std::move(handler)](HttpRequest, tcp::endpoint) {
    auto read = [handler](std::expected<HttpRequest, BodyError> request, tcp::endpoint peer) {
      return after_body(handler, std::move(request), peer);
    };
    return ready(HeadOutcome{ReadBody{limit, std::move(read)}});
  };
}

}  // namespace zelvo::acp
