#pragma once

// What the terminal makes of the notifications tool servers and in-process extensions send while
// a turn runs: progress reports become bars, log messages the text of a spinner or printed lines,
// sub-agent reports their tool calls, a shell command's output its latest three lines; with the
// output format "stream-json" each becomes a notification event instead.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/session/output/notification_progress.hpp"
#include "zelvo-cli/session/output/stream_json.hpp"
#include "zelvo-cli/session/output/tool_render.hpp"

namespace zelvo_mcp {
struct ServerNotification;
}

namespace zelvo_cli {

// What a logging notification's data shows.
struct LogNotificationView {
  std::string message;
  std::optional<std::string> subagent_id;  // set when it reports on a sub-agent
  std::optional<std::string> kind;         // the data's own "type"
  bool operator==(const LogNotificationView&) const = default;
};

// The display text of a logging notification's object when it reports on a batch of sub-tasks
// (a task's output line, the batch's progress, its completion); none for any other object.
using TaskExecutionFormatter = std::function<std::optional<std::string>(const nlohmann::ordered_json&)>;

// The formatter the process's notification display uses; until one is set, no object is taken
// for a task-execution report.
void set_task_execution_formatter(TaskExecutionFormatter formatter);

// Everything the notification display writes to or asks about, so that it can run against the
// process or a test.
struct NotificationDisplay {
  std::function<void(const output::StreamJsonEvent&)> emit;
  // Standard output's print: any failure, a closed pipe too, ends the program.
  std::function<void(std::string_view)> print;
  output::Painter paint;
  bool stdout_terminal = false;
  // Standard output's width; none when no size is known.
  std::optional<std::size_t> columns;
  std::function<bool()> thinking_shown;
  std::function<void(std::string)> set_thinking_message;
  // ZELVO_CLI_MIN_PRIORITY, read at each use; none when unset or not a number.
  std::function<std::optional<float>()> min_priority;
  TaskExecutionFormatter task_execution;
  // Where a sub-agent's tool calls are printed.
  output::ToolOutput tools;
};

// The process: emit_stream_event, standard output, this thread's thinking indicator, the
// configuration and the formatter set with set_task_execution_formatter.
NotificationDisplay process_notification_display();

// The view of a logging notification's data.
LogNotificationView format_log_notification(const nlohmann::ordered_json& data, bool debug);
LogNotificationView format_log_notification(const NotificationDisplay& display, const nlohmann::ordered_json& data,
                                            bool debug);

// Whether this thread's thinking spinner runs.
bool is_thinking_shown();
// The thinking spinner's message, when standard output is a terminal.
void set_thinking_message(std::string text);

// Shows one notification as the output format and the turn's kind ask; never fails. `identifier`
// is the request id that came with it (the "extension_id" of stream-json events).
void handle_mcp_notification(std::string_view identifier, const zelvo_mcp::ServerNotification& notification,
                             output::NotificationProgress& progress, bool stream_json, bool interactive, bool json,
                             bool debug);
void handle_mcp_notification(const NotificationDisplay& display, std::string_view identifier,
                             const zelvo_mcp::ServerNotification& notification, output::NotificationProgress& progress,
                             bool stream_json, bool interactive, bool json, bool debug);

}  // namespace zelvo_cli
