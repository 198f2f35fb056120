#pragma once

// The dispatch of one tool request of the model: the plugin hooks that may stop it, the answer to
// "enable_tools" when tools are deferred, and otherwise the session lease's dispatch, wrapped so
// that an extension change the result carries is applied to the session and the completion step
// of the tool-execution operation runs on the outcome.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/extension_manager/extension_mutation.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kEnableToolsName = "enable_tools";
inline constexpr std::string_view kEnableToolsDescription =
    "Enable MCP tools listed in the system instructions. Call them in your next response.";

// Applies an extension change to a session's extensions (the extension manager's
// update_extension_state); its failure as a text.
using ExtensionMutationApplier = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::string session_id, ExtensionMutation mutation)>;

// What the tool-execution operation hands every dispatched call.
struct ToolDispatchContext {
  std::shared_ptr<PendingToolOutput> pending_output;
  hooks::PluginHooksPtr hooks;
  bool tool_deferral = false;
  ExtensionMutationApplier apply_mutation;
};

// The arguments of "enable_tools".
struct EnableToolsParams {
  std::vector<std::string> tool_names;
  bool operator==(const EnableToolsParams&) const = default;
};
zelvo_common::ReadResult<EnableToolsParams> read_enable_tools_params(const nlohmann::ordered_json& arguments);

// The answer to "enable_tools": {"enabled": [names]} when every name is a deferred tool of the
// lease visible to the model; "Unknown MCP tool: <name>" for the first that is not.
boost::asio::awaitable<CallToolOutcome> answer_enable_tools(const ExtensionLease& lease,
                                                            std::optional<nlohmann::ordered_json> arguments);

// The result with an extension change it carries applied to the session: a failure to apply
// becomes -32603 with its text; results without a change, and errors, pass unchanged. Without an
// applier the change cannot be made, which the result then says.
boost::asio::awaitable<CallToolOutcome> apply_result_mutation(boost::asio::awaitable<CallToolOutcome> call,
                                                              ExtensionMutationApplier apply, std::string session_id);
ToolCallResult wrap_for_extension_mutation(ToolCallResult call, ExtensionMutationApplier apply, std::string session_id);

// Runs the hooks before the call (a denial is the error returned), answers "enable_tools" itself
// when the context defers tools and the lease holds no "code_execution", and otherwise starts the
// call through the lease. The call's result is wrapped in the mutation step and then in the
// completion step.
boost::asio::awaitable<zelvo_mcp::McpResult<ToolCallResult>> dispatch_tool_call(
    const ToolDispatchContext& context, const Session& session, std::string request_id,
    zelvo_provider_types::mcp::CallToolRequestParams call, std::optional<nlohmann::ordered_json> metadata,
    const ExtensionLease& lease, zelvo_common::CancellationToken cancel, tracing::SpanPtr span);

}  // namespace zelvo::agents
