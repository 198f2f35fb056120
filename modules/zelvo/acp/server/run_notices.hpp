#pragma once

// What a prompt or retry run tells the client beside the turn: which run of a session is active.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"

namespace zelvo::acp {

// A session/update of the kind session_info_update whose `_meta` is
// {"zelvo": {"activeRunId": <run id, or null>}}; the error of the send when it fails.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> send_active_run_update(
    zelvo_jsonrpc::ConnectionContext connection, std::string session_id, std::optional<std::string> run_id);

}  // namespace zelvo::acp
