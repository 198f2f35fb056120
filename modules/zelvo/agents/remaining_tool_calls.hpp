#pragma once

// The "remaining_tool_calls" operation: after the tool batch it answers every tool request of the
// turn that is still open (unparsable calls, declined or denied requests, tools nobody offered or
// ran, requests no operation answered) with fixed texts for the model, and ends the turn when
// nothing is open but confirmation requests still wait for the user.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ToolRequest;
using zelvo_mcp::CallToolOutcome;

inline constexpr std::string_view kNotHandledToolText = "This tool call was not handled.";
inline constexpr std::string_view kFinalOutputToolName = "recipe__final_output";
inline constexpr std::string_view kUnclaimedToolMetaKey = "zelvo.unclaimed_tool";

CallToolOutcome unparsed_tool_result(std::string_view parse_error);
CallToolOutcome declined_tool_result();
CallToolOutcome chat_mode_tool_result();
CallToolOutcome tool_not_available_result(std::string_view tool_name);

// The confirmation requests of the turn in progress (of the whole conversation when it has no
// kickoff message) that have neither a decision nor a tool response, in conversation order.
std::vector<zelvo_provider_types::ToolConfirmationData> pending_tool_confirmations(
    std::span<const Message> conversation);

class RemainingToolCallsOperation final : public Operation {
 public:
  static constexpr std::string_view kName = "remaining_tool_calls";

  // `final_output_tool`: the turn must deliver its answer through "recipe__final_output", which
  // the reply machine handles itself.
  RemainingToolCallsOperation(hooks::PluginHooksPtr hooks, bool final_output_tool)
      : hooks_(std::move(hooks)), final_output_tool_(final_output_tool) {}

  std::string_view name() const override { return kName; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  hooks::PluginHooksPtr hooks_;
  bool final_output_tool_;
};

}  // namespace zelvo::agents
