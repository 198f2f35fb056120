#pragma once

// How a turn ends. "stop_hook" runs the plugins' Stop hook once the model has given its final
// reply: a rule may refuse the end with a reason, which goes back to the model as a hidden user
// message so that the turn goes on, up to a cap of refusals per turn. "exit_on_error" ends the
// turn when the last message carries an error.

#include <cstdint>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"

namespace zelvo::agents {

class StopHookOperation final : public Operation {
 public:
  // `refusal_cap`: the most refusals the hook may make in one turn (ZELVO_STOP_HOOK_BLOCK_CAP).
  StopHookOperation(hooks::PluginHooksPtr hooks, std::uint32_t refusal_cap)
      : hooks_(std::move(hooks)), refusal_cap_(refusal_cap) {}

  std::string_view name() const override { return "stop_hook"; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  hooks::PluginHooksPtr hooks_;
  std::uint32_t refusal_cap_;
};

class ExitOnErrorOperation final : public Operation {
 public:
  std::string_view name() const override { return "exit_on_error"; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;
};

// The user-visible text of the assistant messages that end `tail`, oldest first, run together.
std::string last_assistant_text(std::span<const Message> tail);

}  // namespace zelvo::agents
