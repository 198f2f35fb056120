#pragma once

// What waits for the user while a tool call runs, and the bookkeeping that lets the answer find
// its way back. One manager serves the whole agent program:
// - the action-required stream of every running tool call (see tool_call_channel.hpp);
// - the elicitations that MCP servers asked during a tool call, each waiting for its one answer;
// - the ids under which a sub-agent's requests are shown in its parent session.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-mcp/elicitation_port.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_call_channel.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

using zelvo_mcp::ElicitationAnswer;

struct ForwardedRequest {
  // The session in which the forwarded id is shown and may be answered.
  std::string target_session_id;
  // The sub-agent's session that made the request, and the request's id there.
  std::string origin_session_id;
  std::string origin_request_id;
  bool operator==(const ForwardedRequest&) const = default;
};

struct PendingElicitation;

class ActionRequiredManager final : public zelvo_mcp::ElicitationPort {
 public:
  ActionRequiredManager();
  ~ActionRequiredManager() override;

  // A new action-required stream for the tool call; none while the pair is registered already.
  // Dropping the guard ends the registration.
  std::optional<ToolCallChannelGuard> register_tool_call_channel(std::string_view session_id,
                                                                 std::string_view tool_call_request_id);
  void unregister_tool_call_channel(std::string_view session_id, std::string_view tool_call_request_id);

  // Puts the question into the tool call's stream and waits at most `timeout` for the answer.
  // Errors: "Tool call request not found for elicitation: <id>", "Tool call action-required
  // stream is full: <id>" (or "stream closed: <id>"), "Timeout waiting for user response", "Response
  // channel closed".
  boost::asio::awaitable<std::expected<ElicitationAnswer, std::string>> request_elicitation(
      std::string session_id, std::string tool_call_request_id, std::string message,
      nlohmann::ordered_json requested_schema, std::chrono::steady_clock::duration timeout);
  boost::asio::awaitable<std::expected<ElicitationAnswer, std::string>> request_elicitation(
      std::string session_id, std::string tool_call_request_id, std::string message,
      nlohmann::ordered_json requested_schema, std::chrono::seconds timeout) override;

  // The front end's answer to elicitation `request_id` shown in `session_id` (a forwarded id is
  // mapped to its origin first). Checks it against the waiting request, stores `message` in the
  // request's session and hands the answer over. Errors: "Request not found: <id>", "Request <id>
  // belongs to session <owner>, not <session>", "Request already completed: <id>", "Response
  // channel closed", the forwarding error, or the store's failure (the request then stays open).
  boost::asio::awaitable<AgentResult<void>> submit_elicitation_response(session::SessionStore& store,
                                                                        std::string session_id,
                                                                        std::string request_id,
                                                                        ElicitationAnswer answer,
                                                                        const zelvo_provider_types::Message& message);

  // A new id under which the origin's request is shown in the target session.
  std::string forward_request(std::string_view target_session_id, std::string_view origin_session_id,
                              std::string_view origin_request_id);
  bool is_forwarded(std::string_view request_id) const;
  // (origin session, origin request) of a request forwarded to `session_id`; the pair unchanged
  // for an id never forwarded; "Request R was not forwarded to session S" when it was forwarded
  // to another session.
  AgentResult<std::pair<std::string, std::string>> lookup_forwarded(std::string_view session_id,
                                                                    std::string_view request_id) const;
  // Forgets the ids forwarded from the session (a sub-agent's); ids forwarded to it stay.
  void drop_session_requests(std::string_view session_id);

  // Whether an elicitation with that id is waiting, and how many are.
  bool has_pending_request(std::string_view request_id) const;
  std::size_t pending_request_count() const;

 private:
  std::shared_ptr<PendingElicitation> find_pending(std::string_view request_id) const;
  void remove_pending(const std::string& request_id);

  mutable std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<PendingElicitation>, std::less<>> pending_requests_;
  std::shared_ptr<ToolCallChannels> tool_call_channels_;
  mutable std::mutex forwarded_mutex_;
  std::map<std::string, ForwardedRequest, std::less<>> forwarded_requests_;
};

}  // namespace zelvo::agents
