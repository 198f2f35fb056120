/*
 * Feeds messages queued during a running turn into the conversation. The step waits for a final
 * reply or unread tool results, drains the queue, shows each message, runs the prompt hook on it
 * and returns the messages as append effects. Between showing and returning they sit in injected_,
 * behind a mutex, so a step cancelled in a hook loses nothing: on_interrupt drains the same list
 * through take_injected.
 */
#include "zelvo/agents/state_machine/ops_steer.hpp"

#include "zelvo-common/try.hpp"
#include "zelvo-provider-types/message_audience.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/agents/state_machine/ops_retry.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

// Tool results are stored and the model has not read them yet.
bool ends_with_tool_results(std::span<const Message> tail) {
  // The emptiness test must come first, since back() on an empty span is undefined.
  return !tail.empty() && tail.back().role == pt::Role::User && holds_tool_response(tail.back());
}

}  // namespace

std::string model_visible_text(const Message& message) {
  Message seen;
  for (const auto& item : message.content) {
    if (!std::holds_alternative<pt::TextContent>(item)) continue;
    if (auto kept = pt::content_for_audience(item, pt::Role::Assistant)) seen.content.push_back(std::move(*kept));
  }
  return pt::concat_text(seen);
}

// Swapping under the lock empties the list in one go, so a message goes out either with the step
// or with the interrupt, not with both.
std::vector<StepEffect> SteerOperation::take_injected() {
  std::vector<Message> taken;
  {
    std::lock_guard lock(injected_mutex_);
    taken.swap(injected_);
  }
  std::vector<StepEffect> effects;
  effects.reserve(taken.size());
  for (auto& message : taken) effects.push_back(session::append_message(std::move(message)));
  return effects;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> SteerOperation::step(const Session& session,
                                                                             const Conversation& conversation,
                                                                             const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  // Tested before the queue is drained, so at any other point of the turn the messages stay queued
  // for a later step.
  if (!is_turn_ending_reply(tail) && !ends_with_tool_results(tail)) co_return std::optional<Step>{};
  if (!queue_) co_return std::optional<Step>{};
  auto queued = co_await queue_->take_all();
  if (queued.empty()) co_return std::optional<Step>{};

  std::vector<Message> shown;
  shown.reserve(queued.size());
  // An id before it is shown, so that what the front end shows and what is stored are one message.
  for (auto& message : queued) shown.push_back(emit_message(ctx, pt::with_generated_id(std::move(message))));
  {
    std::lock_guard lock(injected_mutex_);
    // Recorded before the first hook is awaited, because a cancellation there leaves only
    // on_interrupt to store what the user has already seen. It is a copy, as the hook loop below
    // still reads the shown messages.
    injected_ = shown;
  }
  if (hooks_) {
    for (const auto& message : shown) {
      auto context = hooks::HookContext::for_event(hooks::HookEvent::UserPromptSubmit, session.id);
      const auto text = model_visible_text(message);
      context.matcher_context = text;
      context.message = text;
      co_await hooks_->run_hook_event(context);
    }
  }
  Step step;
  step.effects = take_injected();
  co_return step;
}

boost::asio::awaitable<std::vector<StepEffect>> SteerOperation::on_interrupt(const Session&, const Conversation&,
                                                                             const StepContext&) {
  co_return take_injected();
}

}  // namespace zelvo::agents
