/*
 * Shows running work in two ways: bars and a status spinner drawn in one progress area, and plain
 * lines for a sub-agent's tool calls written through a tool output. Bars are looked up by key and
 * made on first use. Command output passes through a bounded queue whose joined lines become the
 * spinner's message, replacing whatever text it had. Clearing empties the queue and the area but
 * keeps the bars for later updates.
 */
#include "zelvo-cli/session/output/notification_progress.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "zelvo-common/unicode.hpp"

namespace zelvo_cli::output {

namespace {

// Text is measured by display width so that layout follows terminal columns, not bytes.
platform::ProgressDrawTarget stderr_target() {
  auto target = platform::stderr_draw_target();
  target.measure = [](std::string_view text) { return zelvo_common::display_width(text); };
  return target;
}

// Empty text stays empty, whatever the painting would have put around it.
std::string dim(const ToolOutput& out, std::string_view text) {
  if (text.empty()) return {};
  return out.paint(text, kDim);
}

}  // namespace

std::uint64_t scaled_progress(double value) {
  const double scaled = value * 100.0;
  // NaN fails every comparison and would slip past both range checks to the cast, which is
  // undefined for it, so it is caught here.
  if (std::isnan(scaled) || scaled <= 0.0) return 0;
  // 2^64: the first value that no longer fits.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The cast drops the fraction: 0.456 becomes 45.6 and is counted as 45. Infinity was already
  // caught by the upper limit.
  return static_cast<std::uint64_t>(scaled);
}

NotificationProgress::NotificationProgress() : NotificationProgress(stderr_target()) {}

NotificationProgress::NotificationProgress(platform::ProgressDrawTarget target, platform::ProgressArea::Clock clock)
    : area_(std::move(target), std::move(clock)) {}

void NotificationProgress::update_progress(std::string_view key, double progress, std::optional<double> total,
                                           std::optional<std::string> message) {
  auto found = bars_.find(key);
  if (found == bars_.end()) {
    // The total is looked at only when the bar is made. Progress 3 of 4 gives a length of 400 and
    // a position of 300, so fractions down to a hundredth still move the bar.
    auto bar = total ? area_.add(platform::ProgressStyle::with_template(kDeterminateBarTemplate), scaled_progress(*total))
                     : area_.add(platform::ProgressStyle::default_spinner());
    found = bars_.emplace(std::string(key), std::move(bar)).first;
  }
  found->second.set_position(scaled_progress(progress));
  // An update without a message leaves the bar's earlier text in place.
  if (message) found->second.set_message(std::move(*message));
}

void NotificationProgress::set_spinner_message(std::string text) {
  if (!spinner_) {
    auto style = platform::ProgressStyle::with_template(kStatusSpinnerTemplate);
    style.tick_chars(kStatusSpinnerFrames);
    spinner_ = area_.add(std::move(style));
    // The steady tick keeps the spinner turning while no new message arrives.
    spinner_->enable_steady_tick(kStatusSpinnerTick);
  }
  spinner_->set_message(std::move(text));
}

void NotificationProgress::show_output_lines(std::vector<std::string> lines, std::size_t limit) {
  // All lines are added before the oldest are dropped. With a limit of 2, "a" and "b" kept and "c"
  // arriving, "b" and "c" remain. A limit of 0 empties the queue and leaves the spinner's text as
  // it was.
  for (auto& line : lines) recent_lines_.push_back(std::move(line));
  while (recent_lines_.size() > limit) recent_lines_.pop_front();
  std::string joined;
  for (const auto& line : recent_lines_) {
    // Addresses are compared, not texts, so a later line equal to the first still gets its
    // separator. The two spaces line it up under the first line, past the spinner sign and its
    // blank.
    if (&line != &recent_lines_.front()) joined += "\n  ";
    joined += line;
  }
  if (!joined.empty()) set_spinner_message(std::move(joined));
}

std::expected<void, std::error_code> NotificationProgress::clear() {
  // Ticks are stopped before the area is erased, so that none draws it again afterwards.
  for (auto& [key, bar] : bars_) bar.disable_steady_tick();
  if (spinner_) spinner_->disable_steady_tick();
  recent_lines_.clear();
  return area_.clear();
}

// --- sub-agent tool calls ------------------------------------------------------------------------

std::string subagent_short_id(std::string_view subagent_id) {
  // "run_a_12" gives "12"; an id that ends in "_" gives an empty string.
  const auto underscore = subagent_id.rfind('_');
  return std::string(underscore == std::string_view::npos ? subagent_id : subagent_id.substr(underscore + 1));
}

std::string format_subagent_tool_line(std::string_view subagent_id, std::string_view tool_name) {
  std::string line = "\n[subagent:" + subagent_short_id(subagent_id) + "] ";
  // The split is at the first "__", and the tool is shown before its extension: "developer__shell"
  // becomes "shell | developer", and "a__b__c" becomes "b__c | a".
  const auto split = tool_name.find("__");
  if (split == std::string_view::npos) return line + std::string(tool_name);
  std::string_view extension = tool_name.substr(0, split);
  if (extension == "code_execution") extension = "Code Mode";
  line += tool_name.substr(split + 2);
  line += " | ";
  line += extension;
  return line;
}

void render_subagent_tool_call(std::string_view subagent_id, std::string_view tool_name,
                               const std::optional<nlohmann::ordered_json>& arguments, bool debug) {
  render_subagent_tool_call(stdout_tool_output(), subagent_id, tool_name, arguments, debug);
}

void render_subagent_tool_call(const ToolOutput& out, std::string_view subagent_id, std::string_view tool_name,
                               const std::optional<nlohmann::ordered_json>& arguments, bool debug) {
  // Points into the caller's arguments without copying them. It stays null for a missing, empty or
  // non-array graph, and the call is then shown like any other tool.
  const nlohmann::ordered_json* graph = nullptr;
  if (tool_name == "code_execution__execute_typescript" && arguments && arguments->is_object()) {
    const auto found = arguments->find("tool_graph");
    if (found != arguments->end() && found->is_array() && !found->empty()) graph = &*found;
  }
  out.write("\n");
  if (graph) {
    const std::size_t calls = graph->size();
    out.write("  " + dim(out, "▸") + " " + dim(out, "[subagent:" + subagent_short_id(subagent_id) + "]") + " " +
              dim(out, "execute_typescript") + " " + dim(out, std::to_string(calls)) + " tool call" +
              (calls == 1 ? "" : "s") + "\n");
    print_tool_graph_nodes(out, *graph);
  } else {
    out.write("  " + dim(out, "▸") + " " + dim(out, format_subagent_tool_line(subagent_id, tool_name)) + "\n");
    print_tool_arguments(out, arguments, 1, debug);
  }
  out.write("\n");
}

}  // namespace zelvo_cli::output
