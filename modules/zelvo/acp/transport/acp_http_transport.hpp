#pragma once

// The ACP transport over HTTP and WebSocket at one path. An ACP connection is opened by a
// WebSocket upgrade (the socket is the connection) or by a POSTed `initialize` without a
// connection id (the connection then has an id, and the client POSTs its messages, reads the
// agent's messages from an event stream and ends it with DELETE). Each connection gets its agent
// from the connection factory and runs on its own, so one client never holds up another.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zelvo/acp/transport/connection_factory.hpp"
#include "zelvo/acp/transport/router.hpp"

namespace zelvo::acp {

inline constexpr std::size_t ACP_POST_BODY_LIMIT = 16 * 1024 * 1024;

struct AcpTransportConfig {
  std::string path = "/acp";
  // The Origin values a WebSocket upgrade may carry; an upgrade without Origin is accepted too.
  std::vector<std::string> websocket_origins;
};

// The transport's routes: POST, GET and DELETE at the configured path, in the transport's own
// CORS layer (which admits the WebSocket origins). Connections run on `executor`.
Router acp_http_transport_routes(boost::asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                                 AcpTransportConfig config);

}  // namespace zelvo::acp
