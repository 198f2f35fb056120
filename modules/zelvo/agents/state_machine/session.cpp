/*
 * Drives one turn of the reply machine over a stored session and keeps the turn's token usage.
 * machine_run_shared_loop loads the snapshot, runs the entry hooks and then hands control to the
 * machine, which stores step effects and reloads snapshots through StateMachineSession. Each
 * successful store adds the usage of its effects to a total guarded by a mutex, and the driver
 * reads that total once the machine has finished. The record kept from the latest load supplies
 * what persisting needs, so a store with no load before it does one first.
 */
#include "zelvo/agents/state_machine/session.hpp"

#include <algorithm>
#include <limits>

#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

using zelvo_provider_types::Role;
using zelvo_provider_types::Usage;

namespace {

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then clamped:
// 2147483647 plus 1 stays 2147483647 rather than running into undefined signed overflow.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Keeps an absent count apart from zero: absent and 5 give 5, 3 and 5 give 8, and two absent
// counts stay absent.
std::optional<std::int32_t> add_counts(std::optional<std::int32_t> a, std::optional<std::int32_t> b) {
  if (a && b) return saturating_add(*a, *b);
  return a ? a : b;
}

// The pointer reaches into the effect and is good only while that effect stays in place. Null
// means there is nothing to count, as for a compaction that carries no usage.
const Usage* usage_of(const StepEffect& effect) {
  if (const auto* u = std::get_if<session::UsageWrite>(&effect)) return &u->usage.usage;
  if (const auto* c = std::get_if<session::CompactionWrite>(&effect))
    if (c->usage) return &c->usage->usage;
  return nullptr;
}

// The text items of `message`, adjacent text merged first, joined with line breaks.
std::string joined_text(const Message& message) {
  return zelvo_provider_types::concat_text(zelvo_provider_types::merge_adjacent_text(message));
}

}  // namespace

void accumulate_usage(Usage& total, const Usage& add) {
  const auto input = add_counts(total.input_tokens, add.input_tokens);
  const auto output = add_counts(total.output_tokens, add.output_tokens);
  if (total.total_tokens || add.total_tokens) {
    total.total_tokens = add_counts(total.total_tokens, add.total_tokens);
  } else if (input) {
    // Reached only when neither side has a total: input 10 and output 5 give 15, and input 10
    // alone gives 10.
    total.total_tokens = output ? saturating_add(*input, *output) : *input;
  } else {
    // With no input either, the output count stands for the total; if that is absent too, the
    // total stays absent.
    total.total_tokens = output;
  }
  total.input_tokens = input;
  total.output_tokens = output;
  total.cache_read_input_tokens = add_counts(total.cache_read_input_tokens, add.cache_read_input_tokens);
  total.cache_write_input_tokens = add_counts(total.cache_write_input_tokens, add.cache_write_input_tokens);
}

void record_usage_attributes(const tracing::SpanPtr& span, const Usage& usage) {
  const auto put = [&](const char* field, const std::optional<std::int32_t>& count) {
    // An absent count leaves its attribute unset, so that it cannot be read as a measured zero.
    if (count) tracing::record(span, field, *count);
  };
  put("gen_ai.usage.input_tokens", usage.input_tokens);
  put("gen_ai.usage.output_tokens", usage.output_tokens);
  put("gen_ai.usage.cache_read.input_tokens", usage.cache_read_input_tokens);
  put("gen_ai.usage.cache_creation.input_tokens", usage.cache_write_input_tokens);
}

boost::asio::awaitable<AgentResult<SessionPtr>> StateMachineSession::load_shared_snapshot() {
  ZELVO_CO_TRY(auto loaded, co_await session::get_session_snapshot(*store_, session_id_));
  // Replaced on every successful load, so store_effects works with the facts of the latest
  // snapshot.
  record_ = std::move(loaded.record);
  co_return std::move(loaded.session);
}

boost::asio::awaitable<AgentResult<Session>> StateMachineSession::load_session_snapshot() {
  ZELVO_CO_TRY(auto loaded, co_await load_shared_snapshot());
  // A copy of the whole session, conversation included, which the caller may change without
  // touching the shared snapshot.
  co_return Session(*loaded);
}

boost::asio::awaitable<AgentResult<Session>> StateMachineSession::reload_session_snapshot() {
  co_return co_await load_session_snapshot();
}

boost::asio::awaitable<AgentResult<SessionPtr>> StateMachineSession::reload_shared_snapshot() {
  co_return co_await load_shared_snapshot();
}

boost::asio::awaitable<AgentResult<void>> StateMachineSession::store_effects(std::vector<StepEffect>& effects,
                                                                             const StepContext& ctx) {
  // record_ is dereferenced below, so a store that comes before any load has to fetch it first.
  if (!record_) {
    ZELVO_CO_CHECK(co_await load_shared_snapshot());
  }
  ZELVO_CO_CHECK(co_await session::persist_turn_messages(store_, *record_, effects, ctx.events, pricing_));
  // Taken after the last co_await, so the mutex is never held across a suspension. A failed
  // persist has returned by now, which keeps unsaved effects out of the total.
  std::lock_guard lock(usage_mutex_);
  for (const auto& effect : effects)
    if (const auto* u = usage_of(effect)) accumulate_usage(usage_, *u);
  co_return AgentResult<void>{};
}

Usage StateMachineSession::usage() const {
  std::lock_guard lock(usage_mutex_);
  return usage_;
}

namespace {

// An assistant message in the tail, either visible to both user and model or carrying an error
// kind, shows that the turn has already produced something. The entry hooks are then skipped, so
// they do not fire twice for one prompt.
bool is_resumed_turn(std::span<const Message> tail) {
  return std::ranges::any_of(tail, [](const Message& m) {
    return m.role == Role::Assistant && ((m.metadata.user_visible && m.metadata.agent_visible) ||
                                         zelvo_provider_types::message_error_kind(m).has_value());
  });
}

// Besides the recorded hook state, an earlier visible user message counts as proof that the
// session has started. Tool responses also travel in user messages, so they are left out of that
// test.
bool session_start_already_ran(std::span<const Message> before) {
  return std::ranges::any_of(before, [](const Message& m) {
    if (operation_state(m, "entry_hook", "session_start")) return true;
    return m.role == Role::User && m.metadata.user_visible && !holds_tool_response(m);
  });
}

boost::asio::awaitable<void> run_entry_hooks(const Session& snapshot, std::span<const Message> conversation,
                                             std::span<const Message> tail, const hooks::PluginHooksPtr& hooks) {
  if (!hooks || is_resumed_turn(tail)) co_return;
  const auto working_dir = snapshot.working_dir.string();
  // The tail is the end of the conversation, so cutting off its length leaves the earlier
  // messages: 10 messages with a tail of 3 leave the first 7.
  const auto before = conversation.first(conversation.size() - tail.size());
  if (!session_start_already_ran(before)) {
    auto start = hooks::HookContext::for_event(hooks::HookEvent::SessionStart, snapshot.id);
    start.working_dir = working_dir;
    co_await hooks->run_hook_event(start);
  }
  auto prompt = zelvo_provider_types::concat_text(tail.front());
  // A first message without text fires no submit event; the session start event above does not
  // depend on it.
  if (!prompt.empty()) {
    auto submit = hooks::HookContext::for_event(hooks::HookEvent::UserPromptSubmit, snapshot.id);
    submit.working_dir = working_dir;
    submit.message = std::move(prompt);
    co_await hooks->run_hook_event(submit);
  }
}

void record_turn_output(const tracing::SpanPtr& span, const Session& final_snapshot) {
  if (!final_snapshot.conversation) return;
  auto tail = kickoff_tail(*final_snapshot.conversation);
  if (!tail) return;
  // Walks backwards so that the newest assistant message with text wins; one that yields no text,
  // such as a message holding only tool calls, is passed over.
  for (auto it = tail->rbegin(); it != tail->rend(); ++it) {
    if (it->role != Role::Assistant) continue;
    auto text = joined_text(*it);
    if (text.empty()) continue;
    // Recorded before the text is moved into the JSON entry below.
    tracing::record(span, "trace_output", text);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["role"] = "assistant";
    entry["content"] = std::move(text);
    entry["finish_reason"] = "stop";
    tracing::record(span, "gen_ai.output.messages", nlohmann::ordered_json::array({std::move(entry)}).dump());
    return;
  }
}

}  // namespace

boost::asio::awaitable<AgentResult<SessionPtr>> machine_run_shared_loop(StateMachineSession& session,
                                                                        ReplyMachine& machine, const StepContext& ctx,
                                                                        const hooks::PluginHooksPtr& hooks) {
  {
    // Let go before the machine runs, so that its writes find the store's snapshot unshared.
    ZELVO_CO_TRY(const auto snapshot, co_await session.load_shared_snapshot());
    // Checked ahead of the hooks, so a session without a conversation fails before any hook has
    // run.
    if (!snapshot->conversation) co_return std::unexpected(AgentError{std::string(kNoConversation)});
    const auto& conversation = *snapshot->conversation;
    ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
    co_await run_entry_hooks(*snapshot, conversation, tail, hooks);

    tracing::record(ctx.span, "gen_ai.agent.name",
                    snapshot->recipe ? snapshot->recipe->title : std::string("zelvo"));
    // Message text reaches the span only while content capture is on; the agent name and the token
    // counts are recorded either way.
    if (capture_message_content_enabled() && !tail.empty()) {
      auto input = joined_text(tail.front());
      if (!input.empty()) tracing::record(ctx.span, "trace_input", std::move(input));
    }
  }

  auto final_snapshot = co_await machine.run_shared_steps(session, ctx);
  // A failed run returns its error here, with neither output nor usage recorded on the span.
  if (!final_snapshot) co_return final_snapshot;
  const auto usage = session.usage();
  if (capture_message_content_enabled()) record_turn_output(ctx.span, **final_snapshot);
  record_usage_attributes(ctx.span, usage);
  co_return final_snapshot;
}

boost::asio::awaitable<AgentResult<Session>> machine_run_loop(StateMachineSession& session, ReplyMachine& machine,
                                                              const StepContext& ctx,
                                                              const hooks::PluginHooksPtr& hooks) {
  ZELVO_CO_TRY(auto final_snapshot, co_await machine_run_shared_loop(session, machine, ctx, hooks));
  co_return Session(*final_snapshot);
}

}  // namespace zelvo::agents
