#pragma once

// A copy of a stored session, opened on the connection as a session of its own: the copy takes
// the source's settings and its conversation (all of it, or what came before a point in time),
// gets its agent restored for this connection and is answered like a loaded session. The source
// is only read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

// The cut-off of a fork's conversation in its request's `_meta`: none when the meta, the key
// "conversationBefore" or its value is absent or null; a JSON integer that fits 64 signed bits;
// anything else is invalid params "conversationBefore must be an integer timestamp".
AcpResult<std::optional<std::int64_t>> read_conversation_before(const std::optional<nlohmann::ordered_json>& meta);

// "<source name> (copy)", or "(copy)" for a source whose name is blank.
std::string fork_name(std::string_view source_name);

// Copies the source under its fork name, cuts the copy's conversation at "conversationBefore"
// (messages created at or after it go), restores the copy's agent on this connection and answers
// its id, modes, options and `_meta` (the copy's summary and "extensionResults"). The first
// failing step is the answer; a copy already written stays in the store.
boost::asio::awaitable<AcpResult<zelvo_acp::ForkSessionResponse>> fork_session(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, zelvo_acp::ForkSessionRequest request);

}  // namespace zelvo::acp
