#pragma once

// The request and answer types that the routes of the ACP endpoint's listeners work with: whole
// requests with their bodies read, whole answers, and the peer's address beside them.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelvo::acp {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One route's handler: the request (body read within the route's limit) and the TCP peer of the
// connection it came on.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest request,
                                                                      boost::asio::ip::tcp::endpoint peer)>;

}  // namespace zelvo::acp
