#pragma once

// The work of every request that no standard method takes: the custom-method router answers it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"

namespace zelvo::acp {

class AcpServer;

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> custom_request_work(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::IncomingRequest request, zelvo_jsonrpc::ConnectionContext connection);

// The custom methods by name; -32601 "Method not found" without data for a name none has.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, zelvo_jsonrpc::ErrorObject>> route_custom_request(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::ConnectionContext connection, std::string method,
    std::optional<nlohmann::ordered_json> params, zelvo_jsonrpc::RequestId id);

}  // namespace zelvo::acp
