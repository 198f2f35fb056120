#pragma once

// The client's reply to an elicitation/create request: turned into the agent's answer, recorded
// in the session the question belongs to and handed to the MCP request that waits for it.
// Nothing goes back to the client; every problem ends in a warning.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/agents/acp_elicitation.hpp"

namespace spdlog {
class logger;
}

namespace zelvo::acp {

// The log target of elicitation forwarding and answers.
const std::shared_ptr<spdlog::logger>& elicitation_log();

// The answer a client's result stands for: accept with the answered fields (an empty object
// without them, or when they are not an object), decline, or cancel, which an action of
// another kind also counts as.
agents::ElicitationAnswer decode_elicitation_answer(const zelvo_acp::CreateElicitationResponse& response);

// Handles the reply to the elicitation forwarded under `elicitation_id` in `session_id`: a
// failed request or a result that does not read counts as cancel.
boost::asio::awaitable<void> handle_elicitation_answer(agents::ElicitationAnswerServices services,
                                                       std::string session_id, std::string elicitation_id,
                                                       zelvo_jsonrpc::Answer reply);

}  // namespace zelvo::acp
