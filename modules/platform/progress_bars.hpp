#pragma once

// Progress bars and spinners on a terminal: an area of lines below the cursor that a ticker
// thread of its own repaints (at most 20 times a second), each line drawn from a template such
// as "[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}". The area repaints only the lines it drew
// itself (cursor up, clear line) and draws nothing when its target is no terminal.
//
// Template placeholders are "{key}" or "{key:spec}", spec being an optional alignment ("<", "^",
// ">"), an optional width and optional styles (".green", ".bold.dim"; for bars "/style" after
// them styles the part not yet done). Keys: spinner, msg, wide_msg, bar, wide_bar, pos, len,
// percent, elapsed, elapsed_precise. "{{" and "}}" stand for braces; an unknown key shows
// nothing; a placeholder left open is shown as written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// The columns of the terminal behind the descriptor; none when it is no terminal or its size is
// not known.
std::optional<std::size_t> terminal_columns(int fd);

// The columns a text takes, counting wide (East Asian, emoji) characters two and combining marks
// none: the estimate used when a target brings no measure of its own.
std::size_t estimated_display_width(std::string_view text);

// Where an area draws. A target without `write` is hidden: nothing is drawn and no thread runs.
struct ProgressDrawTarget {
  std::function<std::expected<void, std::error_code>(std::string_view)> write;
  // The width lines are cut to, asked at every draw; none (or no function): lines are not cut.
  std::function<std::optional<std::size_t>()> columns;
  // The columns of a text without escape sequences; none: estimated_display_width.
  std::function<std::size_t(std::string_view)> measure;
  // Whether template styles are drawn as escape sequences.
  bool colors = false;
};

// Standard error when it is a terminal (colours unless NO_COLOR is set, lines cut to its width),
// hidden otherwise.
ProgressDrawTarget stderr_draw_target();
// Always draws on the descriptor, which stays the caller's; lines are not cut.
ProgressDrawTarget fd_draw_target(int fd, bool colors);
ProgressDrawTarget hidden_draw_target();

// How a bar looks: its template, the frames of its spinner and the characters of its bar.
class ProgressStyle {
 public:
  // "{spinner} {msg}" with the component's own frames.
  static ProgressStyle default_spinner();
  // "{wide_bar} {pos}/{len}".
  static ProgressStyle default_bar();
  static ProgressStyle with_template(std::string_view text);

  // Each character (code point) one frame, in order.
  ProgressStyle& tick_chars(std::string_view chars);
  // The first character fills what is done, the last what is not; those between stand at the
  // edge of what is done, for the fraction of a cell.
  ProgressStyle& progress_chars(std::string_view chars);

  const std::string& template_text() const { return template_; }
  const std::vector<std::string>& frames() const { return frames_; }
  const std::vector<std::string>& bar_chars() const { return bar_chars_; }

 private:
  explicit ProgressStyle(std::string text);
  std::string template_;
  std::vector<std::string> frames_;
  std::vector<std::string> bar_chars_;
};

namespace detail {
struct AreaCore;
struct BarState;
}  // namespace detail

// A handle on one member of an area; copies share the member. Every change is drawn by the
// area's ticker with its next frame.
class ProgressBar {
 public:
  void set_position(std::uint64_t position);
  void set_length(std::uint64_t length);
  void set_message(std::string message);
  // One frame further (a change of position or message of a bar without steady tick does the
  // same).
  void tick();
  // The spinner turns by itself every `interval`, until disabled.
  void enable_steady_tick(std::chrono::milliseconds interval);
  void disable_steady_tick();

  std::uint64_t position() const;
  std::optional<std::uint64_t> length() const;
  std::string message() const;
  std::optional<std::chrono::milliseconds> steady_tick() const;
  std::size_t frame() const;
  const ProgressStyle& style() const;

 private:
  friend class ProgressArea;
  ProgressBar(std::shared_ptr<detail::AreaCore> core, std::shared_ptr<detail::BarState> state);
  std::shared_ptr<detail::AreaCore> core_;
  std::shared_ptr<detail::BarState> state_;
};

// The lines of the members, in the order they were added, drawn together.
class ProgressArea {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` measures the members' elapsed time.
  explicit ProgressArea(ProgressDrawTarget target = stderr_draw_target(), Clock clock = {});
  // Stops the ticker and erases what the area drew.
  ~ProgressArea();
  ProgressArea(const ProgressArea&) = delete;
  ProgressArea& operator=(const ProgressArea&) = delete;

  // A new member: a determinate bar of `length`, or without one a spinner-like member.
  ProgressBar add(ProgressStyle style, std::optional<std::uint64_t> length = std::nullopt);

  // Erases the drawn lines; the members stay and are drawn again with their next change. The
  // target's error when the erasing write fails.
  std::expected<void, std::error_code> clear();

  // What a draw would show now: the members' lines, plain or styled as the target says, cut to
  // the target's width.
  std::vector<std::string> render_lines() const;
  std::size_t drawn_lines() const;
  // Frames written so far (each a repaint of the whole area).
  std::size_t frames_drawn() const;

 private:
  std::shared_ptr<detail::AreaCore> core_;
};

// The text with its escape sequences removed (CSI, OSC and the other ESC sequences).
std::string strip_escape_sequences(std::string_view text);

}  // namespace platform
