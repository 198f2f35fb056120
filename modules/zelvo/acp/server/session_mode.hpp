#pragma once

// The approval mode of one session, changed at the request of a connection's client: the mode id
// is checked byte for byte, the session is made ready on the connection, its provider is told and
// the session record stores the mode.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

// -32602 "Invalid mode: <id>" for an id other than "auto", "approve", "smart_approve" and "chat"
// (nothing else is done then); the error of get_session_agent unchanged; -32603 "Failed to update
// mode: <message>" when the provider refuses the mode (nothing stored) or the record cannot be
// written. A provider that cannot be made is not asked, and the mode is stored all the same.
boost::asio::awaitable<AcpResult<void>> set_session_mode(std::shared_ptr<AcpServer> server, std::string session_id,
                                                         std::string mode_id);

}  // namespace zelvo::acp
