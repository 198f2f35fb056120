/*
 * Opens a loopback listener and serves it with the common HTTP server. `bind_guest_listener` runs
 * first and its result holds the acceptor for `run_guest_server`; a failure in the first aborts
 * the process, one in the second is only logged.
 */
#include "zelvo/acp/transport/guest_listener.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "zelvo-common/log.hpp"

namespace zelvo::acp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const auto& guest_log() {
  static const auto log = zelvo_common::log_target("zelvo::acp::guest");
  return log;
}

[[noreturn]] void abort_start(std::string_view message, const boost::system::error_code& ec) {
  guest_log()->critical("{}: {}", message, ec.message());
  // A string_view need not end in a null byte, hence the explicit length.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(), ec.message().c_str());
  std::abort();
}

}  // namespace

GuestListener bind_guest_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  // Port 0 lets the system choose; the real number is known only after the bind, so the URL is
  // built from `local_endpoint`.
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  // Skipped after a failed open, whose error would otherwise be overwritten.
  if (!ec) acceptor.bind(wanted, ec);
  if (ec) abort_start("failed to bind MCP app guest server", ec);
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) abort_start("failed to read MCP app guest server address", ec);
  acceptor.non_blocking(true, ec);
  if (ec) abort_start("failed to configure MCP app guest server", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) abort_start("failed to create MCP app guest listener", ec);
  std::string base_url = "http://" + bound.address().to_string() + ":" + std::to_string(bound.port());
  return GuestListener{std::move(acceptor), std::move(base_url)};
}

asio::awaitable<void> run_guest_server(tcp::acceptor acceptor, HeadHandler handler) {
  const auto served = co_await run_http_server(std::move(acceptor), std::move(handler));
  if (!served) guest_log()->error("MCP app guest server stopped error={}", served.error());
}

}  // namespace zelvo::acp
