#pragma once

// The questions a turn puts to the client while it forwards a message: a tool confirmation
// becomes a session/request_permission request, an elicitation an elicitation/create request
// (or, when the client cannot take it, an answer of cancel given at once, so that the waiting
// tool call does not hang). Neither waits for the client's answer: answers come back on tasks
// of their own.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

// What a permission question carries of the turn that asked it: the answer handler cancels the
// token when the answer cannot be delivered.
struct TurnContext {
  std::string session_id;
  std::optional<zelvo_common::CancellationToken> cancel;
};

// Forwards one actionRequired item of `message` (answers already recorded send nothing).
boost::asio::awaitable<AcpResult<void>> forward_action_required(std::shared_ptr<AcpServer> server,
                                                                zelvo_jsonrpc::ConnectionContext connection,
                                                                std::string session_id, TurnContext turn,
                                                                zelvo_provider_types::Message message,
                                                                zelvo_provider_types::ActionRequired item);

// Puts the elicitation to the client, or answers it with cancel when the client cannot take it.
boost::asio::awaitable<AcpResult<void>> forward_elicitation(std::shared_ptr<AcpServer> server,
                                                            zelvo_jsonrpc::ConnectionContext connection,
                                                            std::string session_id,
                                                            zelvo_provider_types::Message message,
                                                            zelvo_provider_types::ElicitationData elicitation);

}  // namespace zelvo::acp
