#pragma once

// Routing of a listener's requests by exact path, then by method: a path that no route serves
// answers 404, a method that its route does not serve answers 405. Layers wrap the routes that
// exist when they are applied, so a route added later carries none of them.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "zelvo/acp/transport/http_server.hpp"

namespace zelvo::acp {

using Layer = std::function<HeadHandler(HeadHandler inner)>;

// The methods of one path.
class MethodRoutes {
 public:
  MethodRoutes& on(boost::beast::http::verb method, HeadHandler handler) &;
  MethodRoutes&& on(boost::beast::http::verb method, HeadHandler handler) &&;
  // Dispatches by method; other methods answer 405 with an Allow header.
  HeadHandler into_handler() &&;

 private:
  std::vector<std::pair<boost::beast::http::verb, HeadHandler>> methods_;
};

class Router {
 public:
  // One handler per path (the path part of the target, before any query); a path served twice is
  // a programming error (std::logic_error).
  Router& route(std::string path, HeadHandler handler);
  Router& merge(Router other);
  // Wraps every route added so far.
  Router& layer(const Layer& wrap);
  HeadHandler into_handler() &&;

 private:
  std::vector<std::pair<std::string, HeadHandler>> routes_;
};

// A route that answers from the head alone; a body sent with the request is not read.
HeadHandler answer_without_body(HttpHandler handler);
// A route that reads the body (at most `limit` bytes) before the handler runs: 413 "Request body
// too large" over the limit, 400 "Failed to read request body" when it cannot be read.
HeadHandler answer_with_body(std::size_t limit, HttpHandler handler);

}  // namespace zelvo::acp
