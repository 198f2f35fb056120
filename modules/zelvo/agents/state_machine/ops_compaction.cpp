/*
 * Turns a request to shrink or empty the conversation into a Step whose effects describe the
 * storage changes, while the live view is fed separately through show. The step path looks at the
 * last message first: a context-length refusal leads straight to compaction, otherwise
 * past_threshold decides from a token estimate. The command path and the automatic path both run
 * compact_conversation and wrap a good result in a CompactionWrite. When it fails, both append an
 * error for the user instead and stop the turn.
 */
#include "zelvo/agents/state_machine/ops_compaction.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo-context-management/conversation_estimate.hpp"
#include "zelvo-context-management/provider_error_message.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/model_call/ops_llm.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"
#include "zelvo/agents/state_machine/notices.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
namespace cm = zelvo_context_management;
using pt::MessageErrorKind;
using pt::SystemNotificationType;

namespace {

bool holds_tool_request(const Message& message) {
  for (const auto& item : message.content)
    if (std::holds_alternative<pt::ToolRequest>(item)) return true;
  return false;
}

// A user message that answers tool calls counts as the tool's, not the user's.
bool is_tool_message(const Message& message) {
  return message.role == pt::Role::User && holds_tool_response(message);
}

// A copy of the user's command message that stays for the user and leaves the model's view.
Message hidden_command(Message command) {
  command.metadata.user_visible = true;
  command.metadata.agent_visible = false;
  return command;
}


void show(const StepContext& ctx, const Message& message) { ctx.events.send(MessageEvent{message}); }

// Takes the result by value and moves the conversation out of it, so a caller must read the usage
// for its span beforehand, as both callers do with record_chat_response.
StepEffect compacted(CompactionResult result) {
  session::CompactionWrite write;
  write.usage = inference_usage_of(result.usage);
  write.messages = std::move(result.conversation);
  return StepEffect(std::in_place_type<session::CompactionWrite>, std::move(write));
}

// Only the last content item is tested, and only by its ending, so a summary may stand in front of
// the continuation text. Messages the user can see are ruled out, so the same words typed by the
// user do not match.
bool is_continuation(const Message& message) {
  if (message.role != pt::Role::User || message.metadata.user_visible || message.content.empty()) return false;
  const auto* text = std::get_if<pt::TextContent>(&message.content.back());
  return text && (text->text.ends_with(kContinueMidTask) || text->text.ends_with(kContinueFresh) ||
                  text->text.ends_with(kContinueManual));
}

// Whether the model's view still ends with what the last compaction installed (its summary, then
// only the request copy and turn context): the model has not been called since. Compacting again
// would only summarise the summary, step after step, when the request alone is past the threshold.
bool nothing_since_compaction(std::span<const Message> conversation) {
  // Walks from the newest message back. With a continuation followed by a turn-context message,
  // the second is skipped and the first gives true. An assistant reply or a tool response at the
  // end gives false at once, because the model has worked since then.
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (!it->metadata.agent_visible) continue;
    if (is_continuation(*it)) return true;
    const bool installed_after_summary =
        it->role == pt::Role::User && !holds_tool_response(*it) && (it->metadata.turn_context || !it->metadata.user_visible);
    if (installed_after_summary) continue;
    return false;
  }
  return false;
}

// A threshold of 0, of 1 or above, or NaN turns automatic compaction off.
bool automatic_compaction_on(double threshold) { return threshold > 0.0 && threshold < 1.0; }

}  // namespace

Message compaction_error_message(const CompactionError& error) {
  const auto* provider_error = error.find_provider_error();
  // Exhausted credits return the provider layer's own message unchanged, without the "Ran into
  // this error" wording or the visibility flags set below.
  if (provider_error && provider_error->kind() == pt::ProviderErrorKind::CreditsExhausted)
    return cm::provider_error_message(*provider_error);
  auto message = pt::new_assistant_message();
  message.content.emplace_back(
      pt::ErrorContent{provider_error ? cm::provider_error_kind(*provider_error) : MessageErrorKind::Other,
                       "Ran into this error trying to compact: " + error.message +
                           ".\n\nPlease try again or create a new session"});
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

std::string threshold_notice_text(std::uint64_t context_limit, double threshold) {
  // The amount is rounded down: a limit of 128000 at 0.85 gives 108.8, shown as "108k". The test
  // for a positive value also keeps a negative or NaN product from being cast to an unsigned type,
  // which would be undefined.
  const double thousands = static_cast<double>(context_limit) * threshold / 1000.0;
  const auto shown = thousands > 0.0 ? static_cast<std::uint64_t>(std::floor(thousands)) : 0;
  return "Exceeded auto-compact threshold of " + std::to_string(shown) + "k tokens. Performing auto-compaction...";
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> CompactionOperation::handle_slash_command(
    const SlashCommand& command, const Session& session, const Conversation& conversation, const StepContext& ctx) {
  // A command with another name yields an empty optional, meaning this operation has nothing to do
  // for it.
  if (command.name == "clear") co_return co_await clear(conversation, ctx);
  if (command.name == "compact") co_return co_await compact_on_command(session, conversation, ctx);
  co_return std::optional<Step>{};
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> CompactionOperation::clear(const Conversation& conversation,
                                                                                   const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  auto command = hidden_command(tail.front());
  auto cleared = user_only_text(kConversationCleared);
  show(ctx, command);
  show(ctx, cleared);
  Step step;
  // The empty replacement is queued ahead of the two appends, so that the command and the notice
  // remain in the new conversation; queued after them, it would wipe both.
  step.effects.emplace_back(std::in_place_type<session::MessageWrite>, std::in_place_type<session::ReplaceConversation>,
                            session::ReplaceConversation{});
  step.effects.push_back(session::append_message(std::move(command)));
  step.effects.push_back(session::append_message(std::move(cleared)));
  step.stop = true;
  co_return step;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> CompactionOperation::compact_on_command(
    const Session& session, const Conversation& conversation, const StepContext& ctx) {
  auto span = start_chat_span(*provider_, model_config_, session.id, "compaction", ctx.span);
  auto result = co_await compact_conversation(*provider_, session.id, model_config_, conversation, true);
  if (!result) tracing::record(span, "error.type", "compaction_error");
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  auto command = hidden_command(tail.front());
  Step step;
  step.stop = true;
  if (result) {
    record_chat_response(span, result->usage);
    auto complete = user_only_text(kCompactionComplete);
    show(ctx, command);
    show(ctx, complete);
    step.effects.push_back(compacted(std::move(*result)));
    step.effects.push_back(session::append_message(std::move(complete)));
    co_return step;
  }
  // The id matters only after a failure, when the stored command stays in place and is hidden from
  // the model by id. It is checked before anything is shown, so a command without one leaves no
  // trace in the live view.
  if (!command.id) co_return std::unexpected(AgentError{std::string(kCommandWithoutId)});
  auto failure = compaction_error_message(result.error());
  show(ctx, command);
  show(ctx, failure);
  step.effects.push_back(session::set_message_visibility(*command.id, true, false));
  step.effects.push_back(session::append_message(std::move(failure)));
  co_return step;
}

boost::asio::awaitable<AgentResult<bool>> CompactionOperation::past_threshold(const Session& session,
                                                                            const Conversation& conversation) const {
  if (!automatic_compaction_on(threshold_) || context_limit_ == 0) co_return false;
  if (nothing_since_compaction(conversation)) co_return false;
  std::int64_t estimate = 0;
  // The recorded total is the base, and when the conversation ends in tool output, everything from
  // the latest tool request on is estimated and added. With a total of 90000, 15000 of recent
  // messages, a limit of 120000 and a threshold of 0.8, the ratio is 0.875 and compaction is due;
  // the total alone would give 0.75.
  if (session.usage.total_tokens) {
    estimate = *session.usage.total_tokens;
    if (!conversation.empty() && is_tool_message(conversation.back())) {
      std::size_t from = 0;
      for (std::size_t i = conversation.size(); i-- > 0;) {
        if (holds_tool_request(conversation[i])) {
          from = i;
          break;
        }
      }
      auto recent = co_await cm::estimate_conversation_tokens(std::span<const Message>(conversation).subspan(from));
      if (!recent) co_return std::unexpected(AgentError{recent.error()});
      estimate += *recent;
    }
  } else {
    auto whole = co_await cm::estimate_conversation_tokens(conversation);
    if (!whole) co_return std::unexpected(AgentError{whole.error()});
    estimate = *whole;
  }
  if (estimate < 1) co_return false;
  // The comparison is strict, so an estimate exactly at the threshold does not compact. The early
  // return for a zero limit protects this division.
  co_return static_cast<double>(estimate) / static_cast<double>(context_limit_) > threshold_;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> CompactionOperation::step(const Session& session,
                                                                                  const Conversation& conversation,
                                                                                  const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (pt::message_error_kind(conversation.back()) == MessageErrorKind::ContextLengthExceeded) {
    // Refusals already hidden from the model stand for earlier compactions in this turn that did
    // not help. With three of them the operation gives up and returns no step, which stops an
    // endless cycle of refusal and compaction.
    std::size_t refusals = 0;
    for (const auto& m : tail)
      if (!m.metadata.agent_visible && pt::message_error_kind(m) == MessageErrorKind::ContextLengthExceeded)
        ++refusals;
    if (refusals > 2) co_return std::optional<Step>{};
    // The refusal the model must not see again goes out of its view with the rest.
    Conversation copy = conversation;
    copy.back().metadata.agent_visible = false;
    co_return co_await compact_automatically(session, copy, ctx);
  }
  // After an assistant message there is no pending input for the model, so the estimate waits
  // until a user or tool message comes last.
  if (tail.back().role == pt::Role::Assistant) co_return std::optional<Step>{};
  ZELVO_CO_TRY(const bool due, co_await past_threshold(session, conversation));
  if (!due) co_return std::optional<Step>{};
  co_return co_await compact_automatically(session, conversation, ctx);
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> CompactionOperation::compact_automatically(
    const Session& session, std::span<const Message> conversation, const StepContext& ctx) {
  if (conversation.empty()) co_return std::optional<Step>{};
  // These notices are only sent to the live view; none of them is added to the step's effects.
  show(ctx, system_notice(SystemNotificationType::InlineMessage, threshold_notice_text(context_limit_, threshold_)));
  show(ctx, system_notice(SystemNotificationType::ThinkingMessage, kCompactingNotice));
  auto span = start_chat_span(*provider_, model_config_, session.id, "compaction", ctx.span);
  auto result = co_await compact_conversation(*provider_, session.id, model_config_, conversation, false);
  Step step;
  if (!result) {
    tracing::record(span, "error.type", "compaction_error");
    auto failure = compaction_error_message(result.error());
    show(ctx, failure);
    // On failure the appended error is the sole effect, so the existing messages stay as they
    // were, and the turn stops.
    step.effects.push_back(session::append_message(std::move(failure)));
    step.stop = true;
    co_return step;
  }
  record_chat_response(span, result->usage);
  show(ctx, system_notice(SystemNotificationType::InlineMessage, kCompactionComplete));
  // Unlike the command path, this leaves stop unset, so the turn can go on with the compacted
  // conversation.
  step.effects.push_back(compacted(std::move(*result)));
  co_return step;
}

}  // namespace zelvo::agents
