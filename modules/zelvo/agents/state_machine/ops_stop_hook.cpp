/*
 * Decides whether a turn may end. After a final reply the stop hook is asked; consent, or having
 * no hooks, stops the turn, while a refusal adds a hidden instruction and lets it go on. Each such
 * instruction carries a "denied" mark, and counting the marks in the turn's tail is what enforces
 * the cap, so the operation keeps no counter of its own. A separate operation stops the turn when
 * the last message holds an error.
 */
#include "zelvo/agents/state_machine/ops_stop_hook.hpp"

#include <algorithm>

#include "zelvo-common/try.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/notices.hpp"
#include "zelvo/agents/state_machine/ops_retry.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

// Steps back from the end to the first message not by the assistant, then joins forwards without a
// separator. Hidden assistant messages add no text but do not break the run; a tail ending in
// another role gives an empty string.
std::string last_assistant_text(std::span<const Message> tail) {
  auto first = tail.end();
  while (first != tail.begin() && std::prev(first)->role == pt::Role::Assistant) --first;
  std::string text;
  for (auto it = first; it != tail.end(); ++it) {
    if (it->metadata.user_visible) text += pt::concat_text(pt::merge_adjacent_text(*it));
  }
  return text;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> StopHookOperation::step(const Session& session,
                                                                                const Conversation& conversation,
                                                                                const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (!is_turn_ending_reply(tail)) co_return std::optional<Step>{};

  Step step;
  // Stopping is the default here: no hooks, an allowed end and a reached cap all return it, and
  // only a refusal within the cap resets it.
  step.stop = true;
  if (!hooks_) co_return step;
  auto context = hooks::HookContext::for_event(hooks::HookEvent::Stop, session.id);
  if (auto text = last_assistant_text(tail); !text.empty()) context.last_assistant_message = std::move(text);
  // A path's native bytes need not be UTF-8, so they are converted before going into the hook's
  // context.
  context.working_dir = zelvo_common::to_valid_utf8(session.working_dir.native());
  const auto outcome = co_await hooks_->run_pre_tool_hooks(context);
  if (outcome.allowed) co_return step;

  // The presence of the mark counts, not its value. As only the tail is searched, marks from
  // before the kickoff message do not count.
  const auto refusals = std::ranges::count_if(tail, [this](const Message& m) {
    return load_state(m.metadata, "denied").has_value();
  });
  // The refusal just received is not stored yet, hence the + 1. With a cap of 2, the first two
  // refusals give 1 and 2 and send feedback; the third gives 3 > 2 and ends the turn. A cap of 0
  // overrides the very first refusal.
  if (static_cast<std::uint64_t>(refusals) + 1 > refusal_cap_) {
    auto notice = system_notice(pt::SystemNotificationType::InlineMessage,
                                "Stop hook `" + outcome.blocked_by + "` blocked the turn from ending more than " +
                                    std::to_string(refusal_cap_) +
                                    " consecutive times \u2014 overriding and ending turn to avoid an infinite loop. "
                                    "Set ZELVO_STOP_HOOK_BLOCK_CAP to raise this limit.");
    step.effects.push_back(session::append_message(emit_message(ctx, std::move(notice))));
    co_return step;
  }

  auto feedback = hidden_instruction("Stop hook `" + outcome.blocked_by + "` blocked ending this turn:\n\n" +
                                     outcome.reason + "\n\nAddress this policy hook denial before trying to stop again.");
  // Must be set before the message is moved into the effects, or later steps would not count this
  // refusal.
  save_state(feedback.metadata, "denied", true);
  // Only shown, not added to the effects, unlike the notice for a reached cap; what gets stored is
  // the hidden feedback.
  emit_message(ctx, system_notice(pt::SystemNotificationType::InlineMessage,
                                  "Stop hook `" + outcome.blocked_by + "` blocked ending this turn."));
  step.stop = false;
  step.effects.push_back(session::append_message(std::move(feedback)));
  co_return step;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ExitOnErrorOperation::step(const Session&,
                                                                                   const Conversation& conversation,
                                                                                   const StepContext&) {
  // Looks at the last message of the whole conversation, so an error followed by any other message
  // no longer ends the turn.
  if (conversation.empty() || !pt::message_error_kind(conversation.back())) co_return std::optional<Step>{};
  Step step;
  step.stop = true;
  co_return step;
}

}  // namespace zelvo::agents
