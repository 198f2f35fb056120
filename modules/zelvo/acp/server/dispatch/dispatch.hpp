#pragma once

// The routing of every incoming message of an ACP connection. The standard methods are one table
// (method name, params record, answer record, handler): initialize, authenticate and
// session/cancel are answered inside the dispatch; the long ones are decoded, put on the
// connection's work queue and answered by their work when it ends, so that the connection goes
// on reading meanwhile. Responses go to the requests waiting for them, other notifications are
// dropped, and every other request becomes custom-method work.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"

namespace zelvo::acp {

class AcpServer;

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> dispatch_incoming_message(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::IncomingMessage message, zelvo_jsonrpc::ConnectionContext context);

// The connection's dispatcher: every message to dispatch_incoming_message with the agent.
class AcpDispatcher final : public zelvo_jsonrpc::Dispatcher {
 public:
  explicit AcpDispatcher(std::shared_ptr<AcpServer> agent) : agent_(std::move(agent)) {}
  boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> dispatch(
      zelvo_jsonrpc::IncomingMessage message, zelvo_jsonrpc::ConnectionContext context) override;

 private:
  std::shared_ptr<AcpServer> agent_;
};

}  // namespace zelvo::acp
