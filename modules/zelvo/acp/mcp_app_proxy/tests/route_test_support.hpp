/*
 * Builds the inputs a route handler takes and flattens the headers of its answer, so tests can
 * call handlers without opening a socket.
 */
#pragma once

// Requests, peers and header lists for the tests of the MCP app routes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "zelvo/acp/transport/http_types.hpp"

namespace zelvo::acp::testing {

// Takes IPv4 or IPv6 text; make_address throws on anything else. The port is a fixed filler.
inline boost::asio::ip::tcp::endpoint peer(std::string_view address) {
  return {boost::asio::ip::make_address(std::string(address)), 50123};
}

inline HttpRequest get_request(std::string target) {
  // 11 stands for HTTP/1.1.
  HttpRequest request{boost::beast::http::verb::get, target, 11};
  return request;
}

inline HttpRequest post_request(std::string target, std::string body,
                                std::string_view content_type = "application/json") {
  HttpRequest request{boost::beast::http::verb::post, target, 11};
  // An empty content type leaves the header out altogether, for tests of a request without one.
  if (!content_type.empty()) request.set(boost::beast::http::field::content_type, content_type);
  request.body() = std::move(body);
  // Has to follow the body assignment, since it derives Content-Length from the body.
  request.prepare_payload();
  return request;
}

// Every header of an answer in order, names as sent.
inline std::vector<std::pair<std::string, std::string>> headers_of(const HttpResponse& response) {
  // A list of pairs, not a map, so repeated headers and their order survive.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : response) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace zelvo::acp::testing
