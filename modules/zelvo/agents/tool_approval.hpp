#pragma once

// The "tool_approval" operation: before any tool of an assistant reply runs, it applies the
// user's answers to earlier confirmation requests (marking each answered request runnable or
// not, and remembering "always" answers in the user's tool permissions), then passes the new tool
// requests through the inspection chain: denied requests are marked not runnable, and each
// request that needs the user is marked not runnable and gets a confirmation request. It never
// runs a tool; the tool-execution operation runs what is not marked false.

#include <memory>
#include <optional>
#include <string_view>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/config/tool_permission_level.hpp"

namespace zelvo::agents {

class ToolApprovalOperation final : public Operation {
 public:
  static constexpr std::string_view kName = "tool_approval";

  explicit ToolApprovalOperation(std::shared_ptr<const ToolInspectionChain> chain) : chain_(std::move(chain)) {}

  std::string_view name() const override { return kName; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

 private:
  std::shared_ptr<const ToolInspectionChain> chain_;
};

// One pass over the turn in progress; none when nothing changes. Fails when the conversation has
// no kickoff message.
boost::asio::awaitable<AgentResult<std::optional<Step>>> run_tool_approval(const ToolInspectionChain& chain,
                                                                          const Session& session,
                                                                          const Conversation& conversation);

// Writes `level` for `tool_name` into the "user" permissions of the chain's permission inspector;
// nothing when the chain has none. A store failure is logged.
void record_user_permission(const ToolInspectionChain& chain, std::string_view tool_name,
                            config::ToolPermissionLevel level);

// Sets "zelvo.executable" of the tool request's `_meta` to `executable`.
StepEffect executable_flag_effect(std::string_view tool_request_id, bool executable);

}  // namespace zelvo::agents
