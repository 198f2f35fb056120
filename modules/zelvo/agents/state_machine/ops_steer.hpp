#pragma once

// "steer": messages the user sends for a running turn wait in the session's steering queue. At
// the points of the turn where a user message can enter without splitting a tool call from its
// answer (after the model's final reply, or after tool results it has not seen yet), this takes
// every queued message, shows it, runs the UserPromptSubmit hook for it and stores it, so that
// the turn's next model call reads it.

#include <memory>
#include <mutex>
#include <vector>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"

namespace zelvo::agents {

class SteerQueue;

class SteerOperation final : public Operation {
 public:
  SteerOperation(hooks::PluginHooksPtr hooks, std::shared_ptr<SteerQueue> queue)
      : hooks_(std::move(hooks)), queue_(std::move(queue)) {}

  std::string_view name() const override { return "steer"; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;
  // The messages a cancelled step had already shown: stored although the turn stopped.
  boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

  // The shown messages not yet handed to the machine, as appends; leaves none behind.
  std::vector<StepEffect> take_injected();

 private:
  hooks::PluginHooksPtr hooks_;
  std::shared_ptr<SteerQueue> queue_;
  std::mutex injected_mutex_;
  std::vector<Message> injected_;  // guarded by injected_mutex_
};

// The text of `message` as the model reads it: its text items meant for the assistant, joined
// with line feeds.
std::string model_visible_text(const Message& message);

}  // namespace zelvo::agents
