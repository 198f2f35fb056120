#pragma once

// The turn loop of a prompt or retry run: it reads the turn's events and tells the client of
// them (updates, permission and elicitation requests, usage) until the turn ends.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/reply_stream.hpp"

namespace zelvo::acp {

class AcpServer;

// How a turn ended: its stop reason, and whether it was cancelled (which makes the answer's
// reason "cancelled" whatever the turn gave).
struct TurnOutcome {
  bool cancelled = false;
  zelvo_acp::StopReason stop_reason = zelvo_acp::StopReason::EndTurn;
  bool operator==(const TurnOutcome&) const = default;
};

// The stop reason the client is told.
inline zelvo_acp::StopReason answered_stop_reason(const TurnOutcome& outcome) {
  return outcome.cancelled ? zelvo_acp::StopReason::Cancelled : outcome.stop_reason;
}

boost::asio::awaitable<AcpResult<TurnOutcome>> prompt_turn(std::string session_id, agents::ReplyStreamPtr stream,
                                                           std::shared_ptr<AcpServer> server,
                                                           zelvo_jsonrpc::ConnectionContext client,
                                                           zelvo_common::CancellationToken cancel);

}  // namespace zelvo::acp
