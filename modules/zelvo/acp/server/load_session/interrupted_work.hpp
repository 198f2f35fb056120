#pragma once

// A stored session can stop in the middle of tool work: a confirmation still waits for the user,
// or a confirmed call never ran. Loading it picks that work up again as a run of its own: the run
// is registered and announced, a turn continuing the stored conversation is handed to the
// connection as a task, and every confirmation still open is asked again.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

class AcpServer;

struct InterruptedToolWork {
  // The confirmations of the latest turn without a decision or a tool response, in order.
  std::vector<zelvo_provider_types::ToolConfirmationData> pending;
  // Something waits (above), or a confirmed call of the latest turn has no tool response yet.
  bool resume = false;
};

// None for a session read without its conversation.
InterruptedToolWork interrupted_tool_work(const std::optional<session::Conversation>& conversation);

// "resume_" and a random UUID.
std::string new_resume_run_id();

// Starts the resumed run of a session whose load found interrupted work; `pending` is what the
// load found, re-asked after the turn has been handed over. Fails with the run registration's
// refusal (nothing sent), the error of the run's announcement, -32603 "Failed to resume pending
// tool confirmation: <reason>" when the session cannot be read again or its turn is taken (after
// the announcement of no run), or the failure of handing over the turn or of a re-asked question.
// When the session turns out to have nothing to resume after all, the run ends again at once.
boost::asio::awaitable<AcpResult<void>> resume_interrupted_run(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::vector<zelvo_provider_types::ToolConfirmationData> pending);

// Puts each confirmation to the client again, in order, stopping at the first failure (those sent
// stay sent).
boost::asio::awaitable<AcpResult<void>> reask_pending_confirmations(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::vector<zelvo_provider_types::ToolConfirmationData> pending,
    std::optional<zelvo_common::CancellationToken> cancel);

// The resumed turn's task: the turn loop over `stream`, then the session's usage update, the end
// of the run and the announcement that no run is active. Every failure is logged and the later
// steps still run; nothing is answered.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> run_resumed_turn(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
    std::string run_id, zelvo_common::CancellationToken cancel, agents::ReplyStreamPtr stream);

}  // namespace zelvo::acp
