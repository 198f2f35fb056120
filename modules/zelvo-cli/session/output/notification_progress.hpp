#pragma once

// What a turn shows of the work going on under it: a progress bar per progress token of the tool
// servers and one status spinner (also carrying the latest lines of a running shell command),
// drawn on standard error; and the lines that show a sub-agent's tool calls on standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/progress_bars.hpp"
#include "zelvo-cli/session/output/tool_render.hpp"

namespace zelvo_cli::output {

// The template of a bar whose token came with a total, and of the status spinner.
inline constexpr std::string_view kDeterminateBarTemplate = "[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}";
inline constexpr std::string_view kStatusSpinnerTemplate = "{spinner:.green} {msg}";
inline constexpr std::string_view kStatusSpinnerFrames = "⠋⠙⠚⠛⠓⠒⠊⠉";
inline constexpr std::chrono::milliseconds kStatusSpinnerTick{100};

// A progress number as a bar counts it: times 100, negative values and NaN as 0, values beyond
// the range as the largest count.
std::uint64_t scaled_progress(double value);

// One turn's bars and spinner; made empty with the turn and dropped with it.
class NotificationProgress {
 public:
  // Drawn on standard error when it is a terminal.
  NotificationProgress();
  explicit NotificationProgress(platform::ProgressDrawTarget target, platform::ProgressArea::Clock clock = {});

  // The bar of `key`, made with the first notification of its token: of length total × 100 when
  // that one had a total, else a spinner moved by its updates. Later totals change neither.
  void update_progress(std::string_view key, double progress, std::optional<double> total,
                       std::optional<std::string> message);
  // The status spinner's text; the spinner is made (turning every 100 ms) on first use.
  void set_spinner_message(std::string text);
  // Keeps the latest `limit` of the lines seen since the last clear and shows them on the
  // status spinner, one below the other.
  void show_output_lines(std::vector<std::string> lines, std::size_t limit);
  // Stops every steady tick, forgets the kept lines and erases the area; the bars and the
  // spinner stay and show again with their next update. The erasing write's failure, if any.
  std::expected<void, std::error_code> clear();

  const std::deque<std::string>& recent_lines() const { return recent_lines_; }
  const std::map<std::string, platform::ProgressBar, std::less<>>& bars() const { return bars_; }
  const std::optional<platform::ProgressBar>& spinner() const { return spinner_; }
  const platform::ProgressArea& area() const { return area_; }

 private:
  std::deque<std::string> recent_lines_;
  std::map<std::string, platform::ProgressBar, std::less<>> bars_;
  platform::ProgressArea area_;
  std::optional<platform::ProgressBar> spinner_;
};

// --- sub-agent tool calls ------------------------------------------------------------------------

// The part of a sub-agent id after its last "_" (the whole id without one).
std::string subagent_short_id(std::string_view subagent_id);

// "\n[subagent:<short id>] <tool>" and " | <extension>" when the name has one ("code_execution"
// shows as "Code Mode").
std::string format_subagent_tool_line(std::string_view subagent_id, std::string_view tool_name);

// A sub-agent's tool call: its line and arguments, or for a code-mode call with a tool graph the
// graph's calls. On standard output; a closed pipe is ignored.
void render_subagent_tool_call(std::string_view subagent_id, std::string_view tool_name,
                               const std::optional<nlohmann::ordered_json>& arguments, bool debug);
void render_subagent_tool_call(const ToolOutput& out, std::string_view subagent_id, std::string_view tool_name,
                               const std::optional<nlohmann::ordered_json>& arguments, bool debug);

}  // namespace zelvo_cli::output
