#pragma once

// The reply machine: carries out the steps of one turn of one session. In each step it offers
// the step to its operations in priority order until one acts, stores what that operation
// produced and starts the next step from the freshly stored session. The turn ends when no
// operation acts, when a step asks to stop, when the turn is cancelled (then a clean-up leaves
// the stored conversation consistent) or when something fails.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// How the machine reads and writes its session.
class MachineSession {
 public:
  virtual ~MachineSession() = default;
  virtual boost::asio::awaitable<AgentResult<Session>> reload_session_snapshot() = 0;
  // The same, shared rather than copied; the machine reloads through this. By default a copy of
  // what `reload_session_snapshot` gives.
  virtual boost::asio::awaitable<AgentResult<SessionPtr>> reload_shared_snapshot();
  // All effects are stored together or not at all.
  virtual boost::asio::awaitable<AgentResult<void>> store_effects(std::vector<StepEffect>& effects,
                                                                  const StepContext& ctx) = 0;
};

struct OperationEntry {
  std::shared_ptr<Operation> operation;
  // Set only for the model-call entry (the same object as `operation`).
  std::shared_ptr<ModelCallOperation> model_call;

  static OperationEntry plain(std::shared_ptr<Operation> op) { return {std::move(op), nullptr}; }
  static OperationEntry model(std::shared_ptr<ModelCallOperation> op) { return {op, op}; }
};

inline constexpr std::string_view kNoConversation = "state-machine session loaded without conversation";

class ReplyMachine {
 public:
  ReplyMachine(std::vector<OperationEntry> entries, zelvo_common::CancellationToken cancel)
      : entries_(std::move(entries)), cancel_(std::move(cancel)) {}

  const std::vector<OperationEntry>& entries() const { return entries_; }
  const zelvo_common::CancellationToken& cancel_token() const { return cancel_; }

  // Runs steps until the turn ends, then the end-of-turn work; the final snapshot.
  boost::asio::awaitable<AgentResult<Session>> run_steps(MachineSession& session, const StepContext& ctx);
  // The same, the final snapshot shared rather than copied.
  boost::asio::awaitable<AgentResult<SessionPtr>> run_shared_steps(MachineSession& session, const StepContext& ctx);

 private:
  enum class EntryOutcome { Nothing, Acted, Cancelled };
  boost::asio::awaitable<AgentResult<EntryOutcome>> run_entry(const OperationEntry& entry, const SessionPtr& snapshot,
                                                              const StepContext& ctx, std::optional<Step>& step);
  boost::asio::awaitable<AgentResult<SessionPtr>> finish_turn(MachineSession& session, const StepContext& ctx);
  boost::asio::awaitable<AgentResult<SessionPtr>> run_interrupt_hook(const OperationEntry& entry, SessionPtr snapshot,
                                                                     MachineSession& session, const StepContext& ctx);

  void set_interrupted(std::size_t index);
  std::optional<std::size_t> take_interrupted();

  std::vector<OperationEntry> entries_;
  zelvo_common::CancellationToken cancel_;
  std::mutex interrupted_mutex_;
  std::optional<std::size_t> interrupted_;
};

// Gives every message inside `effects` that has no id a new "msg_" id.
void assign_message_ids(std::vector<StepEffect>& effects);

// Adds `tools` to `context`; a name already there fails with
// "multiple operations registered tool '<name>'".
AgentResult<void> register_operation_tools(ModelCallContext& context, std::vector<ToolDefinition> tools);

// A user message answering, once per id, every tool request in `messages` that has no response,
// with "Tool call was interrupted before completing"; none when nothing is unanswered.
std::optional<Message> close_unanswered_tool_requests(std::span<const Message> messages);

// Sends `message` to the front end without storing it, and hands it back for storing.
Message emit_message(const StepContext& ctx, Message message);

using zelvo_provider_types::new_message_id;

}  // namespace zelvo::agents
