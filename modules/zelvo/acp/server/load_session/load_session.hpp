#pragma once

// Reopening a stored session on a connection: its conversation sent to the client again, its
// agent restored, interrupted tool work resumed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

// Not part of this build: -32603 "session/load is not available in this build".
boost::asio::awaitable<AcpResult<zelvo_acp::LoadSessionResponse>> load_session(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, zelvo_acp::LoadSessionRequest request);

}  // namespace zelvo::acp
