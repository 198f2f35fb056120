#pragma once

// The cross-origin layers of the endpoint's routes. A layer answers every OPTIONS request itself
// as a preflight, and marks the other answers with the origin it admits. None allows credentials
// or sets a max age.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/acp/transport/http_server.hpp"

namespace zelvo::acp {

struct AllowedOrigins;

struct CorsPolicy {
  // Any origin: answers carry "*" whatever the request's Origin.
  bool any_origin = false;
  // Otherwise, whether one Origin value is admitted (its answers then carry that value).
  std::function<bool(std::string_view origin)> allow_origin;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
};

// The outermost layer of the ACP endpoint: the endpoint's origin rule.
CorsPolicy acp_cors_policy(AllowedOrigins origins);
// The layer of the ACP transport itself: exactly the listed origins.
CorsPolicy transport_cors_policy(std::vector<std::string> origins);
// The layer of the other routes: any origin.
CorsPolicy general_cors_policy();

HeadHandler with_cors(CorsPolicy policy, HeadHandler inner);

}  // namespace zelvo::acp
