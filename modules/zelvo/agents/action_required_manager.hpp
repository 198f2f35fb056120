#pragma once

// Requests that a session forwarded to another session's front end (a sub-agent asking its
// parent's user): the answer arrives with the front end's session id and the forwarded request
// id, and must reach the session and tool request it came from.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

struct ForwardedRequest {
  // The session whose front end received the request.
  std::string forwarded_to;
  // Where it came from: that session and its own tool request id.
  std::string origin_session_id;
  std::string origin_request_id;
};

class ActionRequiredManager {
 public:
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
};

}  // namespace zelvo::agents
