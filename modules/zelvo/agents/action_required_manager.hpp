#pragma once

// Requests that a session forwarded to another session's front end (a sub-agent asking its
// parent's user): the answer arrives with the front end's session id and the forwarded request
// id, and must reach the session and tool request it came from.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/elicitation_port.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

struct ForwardedRequest {
  // The session whose front end received the request.
  std::string forwarded_to;
  // Where it came from: that session and its own tool request id.
  std::string origin_session_id;
  std::string origin_request_id;
};

using zelvo_mcp::ElicitationAnswer;

// The requester's side of one elicitation: dropping it closes the response channel.
class PendingElicitation {
 public:
  // The answer, or none when the token fires first.
  boost::asio::awaitable<std::optional<ElicitationAnswer>> wait(zelvo_common::CancellationToken cancel);

 private:
  friend class ActionRequiredManager;
  std::mutex mutex_;
  std::optional<ElicitationAnswer> answer_;
  zelvo_common::CancellationToken answered_;
};

class ActionRequiredManager {
 public:
  // Registers an elicitation that `session_id` is waiting on; the answer reaches the returned
  // requester as long as it lives.
  std::shared_ptr<PendingElicitation> begin_elicitation(std::string request_id, std::string session_id);
  // Checks that the request exists, belongs to the session and is still open, records `message`
  // in the session and hands the answer over. Errors: "Request not found: <id>", "Request <id>
  // belongs to session <owner>, not <session>", "Request already completed: <id>", "Response
  // channel closed", or the store's failure.
  boost::asio::awaitable<AgentResult<void>> submit_elicitation_response(session::SessionStore& store,
                                                                        std::string session_id,
                                                                        std::string request_id,
                                                                        ElicitationAnswer answer,
                                                                        zelvo_provider_types::Message message);

  void register_forwarded(std::string request_id, ForwardedRequest request);
  bool is_forwarded(std::string_view request_id) const;
  // (origin session, origin request) of a request forwarded to `session_id`; the pair unchanged
  // for an id never forwarded; "Request R was not forwarded to session S" when it was forwarded
  // elsewhere.
  AgentResult<std::pair<std::string, std::string>> lookup_forwarded(std::string_view request_id,
                                                                    std::string_view session_id) const;
  // Forgets every request that came from or was forwarded to the session.
  void drop_session_requests(std::string_view session_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ForwardedRequest, std::less<>> forwarded_;
  struct ElicitationSlot {
    std::string session_id;
    std::weak_ptr<PendingElicitation> requester;
    bool completed = false;
  };
  std::map<std::string, ElicitationSlot, std::less<>> elicitations_;
};

}  // namespace zelvo::agents
