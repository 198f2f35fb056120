#pragma once

// The plugin hooks of a session as the agent runs them: an event (a turn starting, a prompt
// submitted, a tool about to run ...) with its payload goes to the hook rules registered for it.
// The set without rules runs nothing and refuses nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zelvo::hooks {

// Numbered as hook configurations number them.
enum class HookEvent : std::uint8_t {
  PreToolUse,
  PreToolUseResult,
  PostToolUse,
  PostToolUseFailure,
  SessionStart,
  SessionEnd,
  UserPromptSubmit,
  BeforeReadFile,
  AfterFileEdit,
  BeforeShellExecution,
  AfterShellExecution,
  Stop,
};

std::string_view hook_event_name(HookEvent event);

// The payload of one hook run. A new context holds only the event and the session id.
struct HookContext {
  HookEvent event = HookEvent::SessionStart;
  std::string session_id;
  std::optional<std::string> matcher_context;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<nlohmann::ordered_json> tool_input;
  std::optional<nlohmann::ordered_json> tool_output;
  std::optional<std::string> message;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> working_dir;
  std::optional<std::string> decision;
  std::optional<bool> policy_evaluated;
  std::optional<std::string> blocked_by;
  std::optional<std::string> reason;
  std::optional<std::string> cause;

  static HookContext for_event(HookEvent event, std::string session_id) {
    HookContext c;
    c.event = event;
    c.session_id = std::move(session_id);
    return c;
  }
  // "event", "session_id", "matcher_context" (null when empty), then the other fields that are
  // set and not empty, in declaration order.
  nlohmann::ordered_json to_json() const;
};

enum class DenialCause : std::uint8_t { None, PolicyDenial, HookFailure };

// "policy_denial", "hook_failure"; empty for None.
std::string_view denial_cause_name(DenialCause cause);

// What the rules of a blocking event said about the call.
struct PreToolUseOutcome {
  bool allowed = true;
  std::string reason;      // when denied
  std::string blocked_by;  // the refusing hook's label, when denied
  bool policy_evaluated = false;
  DenialCause cause = DenialCause::None;
};

// The plugin a hook rule came from.
struct HookPlugin {
  std::string name;
  std::string root;  // the plugin's folder
};

// One command of a rule, bounded by its time-out.
struct HookCommandAction {
  std::string command;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// A rule of one event: used when it has no matcher, or when the matcher (a regular expression)
// matches the context's matcher text.
struct HookRule {
  std::optional<std::string> matcher;
  HookPlugin plugin;
  std::vector<HookCommandAction> actions;
};

// What one hook command left behind.
struct HookCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // none when a signal ended it
};

class PluginHooks {
 public:
  virtual ~PluginHooks() = default;
  // Whether any rule is registered for the event; callers build no context for one without.
  virtual bool has_rules(HookEvent event) const;
  // Runs the rules of the context's event and waits for them; failures are logged, not returned.
  virtual boost::asio::awaitable<void> run_hook_event(const HookContext& context) const;
  // Runs the rules of a blocking event; allowed unless a rule refuses.
  virtual boost::asio::awaitable<PreToolUseOutcome> run_pre_tool_hooks(const HookContext& context) const;
  // The rules of an event in their configured order, for callers that run the commands
  // themselves (the terminal collects the banners of SessionStart commands).
  virtual std::vector<HookRule> rules_for(HookEvent event) const;
  // Runs one command with `payload` on its standard input and waits for it to end; the caller
  // bounds the wait with the action's time-out. The error when it cannot be started.
  virtual boost::asio::awaitable<std::expected<HookCommandOutput, std::string>> run_hook_command(
      const HookCommandAction& action, const HookPlugin& plugin, std::string payload) const;
};

using PluginHooksPtr = std::shared_ptr<const PluginHooks>;

}  // namespace zelvo::hooks
