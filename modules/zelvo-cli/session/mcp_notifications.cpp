/*
 * Routes each notification by its method name, reads its parameters into a small struct and shows
 * the result through a NotificationDisplay or the progress area. Parameters that do not read are
 * dropped without a message, and so are unknown methods. Log data goes through
 * format_log_notification, whose view (message, sub-agent id, kind) then decides between event,
 * spinner text and printed lines. The overloads without a display build one for the process on
 * each call; the task-execution formatter is the state they share, guarded by a mutex.
 */
#include "zelvo-cli/session/mcp_notifications.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/progress_bars.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kShellLines = 3;
// Stands in for the line width when the display knows no column count.
constexpr std::size_t kUnknownWidthShellColumns = 120;
constexpr std::size_t kResponsePreviewChars = 100;
// Compared in two ways: shell output is hidden from this value upwards, responses are shortened
// only above it. A setting of exactly 0.1 therefore hides the former and leaves the latter whole.
constexpr float kQuietPriority = 0.1F;
constexpr std::string_view kResponded = "Responded: ";
constexpr output::Style kGreenDim{output::Color::Green, false, true};
constexpr output::Style kYellowDim{output::Color::Yellow, false, true};

// A function-local static is built on first use, so a formatter can be set even while other static
// objects are still being initialized.
std::mutex& formatter_mutex() {
  static std::mutex mutex;
  return mutex;
}

TaskExecutionFormatter& process_formatter() {
  static TaskExecutionFormatter formatter;
  return formatter;
}

// The pointer refers into the object and lasts only as long as that object stays alive and
// unchanged. A key whose value is JSON null still gives a pointer, so callers test for null
// themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key, a value of another type and a parent that is no object all give none, so callers
// need a single test.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Empty text skips the painter, so an empty line gets no styling around it.
std::string styled(const NotificationDisplay& display, std::string_view text, output::Style style) {
  if (text.empty()) return {};
  return display.paint(text, style);
}

// A display without this callback counts as one with no setting.
std::optional<float> min_priority(const NotificationDisplay& display) {
  return display.min_priority ? display.min_priority() : std::nullopt;
}

void clear_display(output::NotificationProgress& progress) {
  // An area that cannot erase itself leaves its lines; nothing better can be done about it here.
  [[maybe_unused]] const auto cleared = progress.clear();
}

// Without an emit callback the event is dropped.
void emit_log(const NotificationDisplay& display, std::string_view identifier, std::string message) {
  if (display.emit) display.emit(output::StreamNotificationEvent{std::string(identifier), output::LogNotification{std::move(message)}});
}

// --- progress ------------------------------------------------------------------------------------

struct ProgressReport {
  // The progress token as text, by which the progress area is told which report this is; a numeric
  // token 7 becomes "7".
  std::string key;
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

// The parameters of notifications/progress; none when they do not read (a token that is neither
// a whole number nor a text, a progress that is no number...).
std::optional<ProgressReport> read_progress(const std::optional<Json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  ProgressReport report;
  const Json* token = member(*params, "progressToken");
  if (!token) return std::nullopt;
  if (token->is_string()) {
    report.key = token->get<std::string>();
  } else if (token->is_number_unsigned()) {
    // Unsigned is tested first because the JSON library's integer test is true for unsigned
    // numbers as well, and one above the signed 64-bit maximum would not survive the signed read.
    report.key = std::to_string(token->get<std::uint64_t>());
  } else if (token->is_number_integer()) {
    report.key = std::to_string(token->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  const Json* progress = member(*params, "progress");
  if (!progress || !progress->is_number()) return std::nullopt;
  report.progress = progress->get<double>();
  // An explicit null counts as absent, but a total of the wrong type rejects the whole report. The
  // message follows the same rule.
  if (const Json* total = member(*params, "total"); total && !total->is_null()) {
    if (!total->is_number()) return std::nullopt;
    report.total = total->get<double>();
  }
  if (const Json* message = member(*params, "message"); message && !message->is_null()) {
    if (!message->is_string()) return std::nullopt;
    report.message = message->get<std::string>();
  }
  return report;
}

void show_progress(const NotificationDisplay& display, std::string_view identifier, ProgressReport report,
                   output::NotificationProgress& progress, bool stream_json) {
  // In stream-json the bars stay untouched. The event carries the request identifier, not the
  // report's token.
  if (stream_json) {
    if (display.emit) {
      display.emit(output::StreamNotificationEvent{
          std::string(identifier),
          output::ProgressNotification{report.progress, report.total, std::move(report.message)}});
    }
    return;
  }
  progress.update_progress(report.key, report.progress, report.total, std::move(report.message));
}

// --- logging -------------------------------------------------------------------------------------

struct SubagentToolRequest {
  std::string subagent_id;
  std::string tool_name;
  std::optional<Json> arguments;
};

std::optional<SubagentToolRequest> read_subagent_tool_request(const Json& data) {
  // A missing "type" is an empty optional, which never equals the literal, so such data is refused
  // here too.
  if (text_member(data, "type") != "subagent_tool_request") return std::nullopt;
  auto subagent_id = text_member(data, "subagent_id");
  const Json* tool_call = member(data, "tool_call");
  if (!subagent_id || !tool_call || !tool_call->is_object()) return std::nullopt;
  // A tool call without a readable name is still reported, as "unknown"; arguments that are no
  // object are left out rather than refusing the request.
  SubagentToolRequest request{std::move(*subagent_id), text_member(*tool_call, "name").value_or("unknown"), std::nullopt};
  if (const Json* arguments = member(*tool_call, "arguments"); arguments && arguments->is_object()) {
    request.arguments = *arguments;
  }
  return request;
}

// Puts a symbol in front of the kinds it knows and returns the message unchanged for the others
// and when there is no kind.
std::string message_of_kind(const NotificationDisplay& display, const std::optional<std::string>& kind,
                            std::string message, bool debug) {
  if (!kind) return message;
  if (*kind == "subagent_created" || *kind == "completed" || *kind == "terminated") return "🤖 " + message;
  if (*kind == "message_processing" || *kind == "turn_progress") return "💭 " + message;
  if (*kind == "tool_usage" || *kind == "tool_completed" || *kind == "tool_error") return "🔧 " + message;
  if (*kind == "response_generated") {
    // The preview needs a setting above the quiet priority, debug off and the exact prefix. The
    // prefix is cut off before truncating, so the limit of 100 applies to the response text alone.
    const auto setting = min_priority(display);
    if (setting && *setting > kQuietPriority && !debug && message.starts_with(kResponded)) {
      return "🤖 Responded: " + zelvo_common::safe_truncate(std::string_view(message).substr(kResponded.size()),
                                                         kResponsePreviewChars);
    }
    return "🤖 " + message;
  }
  return message;
}

// The order of the tests matters: a sub-agent's tool request is taken first, then stream-json,
// then a sub-agent id, and only then the kind. A log with both a sub-agent id and the kind
// "shell_output" is thus shown as a sub-agent message and never meets the priority test.
void show_log(const NotificationDisplay& display, std::string_view identifier, const Json& data,
              output::NotificationProgress& progress, bool stream_json, bool interactive, bool json, bool debug) {
  if (auto request = read_subagent_tool_request(data)) {
    // The progress area is erased before anything is printed, so that the new lines do not land
    // among the drawn ones.
    if (interactive) clear_display(progress);
    if (stream_json) {
      emit_log(display, identifier, output::format_subagent_tool_line(request->subagent_id, request->tool_name));
      return;
    }
    if (!json) {
      output::render_subagent_tool_call(display.tools, request->subagent_id, request->tool_name, request->arguments,
                                        debug);
      return;
    }
    // In json mode the request is shown as any other log message would be.
  }

  LogNotificationView view = format_log_notification(display, data, debug);
  if (stream_json) {
    emit_log(display, identifier, std::move(view.message));
    return;
  }
  // An interactive turn prints the message as a lasting line; any other turn only replaces the
  // spinner's text, and json mode shows neither.
  if (view.subagent_id) {
    if (interactive) {
      clear_display(progress);
      if (!json) display.print(styled(display, view.message, kGreenDim) + "\n");
    } else if (!json) {
      progress.set_spinner_message(std::move(view.message));
    }
    return;
  }
  // A message without a kind is passing status text: it goes to the thinking indicator when that
  // runs, else to the progress area's spinner.
  if (!view.kind) {
    if (display.thinking_shown && display.thinking_shown()) {
      if (display.set_thinking_message) display.set_thinking_message(std::move(view.message));
    } else {
      progress.set_spinner_message(std::move(view.message));
    }
    return;
  }
  if (*view.kind == "shell_output") {
    const auto setting = min_priority(display);
    // Tested before the progress area is cleared, so a hidden message leaves the bars as they are.
    if (setting && *setting >= kQuietPriority) return;
    if (interactive) clear_display(progress);
    if (!json) display.print("    " + styled(display, view.message, output::kDim) + "\n");
    return;
  }
  // Any other kind without a sub-agent id matches none of the branches and shows nothing outside
  // stream-json.
  if (*view.kind == "task_execution") {
    if (interactive) clear_display(progress);
    if (json) return;
    // Printed line by line through the unbuffered writer: nothing is left to flush afterwards.
    for (const auto line : output::split_output_lines(view.message)) {
      display.print("    " + styled(display, line, output::kDim) + "\n");
    }
  }
}

// --- shell output --------------------------------------------------------------------------------

void show_shell_output(const NotificationDisplay& display, const zelvo::developer::ShellOutputNotificationParams& params,
                       output::NotificationProgress& progress, bool stream_json, bool interactive, bool json) {
  // These live lines are drawn only for an interactive turn on a terminal with neither JSON
  // format; a notification marked as truncated is skipped as well.
  if (stream_json || json || !interactive || !display.stdout_terminal || params.truncated) return;
  // Two columns are kept free: 80 gives 78. The test for at least 2 keeps the unsigned subtraction
  // from wrapping, so a width of 1 gives 0.
  const std::size_t width =
      display.columns ? (*display.columns >= 2 ? *display.columns - 2 : 0) : kUnknownWidthShellColumns;

  struct Line {
    zelvo::developer::ShellOutputStream stream;
    // A view, not a copy: the chunks in params must stay alive until the lines are styled below.
    std::string_view text;
  };
  // Collected from the end, so older chunks are not even split once three lines are found. Chunks
  // "a\nb" and "c\nd" give d, c, b here, and the second walk backwards restores b, c, d.
  std::vector<Line> newest_first;
  for (auto chunk = params.chunks.rbegin(); chunk != params.chunks.rend() && newest_first.size() < kShellLines;
       ++chunk) {
    const auto lines = output::split_output_lines(chunk->output);
    for (auto line = lines.rbegin(); line != lines.rend() && newest_first.size() < kShellLines; ++line) {
      newest_first.push_back({chunk->stream, *line});
    }
  }
  // With no line to show, the progress area keeps what it had.
  if (newest_first.empty()) return;

  std::vector<std::string> shown;
  for (auto line = newest_first.rbegin(); line != newest_first.rend(); ++line) {
    // Controls are stripped before truncating, so that they take up none of the width and no
    // escape sequence is cut in half.
    const std::string clean = zelvo_common::safe_truncate(output::strip_terminal_controls(line->text), width);
    const auto style = line->stream == zelvo::developer::ShellOutputStream::Stderr ? kYellowDim : output::kDim;
    shown.push_back(styled(display, clean, style));
  }
  progress.show_output_lines(std::move(shown), kShellLines);
}

}  // namespace

// Affects displays built afterwards; one that already exists keeps the copy it took.
void set_task_execution_formatter(TaskExecutionFormatter formatter) {
  std::lock_guard lock(formatter_mutex());
  process_formatter() = std::move(formatter);
}

// Terminal state and width are read once per display, while the thinking state and the minimum
// priority are asked for at each use. Since the process overload builds a display for each
// notification, a resized terminal counts from the next one on.
NotificationDisplay process_notification_display() {
  NotificationDisplay display;
  display.emit = [](const output::StreamJsonEvent& event) { output::emit_stream_event(event); };
  display.print = [](std::string_view text) { output::write_stdout(text, output::BrokenPipe::Fatal); };
  display.paint = output::Painter(output::styles_enabled_for(STDOUT_FILENO));
  display.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  display.columns = platform::terminal_columns(STDOUT_FILENO);
  display.thinking_shown = [] { return is_thinking_shown(); };
  display.set_thinking_message = [](std::string text) { set_thinking_message(std::move(text)); };
  display.min_priority = []() -> std::optional<float> {
    auto value = zelvo::config::Config::global().get_param<float>("ZELVO_CLI_MIN_PRIORITY");
    // Any failure to read the setting, not just its absence, becomes none.
    return value ? std::optional<float>(*value) : std::nullopt;
  };
  {
    // Only the copy is made under the lock. The formatter runs later without it, so it may itself
    // call set_task_execution_formatter without deadlock.
    std::lock_guard lock(formatter_mutex());
    display.task_execution = process_formatter();
  }
  display.tools = output::stdout_tool_output();
  return display;
}

LogNotificationView format_log_notification(const Json& data, bool debug) {
  return format_log_notification(process_notification_display(), data, debug);
}

// Tries the shapes in a fixed order: plain string, anything else that is no object, "message",
// "output", the task-execution formatter, and last the compact JSON text. The first match wins, so
// the formatter never sees an object with a text "message" or "output".
LogNotificationView format_log_notification(const NotificationDisplay& display, const Json& data, bool debug) {
  if (data.is_string()) return {data.get<std::string>(), std::nullopt, std::nullopt};
  if (!data.is_object()) return {zelvo_common::compact_json_text(data), std::nullopt, std::nullopt};
  if (auto message = text_member(data, "message")) {
    LogNotificationView view{{}, text_member(data, "subagent_id"), text_member(data, "type")};
    view.message = message_of_kind(display, view.kind, std::move(*message), debug);
    return view;
  }
  if (auto output_text = text_member(data, "output")) {
    // The sub-agent id is read only beside a "message"; output text keeps just its kind.
    return {std::move(*output_text), std::nullopt, text_member(data, "type")};
  }
  if (display.task_execution) {
    // The kind is set here rather than read from the data, so that show_log prints the text line
    // by line.
    if (auto text = display.task_execution(data)) return {std::move(*text), std::nullopt, "task_execution"};
  }
  return {zelvo_common::compact_json_text(data), std::nullopt, std::nullopt};
}

bool is_thinking_shown() { return output::thinking_indicator_running(); }

void set_thinking_message(std::string text) {
  if (::isatty(STDOUT_FILENO) == 1) output::set_indicator_message(std::move(text));
}

void handle_mcp_notification(std::string_view identifier, const zelvo_mcp::ServerNotification& notification,
                             output::NotificationProgress& progress, bool stream_json, bool interactive, bool json,
                             bool debug) {
  handle_mcp_notification(process_notification_display(), identifier, notification, progress, stream_json,
                          interactive, json, debug);
}

void handle_mcp_notification(const NotificationDisplay& display, std::string_view identifier,
                             const zelvo_mcp::ServerNotification& notification, output::NotificationProgress& progress,
                             bool stream_json, bool interactive, bool json, bool debug) {
  const std::string& method = notification.method;
  if (method == "notifications/progress") {
    if (auto report = read_progress(notification.params)) {
      show_progress(display, identifier, std::move(*report), progress, stream_json);
    }
  } else if (method == "notifications/message") {
    // Level and logger never change what is shown; only the data counts.
    if (!notification.params || !notification.params->is_object()) return;
    // Data may be any JSON value, even null; only a missing key is ignored.
    if (const Json* data = member(*notification.params, "data")) {
      show_log(display, identifier, *data, progress, stream_json, interactive, json, debug);
    }
  } else if (method == zelvo::developer::kShellOutputMethod) {
    if (!notification.params) return;
    if (auto params = zelvo::developer::read_shell_output_notification(*notification.params)) {
      show_shell_output(display, *params, progress, stream_json, interactive, json);
    }
  }
}

}  // namespace zelvo_cli
