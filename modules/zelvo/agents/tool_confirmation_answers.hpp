#pragma once

// The way back from a tool confirmation request: a front end hands in the user's answer, which is
// checked against a request that is really waiting, stored in the session's conversation as a
// hidden message and recorded in the session's confirmation state, which wakes the waiting turn.
// A provider whose outside agent asked the question itself gets the answer instead.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

using zelvo_provider_types::Permission;

// The session's provider, or a failure (which sends the answer down the conversation path).
using SessionProviderLookup =
    std::function<boost::asio::awaitable<AgentResult<std::shared_ptr<zelvo_provider_types::Provider>>>(
        std::string session_id)>;

// What answering needs of the agent services.
struct ToolConfirmationServices {
  std::shared_ptr<session::SessionStore> store;
  std::shared_ptr<CoordinatorTable> coordinator;
  std::shared_ptr<ActionRequiredManager> action_required;
  // Empty: no session has a provider to offer answers to.
  SessionProviderLookup ensure_session_provider;
};

// The decision that is compared and recorded: cancel counts as deny_once.
Permission effective_permission(Permission permission);

// The hidden user message that records `decision` for the tool request: seen by neither the
// user nor the model, read back by the next approval pass.
zelvo_provider_types::Message tool_confirmation_answer_message(std::string_view tool_request_id,
                                                               Permission decision);

// Takes the user's answer to confirmation `request_id` shown in session `session_id`. Answers of
// one session are handled one at a time; repeating the recorded decision succeeds and stores
// nothing. Fails, changing nothing, with the texts of the checks (unknown session, request
// forwarded elsewhere, a different or provider-taken answer, a stale or unknown request, a
// request that is not waiting in the turn in progress or already has a response).
boost::asio::awaitable<AgentResult<void>> submit_tool_confirmation(const ToolConfirmationServices& services,
                                                                   std::string session_id, std::string request_id,
                                                                   Permission permission);

// Stores `decision` for the tool request of the session's turn in progress, after checking that
// the request waits for it; succeeds without storing when the same decision is already there.
boost::asio::awaitable<AgentResult<void>> record_tool_confirmation(session::SessionStore& store,
                                                                   std::string session_id,
                                                                   std::string tool_request_id, Permission decision);

// A client's answer to a permission question: cancelled, or the option it selected.
struct PermissionOutcome {
  bool cancelled = false;
  std::string option_id;
  bool operator==(const PermissionOutcome&) const = default;
};

// "allow_once", "allow_always", "reject_once", "reject_always" by exact id; anything else, and a
// cancelled question, is cancel.
Permission permission_from_outcome(const PermissionOutcome& outcome);

// The protocol server's handler of a permission answer: a failed question counts as cancel; a
// failure to submit is logged and cancels `cancel` when one was handed over.
boost::asio::awaitable<void> apply_permission_response(const ToolConfirmationServices& services,
                                                       std::string session_id, std::string request_id,
                                                       std::expected<PermissionOutcome, std::string> response,
                                                       std::optional<zelvo_common::CancellationToken> cancel);

}  // namespace zelvo::agents
