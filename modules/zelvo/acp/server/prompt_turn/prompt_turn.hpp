#pragma once

// The turn loop of a prompt, retry or resumed run: it reads the started turn's events to their
// end and tells the client of them (updates, permission and elicitation requests, usage), then
// ends with how the turn went or the error the turn ended with.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/reply_stream.hpp"

namespace zelvo::acp {

class AcpServer;

// How a turn ended: cancelled, and whether the last assistant message of the turn reached the
// model's output-token limit.
struct TurnOutcome {
  bool cancelled = false;
  bool output_limit_reached = false;
  bool operator==(const TurnOutcome&) const = default;
};

// "cancelled" for a cancelled turn, else "max_tokens" when the output limit was reached, else
// "end_turn".
zelvo_acp::StopReason stop_reason_of(const TurnOutcome& outcome);

// The error a stored message's item says the turn ended with: credits exhausted (with the
// notice's top-up URL when it names one), an authentication failure (-32000), or a failed turn;
// none for every other item.
std::optional<ErrorObject> turn_error_from_content(const zelvo_provider_types::MessageContent& item);

// The "Context compacted" notice of a replaced history goes out only with custom notifications;
// so do usage and status messages. Events that arrive once `cancel` has fired are dropped while
// the stream drains; such a turn answers cancelled at once. Otherwise, when a message of the turn
// carried an error, the session's last stored message decides the error the turn ends with.
// Whatever way the loop ends (also when it is dropped), it fires `cancel`, so that the agent's
// run stops with it.
boost::asio::awaitable<AcpResult<TurnOutcome>> prompt_turn(std::string session_id, agents::ReplyStreamPtr stream,
                                                           std::shared_ptr<AcpServer> server,
                                                           zelvo_jsonrpc::ConnectionContext client,
                                                           zelvo_common::CancellationToken cancel);

}  // namespace zelvo::acp
