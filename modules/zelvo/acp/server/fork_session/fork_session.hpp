#pragma once

// A copy of a stored session, opened on the connection as a session of its own.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

// Not part of this build: -32603 "session/fork is not available in this build".
boost::asio::awaitable<AcpResult<zelvo_acp::ForkSessionResponse>> fork_session(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, zelvo_acp::ForkSessionRequest request);

}  // namespace zelvo::acp
