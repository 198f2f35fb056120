#pragma once

// The last leg of an elicitation that was put to an ACP client: the client's answer (or the
// cancel the server gives when it cannot ask the client at all) is recorded in the session the
// request belongs to and handed to the MCP request waiting for it.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

// What an answer needs: the one manager that holds the waiting requests, and the store that
// records the answer.
struct ElicitationAnswerServices {
  std::shared_ptr<session::SessionStore> store;
  std::shared_ptr<ActionRequiredManager> action_required;
};

// The hidden user message that records `answer` for request `request_id`: the model sees it, the
// user does not. Decline and cancel record an empty object as the user's data.
zelvo_provider_types::Message elicitation_response_message(std::string_view request_id,
                                                           const ElicitationAnswer& answer);

// Resolves a forwarded id to the sub-agent's own request, records the answer there and wakes the
// request. Fails with the manager's errors (the request is then left as the manager leaves it).
boost::asio::awaitable<AgentResult<void>> respond_to_elicitation(const ElicitationAnswerServices& services,
                                                                 std::string_view session_id,
                                                                 std::string_view request_id,
                                                                 ElicitationAnswer answer);

// The same, for callers that go on whatever happens: a failure is logged as a warning naming the
// ids as given.
boost::asio::awaitable<void> record_acp_elicitation(const ElicitationAnswerServices& services,
                                                    std::string_view session_id, std::string_view elicitation_id,
                                                    ElicitationAnswer answer);

}  // namespace zelvo::agents
