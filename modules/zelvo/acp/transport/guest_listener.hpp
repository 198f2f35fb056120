#pragma once

// The second listener of `serve`, for MCP app guest pages: plain HTTP on 127.0.0.1 and a port
// that the system picks, so that its origin differs from the main listener's.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelvo/acp/transport/http_server.hpp"

namespace zelvo::acp {

struct GuestListener {
  boost::asio::ip::tcp::acceptor acceptor;
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url;
};

// Binds and prepares the listener. Start-up cannot go on without it: a failure ends the process
// with the step's message.
GuestListener bind_guest_listener(const boost::asio::any_io_executor& executor);

// Serves the guest listener until serving fails, and then logs why; it is never restarted.
boost::asio::awaitable<void> run_guest_server(boost::asio::ip::tcp::acceptor acceptor, HeadHandler handler);

}  // namespace zelvo::acp
