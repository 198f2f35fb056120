#pragma once

// What the HTTP and WebSocket transport of the ACP endpoint asks of the agent side: one call per
// new ACP connection, answered at once, before any message of the connection is delivered.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo::acp {

// The transport's ends of one new connection.
struct OpenedConnection {
  // send() delivers one message text of the client to the agent (a malformed text too: the
  // agent's JSON-RPC layer answers it); receive() gives the agent's next message text for the
  // client, and none once the agent has ended. close() ends the connection (a DELETE, a closed
  // WebSocket): the agent sees its client gone.
  std::unique_ptr<zelvo_jsonrpc::Transport> client_end;
  // Serves the connection until it ends; the transport spawns it and owns it from then on. An
  // error is why the connection ended (for instance, the shared server state could not be made).
  boost::asio::awaitable<std::expected<void, std::string>> serve;
};

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // Never fails and never waits.
  virtual OpenedConnection open_connection() = 0;
};

}  // namespace zelvo::acp
