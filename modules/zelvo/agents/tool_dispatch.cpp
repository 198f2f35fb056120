/*
 * Takes one tool call through the hooks, picks who answers it, and wraps the pending result in
 * further steps. A call to enable_tools may be answered here from the lease's deferred tools;
 * other calls go to the lease. Both kinds of result then pass through the same two wrappers,
 * extension change first and completion second. The extension step is a coroutine that starts only
 * when the result is awaited, so dispatch_tool_call can return before the change is applied.
 */
#include "zelvo/agents/tool_dispatch.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/agents/tool_hooks.hpp"
#include "zelvo/agents/tool_result_meta.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;

constexpr auto describe(zelvo_common::Described<EnableToolsParams>) {
  using namespace zelvo_common::table;
  return record<EnableToolsParams>("struct EnableToolsParams", required("tool_names", &EnableToolsParams::tool_names));
}

zelvo_common::ReadResult<EnableToolsParams> read_enable_tools_params(const Json& arguments) {
  const auto document = zelvo_common::JsonNode::from_json(arguments);
  return zelvo_common::read_described<EnableToolsParams>(document);
}

boost::asio::awaitable<CallToolOutcome> answer_enable_tools(const ExtensionLease& lease, std::optional<Json> arguments) {
  // Absent arguments are read as an empty object, so they end in the same missing-field error as
  // {} does.
  const auto params = read_enable_tools_params(arguments ? *arguments : Json::object());
  // Bad arguments come back as a tool result holding the error text, not as a failed call.
  if (!params) co_return text_tool_result(params.error().message, true);

  const auto candidates = co_await deferred_model_tools(lease);
  // All or nothing: with only "a" deferred, ["a", "x"] yields "Unknown MCP tool: x" and "a" is not
  // reported as enabled. An empty list passes and gives {"enabled": []}.
  for (const auto& name : params->tool_names) {
    const bool known = std::ranges::any_of(candidates, [&](const mcp::Tool& t) { return t.name == name; });
    if (!known) co_return text_tool_result("Unknown MCP tool: " + name, true);
  }
  Json enabled = Json::object();
  enabled["enabled"] = params->tool_names;
  // The text has to be made before `enabled` is moved into the structured content; both carry the
  // same object.
  auto answer = text_tool_result(enabled.dump(), false);
  answer->structured_content = std::move(enabled);
  co_return answer;
}

// Parameters are taken by value because the body runs only once awaited, when the caller's objects
// may be gone.
boost::asio::awaitable<CallToolOutcome> apply_result_mutation(boost::asio::awaitable<CallToolOutcome> call,
                                                              ExtensionMutationApplier apply, std::string session_id) {
  auto outcome = co_await std::move(call);
  if (!outcome) co_return outcome;
  auto mutation = take_extension_mutation(*outcome);
  if (!mutation) co_return outcome;
  // Replaces an otherwise successful result by an error, so that a change which was not made is
  // not reported as done.
  if (!apply)
    co_return std::unexpected(
        zelvo_mcp::make_error(zelvo_mcp::kInternalError, "changing extensions is not available in this build"));
  // Awaited before the outcome is returned, so whoever receives a successful result finds the
  // change already applied.
  auto applied = co_await apply(std::move(session_id), std::move(*mutation));
  if (!applied) co_return std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kInternalError, std::move(applied.error())));
  co_return outcome;
}

// Swaps only the result; the other fields of the call stay as the dispatch filled them.
ToolCallResult wrap_for_extension_mutation(ToolCallResult call, ExtensionMutationApplier apply, std::string session_id) {
  call.result = apply_result_mutation(std::move(call.result), std::move(apply), std::move(session_id));
  return call;
}

boost::asio::awaitable<zelvo_mcp::McpResult<ToolCallResult>> dispatch_tool_call(
    const ToolDispatchContext& context, const Session& session, std::string request_id, mcp::CallToolRequestParams call,
    std::optional<Json> metadata, const ExtensionLease& lease, zelvo_common::CancellationToken cancel,
    tracing::SpanPtr span) {
  const ToolHookSession hook_session{session.id, session.working_dir};
  // A denial returns before the second set of hooks and before the call starts, and skips both
  // wrappers. `call` is passed without moving it, since its name and arguments are needed again
  // down to the completion.
  auto denial = co_await run_tool_hooks(context.hooks, hook_session, call.name, request_id, call.arguments, span);
  if (denial) co_return std::unexpected(std::move(*denial));
  co_await run_before_tool_hooks(context.hooks, hook_session, call.name, call.arguments);

  ToolCallResult dispatched;
  // If one of the three conditions fails, the name gets no special treatment and goes to the lease
  // like any other tool.
  if (context.tool_deferral && !lease.has_extension("code_execution") && call.name == kEnableToolsName) {
    auto answer = co_await answer_enable_tools(lease, call.arguments);
    dispatched.result = completed_result(std::move(answer));
  } else {
    // request_id is copied here because the completion takes it too. The cancellation token is
    // used only on this path.
    ExtensionLease::CallInputs inputs;
    inputs.tool_call_id = request_id;
    if (session.container) inputs.container = session.container->id;
    dispatched = co_await lease.dispatch(call.name, call.arguments, std::move(inputs), std::move(cancel));
  }
  // The mutation step must be the inner one: the completion then sees a failed extension change as
  // the outcome of the call, rather than the success the tool reported.
  dispatched = wrap_for_extension_mutation(std::move(dispatched), context.apply_mutation, session.id);
  ToolCallCompletion completion{request_id,   std::move(metadata), context.pending_output, context.hooks,
                                hook_session, call.name,           call.arguments,         std::move(span)};
  dispatched.result = complete_tool_call(std::move(dispatched.result), std::move(completion));
  co_return dispatched;
}

}  // namespace zelvo::agents
