#pragma once

// "max_turns": bounds how many model replies one turn may take without the user. The model is
// told how much of the budget is used once half of it is gone, and a spent budget ends the turn
// with a question to the user.

#include <cstdint>
#include <span>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kMaxTurnsMessage =
    "I've reached the maximum number of actions I can do without user input. Would you like me to continue?";

// The runs of consecutive assistant messages in `tail`.
std::uint64_t count_actions(std::span<const Message> tail);

class MaxTurnsOperation final : public Operation {
 public:
  explicit MaxTurnsOperation(std::uint32_t budget) : budget_(budget) {}

  std::string_view name() const override { return "max_turns"; }
  std::uint32_t budget() const { return budget_; }

  boost::asio::awaitable<AgentResult<std::vector<std::string>>> turn_notes(const Session& session,
                                                                           const Conversation& conversation) override;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  std::uint32_t budget_;
};

}  // namespace zelvo::agents
