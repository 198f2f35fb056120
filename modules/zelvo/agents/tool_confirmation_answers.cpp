/*
 * Takes a permission answer from the client's outcome to the turn that waits for it. The outcome
 * becomes a Permission, the shown request is traced to the session and tool request it came from,
 * and the rest runs under that session's submission lock. There the answer is first compared with
 * one already held in the session's state, then offered to the provider, and otherwise written to
 * the conversation. The message is stored before the state is answered, so a failed write leaves
 * the state unanswered.
 */
#include "zelvo/agents/tool_confirmation_answers.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ActionRequired;
using zelvo_provider_types::ToolConfirmationResponseData;

// Folding cancel into deny_once makes the two compare equal: a Cancel that follows a recorded
// DenyOnce is a repeat and succeeds. AllowOnce and AlwaysAllow stay distinct, so one after the
// other is a conflict.
Permission effective_permission(Permission permission) {
  return permission == Permission::Cancel ? Permission::DenyOnce : permission;
}

zelvo_provider_types::Message tool_confirmation_answer_message(std::string_view tool_request_id,
                                                               Permission decision) {
  auto message = zelvo_provider_types::message_with_content(
      zelvo_provider_types::new_user_message(),
      ActionRequired{ToolConfirmationResponseData{std::string(tool_request_id), decision}});
  // Hidden from the user, and never a kickoff message of its own: the turn it answers goes on.
  message.metadata.user_visible = false;
  message.metadata.agent_visible = false;
  return message;
}

// Compares and stores `decision` exactly as given; submit_tool_confirmation has already passed it
// through effective_permission. Every check comes before add_message, so a refused answer leaves
// the conversation as it was.
boost::asio::awaitable<AgentResult<void>> record_tool_confirmation(session::SessionStore& store,
                                                                   std::string session_id,
                                                                   std::string tool_request_id, Permission decision) {
  ZELVO_CO_TRY(auto loaded, co_await session::get_session(store, session_id, true));
  if (!loaded.conversation)
    co_return std::unexpected(AgentError{fmt::format("Session {} has no conversation", session_id)});
  // Limiting the scan to the tail keeps requests of earlier turns from being answered.
  ZELVO_CO_TRY(auto tail, kickoff_tail(*loaded.conversation));
  const auto index = scan_tool_confirmations(tail);
  if (!index.is_awaiting_confirmation(tool_request_id))
    co_return std::unexpected(AgentError{
        fmt::format("Tool request {} is not awaiting confirmation in session {}", tool_request_id, session_id)});
  // This must precede the response check: a repeated answer may arrive after the tool has run.
  // With AllowOnce recorded and a response present, a second AllowOnce still succeeds, while
  // DenyOnce gets the different-decision error.
  if (const auto recorded = index.recorded_decision(tool_request_id)) {
    if (*recorded == decision) co_return AgentResult<void>{};
    co_return std::unexpected(
        AgentError{fmt::format("Tool request {} already has a different confirmation decision", tool_request_id)});
  }
  if (index.has_tool_response(tool_request_id))
    co_return std::unexpected(AgentError{fmt::format("Tool request {} already has a response", tool_request_id)});
  auto answer = tool_confirmation_answer_message(tool_request_id, decision);
  ZELVO_CO_CHECK(co_await session::add_message(store, session_id, std::move(answer)));
  co_return AgentResult<void>{};
}

boost::asio::awaitable<AgentResult<void>> submit_tool_confirmation(const ToolConfirmationServices& services,
                                                                   std::string session_id, std::string request_id,
                                                                   Permission permission) {
  // Only the failure matters here, the loaded session is dropped: an unknown session is reported
  // before the request lookup runs.
  ZELVO_CO_CHECK(co_await session::get_session(*services.store, session_id, false));
  // A request shown in one session may belong to another. From here on the pair found by the
  // lookup is used for the lock, the state and the conversation, not the ids the caller passed.
  // Without a manager the caller's ids stand for themselves.
  auto resolved = services.action_required ? services.action_required->lookup_forwarded(session_id, request_id)
                                           : AgentResult<std::pair<std::string, std::string>>{std::pair{session_id, request_id}};
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string origin_session = std::move(resolved->first);
  const std::string tool_request_id = std::move(resolved->second);

  const auto state = services.coordinator->for_session(origin_session);
  // Held to the end of the coroutine, across the provider call and the store. Otherwise two
  // answers could both find the request unanswered and both go on. As the lock belongs to the
  // origin session, answers given through different sessions to one origin also queue here.
  const auto guard = co_await state->submission_lock().lock();
  const auto decision = effective_permission(permission);

  // An answer without a permission is one a provider took, recorded further down with nullopt.
  // There is no decision to compare with then, so even an identical repeat fails.
  if (const auto answered = state->decision(tool_request_id)) {
    if (!answered->permission)
      co_return std::unexpected(AgentError{"tool confirmation request was already answered"});
    if (*answered->permission == decision) co_return AgentResult<void>{};
    co_return std::unexpected(AgentError{"tool confirmation request already has a different decision"});
  }

  std::shared_ptr<zelvo_provider_types::Provider> provider;
  if (services.ensure_session_provider) {
    // A failed lookup is not reported; provider stays null and the answer takes the conversation
    // path.
    if (auto found = co_await services.ensure_session_provider(origin_session)) provider = std::move(*found);
  }
  if (provider && !provider->agent_handles_tool_confirmations()) {
    // Passes the user's own permission rather than the folded decision, so the provider can still
    // tell a cancel from a deny.
    const zelvo_provider_types::ProviderToolConfirmation handed{1, permission};
    const bool taken = co_await provider->resolve_tool_confirmation(tool_request_id, handed);
    if (taken) {
      // The provider has the answer, so nothing is written to the conversation. A request the
      // state does not hold as pending needs no further step; a pending one is closed without a
      // permission.
      if (!state->is_pending(tool_request_id)) co_return AgentResult<void>{};
      co_return state->answer(tool_request_id, std::nullopt);
    }
  }

  // Comes after the provider's turn, since a provider may take a request that is not pending here.
  // For the conversation path it must be pending, or a stale answer would be stored.
  if (!state->is_pending(tool_request_id))
    co_return std::unexpected(AgentError{
        fmt::format("unknown or stale tool confirmation request {} for session {}", tool_request_id, origin_session)});
  // Store first, then answer: the answer wakes the turn, which reads the decision back from the
  // conversation. In the other order it could look before the message is there.
  ZELVO_CO_CHECK(co_await record_tool_confirmation(*services.store, origin_session, tool_request_id, decision));
  co_return state->answer(tool_request_id, decision);
}

// The cancelled flag wins even when an option id is set. Ids match by exact case, so "Allow_Once"
// gives Cancel, which the conversation path records as DenyOnce; an unknown option therefore never
// grants anything.
Permission permission_from_outcome(const PermissionOutcome& outcome) {
  if (outcome.cancelled) return Permission::Cancel;
  if (outcome.option_id == "allow_once") return Permission::AllowOnce;
  if (outcome.option_id == "allow_always") return Permission::AlwaysAllow;
  if (outcome.option_id == "reject_once") return Permission::DenyOnce;
  if (outcome.option_id == "reject_always") return Permission::AlwaysDeny;
  return Permission::Cancel;
}

boost::asio::awaitable<void> apply_permission_response(const ToolConfirmationServices& services,
                                                       std::string session_id, std::string request_id,
                                                       std::expected<PermissionOutcome, std::string> response,
                                                       std::optional<zelvo_common::CancellationToken> cancel) {
  static const auto log = zelvo_common::log_target("zelvo::acp::server");
  // Starting from Cancel means a failed question is still submitted, so the waiting request gets
  // an answer instead of staying open.
  auto permission = Permission::Cancel;
  if (response) {
    permission = permission_from_outcome(*response);
  } else {
    log->error("permission request failed error={}", response.error());
  }
  auto submitted = co_await submit_tool_confirmation(services, session_id, request_id, permission);
  if (submitted) co_return;
  log->error("failed to submit tool confirmation session_id={} request_id={} error={}", session_id, request_id,
             submitted.error().message);
  // Reached for each kind of failed submission, a conflicting second answer included, not just for
  // storage errors.
  if (cancel) cancel->cancel();
}

}  // namespace zelvo::agents
