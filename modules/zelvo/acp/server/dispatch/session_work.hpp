#pragma once

// The queued work of the long standard methods: each runs as a work item of its connection and
// answers its request when it ends, with its answer record or the JSON-RPC error it met.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

template <class T>
using WorkResult = AcpResult<T>;
using zelvo_jsonrpc::ConnectionContext;

// The end of a work that talks to the client around its answer. When a message before the
// answer cannot be sent the connection is gone: the work ends with the transport's failure
// instead of an answer, and that failure ends the connection.
template <class T>
struct NotifyingWorkResult {
  std::expected<WorkResult<T>, zelvo_jsonrpc::TransportError> outcome;
  // Runs once the answer has been handed to the connection, never when it could not be; the work
  // item ends when it has.
  std::function<boost::asio::awaitable<void>()> after_answer;
};

// The retry of a session's last turn; the key is written in snake case.
struct SessionRetryRequest {
  std::string session_id;
  bool operator==(const SessionRetryRequest&) const = default;
};
std::expected<SessionRetryRequest, std::string> read_session_retry_request(const nlohmann::ordered_json& params);

// The answer of a retry: only its stop reason, in snake case like the request.
struct SessionRetryResponse {
  zelvo_acp::StopReason stop_reason = zelvo_acp::StopReason::EndTurn;
  bool operator==(const SessionRetryResponse&) const = default;
};
void write_json(zelvo_common::JsonWriter& w, const SessionRetryResponse& response);

// The opening works answer first and then send the session's setup notifications.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::NewSessionResponse>> new_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::NewSessionRequest request, ConnectionContext connection);
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::LoadSessionResponse>> load_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::LoadSessionRequest request, ConnectionContext connection);
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::ForkSessionResponse>> fork_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::ForkSessionRequest request, ConnectionContext connection);
boost::asio::awaitable<WorkResult<zelvo_acp::PromptResponse>> prompt_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::PromptRequest request, ConnectionContext connection);
boost::asio::awaitable<WorkResult<SessionRetryResponse>> retry_work(
    std::shared_ptr<AcpServer> agent, SessionRetryRequest request, ConnectionContext connection);
// The mode change, then a current_mode_update for the session before the answer.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionModeResponse>> set_mode_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionModeRequest request, ConnectionContext connection);
// The option change, then the session's config_option_update before the answer; after a change of
// the provider, once answered, the refresh of that provider's model inventory on a task of its own.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionConfigOptionResponse>> set_config_option_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionConfigOptionRequest request, ConnectionContext connection);

boost::asio::awaitable<WorkResult<zelvo_acp::CloseSessionResponse>> close_session_work(std::shared_ptr<AcpServer> agent,
                                                                                      std::string session_id);
boost::asio::awaitable<WorkResult<zelvo_acp::DeleteSessionResponse>> delete_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::DeleteSessionRequest request);

}  // namespace zelvo::acp
