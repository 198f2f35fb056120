/*
 * Turns hook events, denial causes and contexts into the names and JSON a hook receives, and gives
 * PluginHooks its behaviour without rules. In that base class no event has rules, running an event
 * finishes at once, a tool call is allowed and a command ends in an error value. A derived class
 * overrides these methods to run real rules.
 */
#include "zelvo/hooks/plugin_hooks.hpp"

namespace zelvo::hooks {

std::string_view hook_event_name(HookEvent event) {
  // There is no default case, so compilers that check switches over enums can warn when a new
  // event has no name here.
  switch (event) {
    case HookEvent::PreToolUse: return "PreToolUse";
    case HookEvent::PreToolUseResult: return "PreToolUseResult";
    case HookEvent::PostToolUse: return "PostToolUse";
    case HookEvent::PostToolUseFailure: return "PostToolUseFailure";
    case HookEvent::SessionStart: return "SessionStart";
    case HookEvent::SessionEnd: return "SessionEnd";
    case HookEvent::UserPromptSubmit: return "UserPromptSubmit";
    case HookEvent::BeforeReadFile: return "BeforeReadFile";
    case HookEvent::AfterFileEdit: return "AfterFileEdit";
    case HookEvent::BeforeShellExecution: return "BeforeShellExecution";
    case HookEvent::AfterShellExecution: return "AfterShellExecution";
    case HookEvent::Stop: return "Stop";
  }
  return "";
}

nlohmann::ordered_json HookContext::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event"] = hook_event_name(event);
  out["session_id"] = session_id;
  // This key is written even without a value, as null, unlike the optional ones below. Both
  // branches are made JSON values because the conditional needs one common type.
  out["matcher_context"] = matcher_context && !matcher_context->empty() ? nlohmann::ordered_json(*matcher_context)
                                                                        : nlohmann::ordered_json(nullptr);
  const auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) out[key] = *v;
  };
  const auto json = [&](const char* key, const std::optional<nlohmann::ordered_json>& v) {
    // Only null is left out; an empty object, 0 or false is still written.
    if (v && !v->is_null()) out[key] = *v;
  };
  // An ordered_json object keeps insertion order, so the order of these calls is the order of the
  // keys in the payload.
  text("tool_call_id", tool_call_id);
  text("tool_name", tool_name);
  json("tool_input", tool_input);
  json("tool_output", tool_output);
  text("message", message);
  text("last_assistant_message", last_assistant_message);
  text("working_dir", working_dir);
  text("decision", decision);
  // Tests whether the flag is set, not its value, so a set false is written too.
  if (policy_evaluated) out["policy_evaluated"] = *policy_evaluated;
  text("blocked_by", blocked_by);
  text("reason", reason);
  text("cause", cause);
  return out;
}

std::string_view denial_cause_name(DenialCause cause) {
  switch (cause) {
    case DenialCause::None: return "";
    case DenialCause::PolicyDenial: return "policy_denial";
    case DenialCause::HookFailure: return "hook_failure";
  }
  return "";
}

bool PluginHooks::has_rules(HookEvent) const { return false; }

boost::asio::awaitable<void> PluginHooks::run_hook_event(const HookContext&) const { co_return; }

boost::asio::awaitable<PreToolUseOutcome> PluginHooks::run_pre_tool_hooks(const HookContext&) const {
  // The default outcome is allowed, with no reason and the cause None.
  co_return PreToolUseOutcome{};
}

std::vector<HookRule> PluginHooks::rules_for(HookEvent) const { return {}; }

boost::asio::awaitable<std::expected<HookCommandOutput, std::string>> PluginHooks::run_hook_command(
    const HookCommandAction&, const HookPlugin&, std::string) const {
  co_return std::unexpected(std::string("plugin hook commands are not available in this build"));
}

}  // namespace zelvo::hooks
