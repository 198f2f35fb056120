/*
 * Turns the stages of a tool call into plugin hook events. run_tool_hooks() is the gate before the
 * call and yields either nothing or an error that stands in for the tool's result; the before,
 * after and after-effect functions merely inform. They build their contexts with tool_context(),
 * and the shell and file events go through run_class_event(), which picks the event from the
 * tool's name and matches on its command or path. No state is kept between calls, so the caller
 * decides the order and passes the result along.
 */
#include "zelvo/agents/tool_hooks.hpp"

#include <array>
#include <utility>

namespace zelvo::agents {

using hooks::HookContext;
using hooks::HookEvent;
using Json = nlohmann::ordered_json;

namespace {

// Accepts a null hooks pointer, and the functions here check it before they use hooks, so a
// session without plugins passes through without running any rule.
bool has_rules(const hooks::PluginHooksPtr& hooks, HookEvent event) { return hooks && hooks->has_rules(event); }

// Rules match on the tool name by default; run_class_event() replaces that matcher with the
// command or path. The call id is left for run_tool_hooks() to add.
HookContext tool_context(HookEvent event, const ToolHookSession& session, const std::string& tool_name,
                         const std::optional<Json>& arguments) {
  auto context = HookContext::for_event(event, session.session_id);
  context.matcher_context = tool_name;
  context.tool_name = tool_name;
  context.tool_input = arguments;
  context.working_dir = session.working_dir.string();
  return context;
}

}  // namespace

// Fires `shell_event` for a shell tool, or `file_event` for a tool of `file_class`, with the tool's
// matcher argument, when it has one and the event has rules.
static boost::asio::awaitable<void> run_class_event(const hooks::PluginHooksPtr& hooks, const ToolHookSession& session,
                                                    const std::string& tool_name, const std::optional<Json>& arguments,
                                                    HookEvent shell_event, ToolNameClass file_class,
                                                    HookEvent file_event) {
  const auto tool_class = classify_tool_name(tool_name);
  // A tool of another class fires nothing. With file_class Read, as before a call, an edit tool
  // ends here; with Edit, as after a call, a read tool does.
  if (tool_class != ToolNameClass::Shell && tool_class != file_class) co_return;
  const auto event = tool_class == ToolNameClass::Shell ? shell_event : file_event;
  auto matcher = tool_matcher_argument(tool_class, arguments);
  // Without a usable argument there is nothing for a rule to match on, so the event is dropped and
  // does not fall back to the tool name.
  if (!matcher || !has_rules(hooks, event)) co_return;
  auto context = tool_context(event, session, tool_name, arguments);
  context.matcher_context = std::move(matcher);
  co_await hooks->run_hook_event(context);
}

ToolNameClass classify_tool_name(std::string_view tool_name) {
  // The last "__" counts, so "a__b__bash" is judged as "bash" and is a Shell tool. A name without
  // "__" is compared whole, and one that ends in "__" leaves an empty base, which is Other. "Bash"
  // is Other as well, because of its capital letter.
  const auto cut = tool_name.rfind("__");
  const auto base = cut == std::string_view::npos ? tool_name : tool_name.substr(cut + 2);
  static constexpr std::array<std::string_view, 4> shell = {"run", "bash", "exec", "shell"};
  static constexpr std::array<std::string_view, 4> read = {"cat", "read", "view", "read_file"};
  static constexpr std::array<std::string_view, 5> edit = {"edit", "write", "patch", "edit_file", "write_file"};
  for (auto n : shell)
    if (base == n) return ToolNameClass::Shell;
  for (auto n : read)
    if (base == n) return ToolNameClass::Read;
  for (auto n : edit)
    if (base == n) return ToolNameClass::Edit;
  return ToolNameClass::Other;
}

std::optional<std::string> tool_matcher_argument(ToolNameClass tool_class, const std::optional<Json>& arguments) {
  if (!arguments || !arguments->is_object()) return std::nullopt;
  // Keys are tried in the order given, and an unusable value does not stop the search: {"path":
  // "", "file": "a.txt"} gives "a.txt" for a Read or Edit tool, as does a "path" that is a number.
  const auto first_text = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys) {
      const auto found = arguments->find(key);
      if (found != arguments->end() && found->is_string() && !found->get_ref<const std::string&>().empty())
        return found->get<std::string>();
    }
    return std::nullopt;
  };
  switch (tool_class) {
    case ToolNameClass::Shell: return first_text({"command"});
    case ToolNameClass::Read:
    case ToolNameClass::Edit: return first_text({"path", "file", "file_path"});
    case ToolNameClass::Other: return std::nullopt;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new class is added without a case.
  return std::nullopt;
}

void hook_decision_fields(HookContext& context, const hooks::PreToolUseOutcome& outcome) {
  context.decision = outcome.allowed ? "allow" : "deny";
  context.policy_evaluated = outcome.policy_evaluated;
  // The blocking hook and its reason are filled in for a denial only. The cause is handled apart
  // from that and is set whenever it is not None, even if the call was allowed.
  if (!outcome.allowed) {
    context.blocked_by = outcome.blocked_by;
    context.reason = outcome.reason;
  }
  if (outcome.cause != hooks::DenialCause::None) context.cause = std::string(hooks::denial_cause_name(outcome.cause));
}

bool is_failed_tool_result(const zelvo_mcp::CallToolOutcome& result) {
  // An absent flag counts as success. The error case is tested first because result may be
  // dereferenced only when it holds a value.
  return !result || result->is_error.value_or(false);
}

boost::asio::awaitable<std::optional<zelvo_mcp::mcp::ErrorData>> run_tool_hooks(
    const hooks::PluginHooksPtr& hooks, const ToolHookSession& session, std::string tool_name,
    std::string tool_call_id, std::optional<Json> arguments, tracing::SpanPtr span) {
  // This default-constructed outcome stands when PreToolUse has no rules, and it is then what
  // PreToolUseResult reports and what the allowed test below reads.
  hooks::PreToolUseOutcome outcome;
  if (has_rules(hooks, HookEvent::PreToolUse)) {
    auto context = tool_context(HookEvent::PreToolUse, session, tool_name, arguments);
    context.tool_call_id = tool_call_id;
    outcome = co_await hooks->run_pre_tool_hooks(context);
  }
  // Comes before the early return, so its rules hear of both allowed and denied calls. Its own
  // outcome is not used and cannot alter the decision.
  if (has_rules(hooks, HookEvent::PreToolUseResult)) {
    auto context = tool_context(HookEvent::PreToolUseResult, session, tool_name, arguments);
    context.tool_call_id = tool_call_id;
    hook_decision_fields(context, outcome);
    co_await hooks->run_hook_event(context);
  }
  if (outcome.allowed) co_return std::nullopt;

  // Separates a hook that could not do its work from one that said no. The message tells the model
  // which it was, and only the second text forbids a retry; the span's "error.type" follows the
  // same split.
  const bool failed = outcome.cause == hooks::DenialCause::HookFailure;
  std::string message =
      failed ? "Tool call blocked because policy hook `" + outcome.blocked_by + "` could not complete: " +
                   outcome.reason + ". That hook is configured to block on failure."
             : "Tool call denied by policy hook `" + outcome.blocked_by + "`: " + outcome.reason +
                   ". Do not retry; this is a policy denial, not a transient failure.";
  tracing::record(span, "error.type", failed ? "hook_failed" : "hook_denied");
  co_return zelvo_mcp::make_error(zelvo_mcp::kInternalError, std::move(message));
}

boost::asio::awaitable<void> run_before_tool_hooks(const hooks::PluginHooksPtr& hooks, const ToolHookSession& session,
                                                   std::string tool_name, std::optional<Json> arguments) {
  // hooks and session are references held across a suspension, so the caller must keep them alive
  // until the await ends; the name and arguments are copies owned by this coroutine.
  co_await run_class_event(hooks, session, tool_name, arguments, HookEvent::BeforeShellExecution, ToolNameClass::Read,
                           HookEvent::BeforeReadFile);
}

boost::asio::awaitable<HookEvent> run_after_tool_hooks(const hooks::PluginHooksPtr& hooks,
                                                       const ToolHookSession& session, std::string tool_name,
                                                       std::optional<Json> arguments,
                                                       const zelvo_mcp::CallToolOutcome& result) {
  // The event is chosen before the rule check, so the caller learns whether the call counted as
  // failed even when no plugin listens.
  const auto event = is_failed_tool_result(result) ? HookEvent::PostToolUseFailure : HookEvent::PostToolUse;
  if (!has_rules(hooks, event)) co_return event;
  auto context = tool_context(event, session, tool_name, arguments);
  co_await hooks->run_hook_event(context);
  co_return event;
}

boost::asio::awaitable<void> run_after_effect_hooks(const hooks::PluginHooksPtr& hooks, const ToolHookSession& session,
                                                    std::string tool_name, std::optional<Json> arguments) {
  // The tool's result is not a parameter, so nothing here checks that the call succeeded; the
  // caller has to do so before it awaits this.
  co_await run_class_event(hooks, session, tool_name, arguments, HookEvent::AfterShellExecution, ToolNameClass::Edit,
                           HookEvent::AfterFileEdit);
}

}  // namespace zelvo::agents
