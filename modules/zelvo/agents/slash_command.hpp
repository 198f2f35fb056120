#pragma once

// "slash_command": when the turn's kickoff message stands alone and is a command ("/name
// arguments"), the command is offered to the operations of the machine in turn; the first that
// answers with a step handles it.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// The command a text stands for: trimmed, with "/summarize" and "Please compact this
// conversation" read as "/compact"; none unless it starts with "/".
std::optional<SlashCommand> parse_slash_command(std::string_view text);

// False only when ZELVO_SLASH_COMMANDS_ENABLED reads as false.
bool slash_commands_enabled();

class SlashCommandOperation final : public Operation {
 public:
  explicit SlashCommandOperation(std::vector<std::shared_ptr<Operation>> handlers) : handlers_(std::move(handlers)) {}

  std::string_view name() const override { return "slash_command"; }
  const std::vector<std::shared_ptr<Operation>>& handlers() const { return handlers_; }

  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  std::vector<std::shared_ptr<Operation>> handlers_;
};

}  // namespace zelvo::agents
