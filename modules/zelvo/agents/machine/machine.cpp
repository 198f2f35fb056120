/*
 * Drives a turn as a loop over operations. Each pass reloads the session snapshot and offers it to
 * the entries in order until one acts; its effects are stored and the next pass starts again from
 * the first entry. The loop ends when no entry acts, a step asks to stop, or the turn is
 * cancelled. finish_turn then returns the final snapshot, after a cancellation first closing open
 * tool requests and running the interrupt hooks. An error leaves the loop at once, without that
 * finish.
 */
#include "zelvo/agents/machine/machine.hpp"

#include <set>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using zelvo_provider_types::ToolRequest;
using zelvo_provider_types::ToolResponse;

namespace {

const std::shared_ptr<spdlog::logger>& machine_log() {
  static const auto logger = zelvo_common::log_target("zelvo_agent::machine");
  return logger;
}

// Hands f a mutable reference to each message the effects would write, whether appended, inserted,
// part of a replaced conversation or of a compaction. Other effects are passed over.
template <class F>
void for_each_message(std::vector<StepEffect>& effects, F&& f) {
  for (auto& effect : effects) {
    if (auto* write = std::get_if<session::MessageWrite>(&effect)) {
      if (auto* append = std::get_if<session::AppendMessage>(write)) f(append->message);
      if (auto* insert = std::get_if<session::InsertMessage>(write)) f(insert->message);
      if (auto* replace = std::get_if<session::ReplaceConversation>(write))
        for (auto& m : replace->messages) f(m);
    } else if (auto* compaction = std::get_if<session::CompactionWrite>(&effect)) {
      for (auto& m : compaction->messages) f(m);
    }
  }
}

// JSON-RPC's "internal error" code.
constexpr std::int32_t kInternalError = -32603;

AgentError no_conversation() { return AgentError{std::string(kNoConversation)}; }

}  // namespace

void assign_message_ids(std::vector<StepEffect>& effects) {
  for_each_message(effects, [](Message& m) {
    // An id already present is kept, so running this twice over the same effects changes nothing
    // the second time.
    if (!m.id) m.id = new_message_id();
  });
}

AgentResult<void> register_operation_tools(ModelCallContext& context, std::vector<ToolDefinition> tools) {
  for (auto& tool : tools) {
    // Each tool is added before the next is checked, so a name repeated within one batch is caught
    // as well. On failure the earlier tools remain in the context.
    for (const auto& existing : context.tools)
      if (existing.name == tool.name)
        return std::unexpected(AgentError{"multiple operations registered tool '" + tool.name + "'"});
    context.tools.push_back(std::move(tool));
  }
  return {};
}

std::optional<Message> close_unanswered_tool_requests(std::span<const Message> messages) {
  // All responses are collected before any request is looked at, so their order in the messages
  // does not matter.
  std::set<std::string, std::less<>> answered;
  for (const auto& m : messages)
    for (const auto& item : m.content)
      if (const auto* response = std::get_if<ToolResponse>(&item)) answered.insert(response->id);
  auto closing = zelvo_provider_types::new_user_message();
  for (const auto& m : messages) {
    for (const auto& item : m.content) {
      const auto* request = std::get_if<ToolRequest>(&item);
      // insert fails for an id already in the set, which skips answered requests and repeated ones
      // alike: requests a, b, b with a response to a give one closing response, for b.
      if (!request || !answered.insert(request->id).second) continue;
      ToolResponse response;
      response.id = request->id;
      response.tool_result = std::unexpected(
          mcp::ErrorData{kInternalError, "Tool call was interrupted before completing", std::nullopt});
      if (request->metadata) response.metadata = request->metadata;
      closing.content.emplace_back(std::move(response));
    }
  }
  if (closing.content.empty()) return std::nullopt;
  return closing;
}

// Sends a copy to the listeners and returns the message so that the caller can store the same one.
Message emit_message(const StepContext& ctx, Message message) {
  ctx.events.send(MessageEvent{message});
  return message;
}

void ReplyMachine::set_interrupted(std::size_t index) {
  std::lock_guard lock(interrupted_mutex_);
  interrupted_ = index;
}

std::optional<std::size_t> ReplyMachine::take_interrupted() {
  std::lock_guard lock(interrupted_mutex_);
  // Reading also clears the value, so an interruption is handled once and does not carry over into
  // a later turn.
  return std::exchange(interrupted_, std::nullopt);
}

boost::asio::awaitable<AgentResult<SessionPtr>> MachineSession::reload_shared_snapshot() {
  ZELVO_CO_TRY(auto snapshot, co_await reload_session_snapshot());
  co_return std::make_shared<const Session>(std::move(snapshot));
}

boost::asio::awaitable<AgentResult<ReplyMachine::EntryOutcome>> ReplyMachine::run_entry(const OperationEntry& entry,
                                                                                      const SessionPtr& snapshot,
                                                                                      const StepContext& ctx,
                                                                                      std::optional<Step>& step) {
  using Answer = AgentResult<std::optional<Step>>;
  // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
  // until the await below has finished.
  auto work = [&]() -> boost::asio::awaitable<Answer> {
    if (!entry.model_call) {
      if (!snapshot->conversation) co_return std::unexpected(no_conversation());
      co_return co_await entry.operation->step(*snapshot, *snapshot->conversation, ctx);
    }
    auto& op = *entry.model_call;
    // Keeps the prepared snapshot alive for the whole call, as current and conversation refer into
    // it. It may differ from the snapshot passed in.
    ZELVO_CO_TRY(const auto prepared, co_await op.prepare_shared_model_call(snapshot));
    const Session& current = *prepared;
    if (!current.conversation) co_return std::unexpected(no_conversation());
    const auto& conversation = *current.conversation;
    // Asked before anything is gathered, so a declined call does not query the entries for tools
    // and prompts.
    if (!op.wants_model_call(conversation)) co_return std::optional<Step>{};
    ModelCallContext context;
    // All entries contribute, not just the one making the call, and their order sets the order of
    // tools, sections and notes.
    for (const auto& e : entries_) {
      ZELVO_CO_TRY(auto tools, co_await e.operation->tools(current));
      ZELVO_CO_CHECK(register_operation_tools(context, std::move(tools)));
      ZELVO_CO_TRY(auto sections, co_await e.operation->system_prompt_sections(current, conversation));
      for (auto& s : sections) context.system_prompt_sections.push_back(std::move(s));
      ZELVO_CO_TRY(auto notes, co_await e.operation->turn_notes(current, conversation));
      for (auto& n : notes) context.turn_notes.push_back(std::move(n));
    }
    co_return co_await op.run_model_call(current, conversation, context, ctx);
  };
  auto raced = co_await zelvo_common::run_unless_cancelled(ctx.cancel, work());
  // An empty result means that the cancellation won the race.
  if (!raced) co_return EntryOutcome::Cancelled;
  auto answer = std::move(*raced);
  if (!answer) {
    // An error that arrives once the turn is cancelled counts as the cancellation, so the turn
    // still gets its orderly finish.
    if (ctx.cancel.is_cancelled()) co_return EntryOutcome::Cancelled;
    co_return std::unexpected(std::move(answer.error()));
  }
  if (!*answer) co_return EntryOutcome::Nothing;
  step = std::move(**answer);
  co_return EntryOutcome::Acted;
}

boost::asio::awaitable<AgentResult<Session>> ReplyMachine::run_steps(MachineSession& session, const StepContext& ctx) {
  ZELVO_CO_TRY(auto final_snapshot, co_await run_shared_steps(session, ctx));
  co_return Session(*final_snapshot);
}

boost::asio::awaitable<AgentResult<SessionPtr>> ReplyMachine::run_shared_steps(MachineSession& session,
                                                                               const StepContext& ctx) {
  enum class Outcome { Continue, Done, Stop, Cancelled };
  for (;;) {
    ZELVO_CO_TRY(auto snapshot, co_await session.reload_shared_snapshot());
    if (!snapshot->conversation) co_return std::unexpected(no_conversation());

    // Stands when no entry acts, which is how a turn ends normally.
    auto outcome = Outcome::Done;
    std::optional<Step> step;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (ctx.cancel.is_cancelled()) {
        outcome = Outcome::Cancelled;
        break;
      }
      ZELVO_CO_TRY(auto ran, co_await run_entry(entries_[i], snapshot, ctx, step));
      if (ran == EntryOutcome::Nothing) continue;
      if (ran == EntryOutcome::Cancelled) {
        // Remembered so that finish_turn can run this entry's hook ahead of the others.
        set_interrupted(i);
        outcome = Outcome::Cancelled;
        break;
      }
      machine_log()->debug("applied step step={}", entries_[i].operation->name());
      assign_message_ids(step->effects);
      // Cancellation goes before the step's own wish to stop or continue, but the step's effects
      // are still stored below.
      outcome = ctx.cancel.is_cancelled() ? Outcome::Cancelled : step->stop ? Outcome::Stop : Outcome::Continue;
      break;
    }
    // Let go of the snapshot before the effects are stored: one nobody holds, the store brings up
    // to date in place instead of copying it.
    snapshot.reset();
    if (step) {
      assign_message_ids(step->effects);
      ZELVO_CO_CHECK(co_await session.store_effects(step->effects, ctx));
    }
    if (outcome != Outcome::Continue) break;
  }
  co_return co_await finish_turn(session, ctx);
}

boost::asio::awaitable<AgentResult<SessionPtr>> ReplyMachine::run_interrupt_hook(const OperationEntry& entry,
                                                                                SessionPtr snapshot,
                                                                                MachineSession& session,
                                                                                const StepContext& ctx) {
  // Returns the same snapshot when the hook has no effects, else a reloaded one that includes
  // them, so the next hook sees what this one stored.
  if (!snapshot->conversation) co_return std::unexpected(no_conversation());
  auto effects = co_await entry.operation->on_interrupt(*snapshot, *snapshot->conversation, ctx);
  if (effects.empty()) co_return snapshot;
  snapshot.reset();
  assign_message_ids(effects);
  ZELVO_CO_CHECK(co_await session.store_effects(effects, ctx));
  co_return co_await session.reload_shared_snapshot();
}

// After a cancellation the order is fixed: the interrupted entry's hook, then responses for tool
// requests still open, then the remaining hooks.
boost::asio::awaitable<AgentResult<SessionPtr>> ReplyMachine::finish_turn(MachineSession& session,
                                                                          const StepContext& ctx) {
  auto snapshot = co_await session.reload_shared_snapshot();
  if (!snapshot) co_return snapshot;
  if (!ctx.cancel.is_cancelled()) co_return snapshot;

  const auto interrupted = take_interrupted();
  if (interrupted) {
    // The snapshot is moved out, so the hook holds the last reference here and can release it
    // before storing. The assignment puts a usable one back.
    snapshot = co_await run_interrupt_hook(entries_[*interrupted], std::move(*snapshot), session, ctx);
    if (!snapshot) co_return snapshot;
  }
  if ((*snapshot)->conversation) {
    // Only the current turn is searched for open requests. Without a kickoff message there is
    // nothing to close, and that is not an error here.
    if (auto tail = kickoff_tail(*(*snapshot)->conversation)) {
      if (auto closing = close_unanswered_tool_requests(*tail)) {
        // The id goes on before the front end sees the message, so both see the same one.
        closing->id = new_message_id();
        std::vector<StepEffect> effects;
        effects.push_back(session::append_message(emit_message(ctx, std::move(*closing))));
        // The tail refers into this snapshot and must not be used from here on; the closing
        // message was built from copies and has already been moved into the effects.
        snapshot->reset();
        ZELVO_CO_CHECK(co_await session.store_effects(effects, ctx));
        snapshot = co_await session.reload_shared_snapshot();
        if (!snapshot) co_return snapshot;
      }
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // This entry's hook has already run above and must not run twice.
    if (interrupted && *interrupted == i) continue;
    snapshot = co_await run_interrupt_hook(entries_[i], std::move(*snapshot), session, ctx);
    if (!snapshot) co_return snapshot;
  }
  co_return snapshot;
}

}  // namespace zelvo::agents
