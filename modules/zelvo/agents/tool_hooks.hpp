#pragma once

// The plugin hook events of one tool call: the blocking PreToolUse (with PreToolUseResult telling
// the rules how it ended) and the informing events before and after the call. Only PreToolUse
// can change what happens: a denial becomes the tool's answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

enum class ToolNameClass { Shell, Read, Edit, Other };

// Decided on the part of the name after its last "__", exactly and case-sensitively.
ToolNameClass classify_tool_name(std::string_view tool_name);

// The value a hook matches on for a tool of this class: "command" for shell tools, the first of
// "path", "file", "file_path" for read and edit tools, each only when it is a non-empty string.
std::optional<std::string> tool_matcher_argument(ToolNameClass tool_class,
                                                 const std::optional<nlohmann::ordered_json>& arguments);

// The session a tool call runs for, as the hooks see it.
struct ToolHookSession {
  std::string session_id;
  std::filesystem::path working_dir;
};

// Runs PreToolUse (and PreToolUseResult); none to proceed, or the error result that answers the
// call instead of the tool. A denial records "hook_denied" or "hook_failed" as "error.type" on
// `span`.
boost::asio::awaitable<std::optional<zelvo_mcp::mcp::ErrorData>> run_tool_hooks(
    const hooks::PluginHooksPtr& hooks, const ToolHookSession& session, std::string tool_name,
    std::string tool_call_id, std::optional<nlohmann::ordered_json> arguments, tracing::SpanPtr span);

// BeforeShellExecution or BeforeReadFile for shell and read tools with a matcher value.
boost::asio::awaitable<void> run_before_tool_hooks(const hooks::PluginHooksPtr& hooks, const ToolHookSession& session,
                                                   std::string tool_name,
                                                   std::optional<nlohmann::ordered_json> arguments);

// PostToolUse, or PostToolUseFailure for an error or a result flagged as error; the event chosen,
// whether or not rules ran.
boost::asio::awaitable<hooks::HookEvent> run_after_tool_hooks(const hooks::PluginHooksPtr& hooks,
                                                              const ToolHookSession& session, std::string tool_name,
                                                              std::optional<nlohmann::ordered_json> arguments,
                                                              const zelvo_mcp::CallToolOutcome& result);

// After a successful call: AfterShellExecution with a shell tool's command, AfterFileEdit with an
// edit tool's path, when the argument is there and the event has rules.
boost::asio::awaitable<void> run_after_effect_hooks(const hooks::PluginHooksPtr& hooks, const ToolHookSession& session,
                                                    std::string tool_name,
                                                    std::optional<nlohmann::ordered_json> arguments);

// The decision fields of PreToolUseResult.
void hook_decision_fields(hooks::HookContext& context, const hooks::PreToolUseOutcome& outcome);

// True for an error, or a success whose is-error flag is set.
bool is_failed_tool_result(const zelvo_mcp::CallToolOutcome& result);

}  // namespace zelvo::agents
