/*
 * Records what a reply machine does, so that a test can check it afterwards. Effects given to
 * MemorySession are kept in stored, and the messages appended among them also join the
 * conversation that the next reload returns, so later steps can see them. ScriptedOperation writes
 * hook names to a log owned by the test, and TurnEvents keeps the receiving end of the channel
 * whose sender is in its context.
 */
#pragma once

// Helpers of the reply-machine tests: a session kept in memory that applies message appends,
// operations whose hooks do what a test says, and a turn context with a receiver of its events.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/machine.hpp"

namespace zelvo::agents::test_support {

namespace pt = zelvo_provider_types;

inline StepEffect append(Message m) { return session::append_message(std::move(m)); }

// The messages a step appends, in order.
inline std::vector<Message> appended_messages(const Step& step) {
  std::vector<Message> out;
  for (const auto& effect : step.effects) {
    // Two variants are nested: an effect may hold a MessageWrite, which in turn may hold an
    // AppendMessage. Other effects and other writes are passed over.
    const auto* write = std::get_if<session::MessageWrite>(&effect);
    if (write == nullptr) continue;
    if (const auto* append = std::get_if<session::AppendMessage>(write)) out.push_back(append->message);
  }
  return out;
}

inline Message user_text(std::string text) { return pt::with_text(pt::new_user_message(), text); }
inline Message assistant_text(std::string text) { return pt::with_text(pt::new_assistant_message(), text); }

inline Message with_tool_request(Message m, std::string id, std::string name = "shell") {
  pt::ToolRequest request;
  request.id = std::move(id);
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = nlohmann::ordered_json::object();
  request.tool_call = std::move(call);
  m.content.emplace_back(std::move(request));
  return m;
}

// A session in memory: appends are applied, everything else is kept as it came.
class MemorySession : public MachineSession {
 public:
  // The conversation must be set here, since store_effects and conversation() dereference the
  // optional without checking it.
  explicit MemorySession(Conversation conversation) { session_.id = "s"; session_.conversation = std::move(conversation); }

  boost::asio::awaitable<AgentResult<Session>> reload_session_snapshot() override {
    ++reloads;
    co_return session_;
  }
  boost::asio::awaitable<AgentResult<void>> store_effects(std::vector<StepEffect>& effects, const StepContext&) override {
    // Tested before anything is recorded, so a failed store leaves both stored and the
    // conversation unchanged.
    if (fail_store) co_return std::unexpected(AgentError{"disk full"});
    for (auto& e : effects) {
      stored.push_back(e);
      if (auto* w = std::get_if<session::MessageWrite>(&e))
        if (auto* a = std::get_if<session::AppendMessage>(w)) session_.conversation->push_back(a->message);
    }
    co_return AgentResult<void>{};
  }
  const Conversation& conversation() const { return *session_.conversation; }

  std::vector<StepEffect> stored;
  int reloads = 0;
  bool fail_store = false;

 private:
  Session session_;
};

// An operation whose hooks are set by the test; it logs every hook it runs.
class ScriptedOperation : public Operation {
 public:
  // The log is a plain pointer: it must not be null and must outlive the operation. Operations
  // that share one log show their hooks in the order they ran, such as a.step, then b.step.
  ScriptedOperation(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  std::string_view name() const override { return name_; }

  std::function<boost::asio::awaitable<AgentResult<std::optional<Step>>>(const Session&, const StepContext&)> on_step;
  std::function<std::vector<StepEffect>(const Session&)> interrupt;
  std::vector<ToolDefinition> offered_tools;

  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& s, const Conversation&,
                                                               const StepContext& ctx) override {
    log_->push_back(name_ + ".step");
    // Without a script the answer is a success holding an empty optional, which means no step.
    if (!on_step) co_return std::optional<Step>{};
    co_return co_await on_step(s, ctx);
  }
  boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& s, const Conversation&,
                                                               const StepContext&) override {
    log_->push_back(name_ + ".on_interrupt");
    co_return interrupt ? interrupt(s) : std::vector<StepEffect>{};
  }
  // Adds nothing to the log, unlike step and on_interrupt.
  boost::asio::awaitable<AgentResult<std::vector<ToolDefinition>>> tools(const Session&) override {
    co_return offered_tools;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

struct TurnEvents {
  boost::asio::io_context io;
  std::optional<zelvo_common::UnboundedReceiver<AgentEvent>> receiver;
  StepContext ctx;

  // make() uses io and fills receiver while ctx is being initialised. Members are initialised in
  // the order of declaration, so both must stay declared above ctx.
  TurnEvents() : ctx{make(), zelvo_common::CancellationToken{}, nullptr} {}

  // Drains the events waiting now and drops those that are not messages, so a second call returns
  // only what has arrived since.
  std::vector<Message> messages() {
    std::vector<Message> out;
    while (auto e = receiver->try_receive())
      if (auto* m = std::get_if<MessageEvent>(&*e)) out.push_back(m->message);
    return out;
  }

 private:
  AgentEventSender make() {
    auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(io.get_executor());
    receiver.emplace(std::move(rx));
    // tx is a structured binding, which a return statement does not move from by itself.
    return std::move(tx);
  }
};

}  // namespace zelvo::agents::test_support
