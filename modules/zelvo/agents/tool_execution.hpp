#pragma once

// The "tool_execution" operation: turns the tool requests of the turn's assistant messages that
// still lack a response into tool responses. Executable calls go through the session's extension
// lease and run concurrently; declined and unreadable requests get fixed answers. The batch's
// responses are stored as one user message, after any messages the tools produced.

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/agents/tool_dispatch.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kApprovalExpiredText =
    "Tool approval expired because its extension lease is no longer available. Request the tool again.";
inline constexpr std::string_view kDeclinedText =
    "The user has declined to run this tool. DO NOT attempt to call this tool again. If there are no alternative "
    "methods to proceed, clearly explain the situation and STOP.";
inline constexpr std::string_view kChatModeText =
    "Let the user know the tool call was skipped in zelvo chat mode. DO NOT apologize for skipping the tool call. "
    "DO NOT say sorry. Provide an explanation of what the tool call would do, structured as a plan for the user. "
    "Again, DO NOT apologize. **Example Plan:**\n 1. **Identify Task Scope** - Determine the purpose and expected "
    "outcome.\n 2. **Outline Steps** - Break down the steps.\n If needed, adjust the explanation based on user "
    "preferences or questions.";

// "The tool call could not be parsed: <error>. Correct the arguments and try again."
std::string unparsed_tool_call_text(std::string_view error);

// A successful result holding only `text`.
zelvo_mcp::CallToolOutcome text_tool_result(std::string_view text, bool is_error);


struct ToolDisposition {
  enum class Kind { Execute, Declined, Unparsed };
  Kind kind = Kind::Execute;
  std::string error;  // the display text of the parse error, for Unparsed
  bool operator==(const ToolDisposition&) const = default;
};

// One pending tool request of the turn.
struct BatchEntry {
  zelvo_provider_types::ToolRequest request;
  ToolDisposition disposition;
};

// The tool requests of the tail's assistant messages without a response, in order, each with
// what is to become of it. Requests a front end carries out, and requests still waiting for (or
// allowed by) the user's confirmation, are left out.
std::vector<BatchEntry> collect_pending_tool_requests(std::span<const zelvo_provider_types::Message> tail);

class ToolExecutionOperation final : public Operation {
 public:
  struct Options {
    OperationLeaseSource lease;
    hooks::PluginHooksPtr hooks;
    // Tools never held back by tool deferral.
    std::set<std::string, std::less<>> tool_deferral_always_load;
    bool tool_deferral = false;
    // Applies the extension changes that tool results carry.
    ExtensionMutationApplier apply_mutation;
  };

  explicit ToolExecutionOperation(Options options);

  std::string_view name() const override { return "tool_execution"; }

  // The responses and messages a cancelled batch left behind.
  boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;
  // The tools offered to the next model call: the lease's, without those of "skills".
  boost::asio::awaitable<AgentResult<std::vector<ToolDefinition>>> tools(const Session& session) override;
  // "/prompts" and "/prompt": the prompts of the session's extensions.
  boost::asio::awaitable<AgentResult<std::optional<Step>>> handle_slash_command(
      const SlashCommand& command, const Session& session, const Conversation& conversation,
      const StepContext& ctx) override;
  // The hints of the directories the conversation's tool calls touched, the "# Extensions"
  // section and, with tool deferral, the tools the model may enable.
  boost::asio::awaitable<AgentResult<std::vector<SystemPromptSection>>> system_prompt_sections(
      const Session& session, const Conversation& conversation) override;
  // The per-turn texts of the lease's deferrable extensions.
  boost::asio::awaitable<AgentResult<std::vector<std::string>>> turn_notes(const Session& session,
                                                                           const Conversation& conversation) override;
  // The tool batch.
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;

  const OperationLeaseSource& lease_source() const { return options_.lease; }
  const std::shared_ptr<PendingToolOutput>& pending_output() const { return pending_; }

 private:
  boost::asio::awaitable<AgentResult<std::optional<Step>>> run_batch(const Session& session,
                                                                    std::span<const Message> tail,
                                                                    std::vector<BatchEntry> batch,
                                                                    const ExtensionLeasePtr& lease,
                                                                    const StepContext& ctx);

  Options options_;
  std::shared_ptr<PendingToolOutput> pending_;
};

}  // namespace zelvo::agents
