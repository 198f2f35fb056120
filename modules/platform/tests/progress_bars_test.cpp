/*
 * Checks the progress display from template to terminal output. A ProgressArea holds bars and
 * spinners added with a style, renders them into lines and draws these through the write function
 * of its target, on its own and at a limited rate. The rendering tests ask for the lines directly,
 * with a clock moved by hand, while the drawing tests collect real frames in a Sink and wait for
 * them with a deadline. Before each new frame the area erases the lines it drew last, so the tests
 * also follow the number of drawn lines. The remaining tests cover the helpers that strip escape
 * sequences and estimate display width.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/progress_bars.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The bar characters take several bytes in UTF-8, so the fill constructor of std::string, which
// repeats a single char, cannot build them.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The returned function refers to this object, so the clock must outlive the area that uses it
  // and be declared before it.
  ProgressArea::Clock clock() {
    return [this] { return now; };
  }
};

// Collects every frame an area writes.
class Sink {
 public:
  // The write function keeps a pointer to this sink, and an area still erases its lines when it is
  // destroyed. The sink must therefore be declared before the area.
  ProgressDrawTarget target(std::optional<std::size_t> columns = std::nullopt, bool colors = false) {
    ProgressDrawTarget t;
    t.write = [this](std::string_view text) -> std::expected<void, std::error_code> {
      std::lock_guard lock(mutex_);
      // A failed write is not recorded, so writes() holds only what got through.
      if (failing_) return std::unexpected(std::error_code(EIO, std::system_category()));
      writes_.emplace_back(text);
      return {};
    };
    // Without a width the function stays empty, and lines are not cut.
    if (columns) t.columns = [columns] { return columns; };
    t.colors = colors;
    return t;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, as the area may append further frames once the lock is released.
    return writes_;
  }
  // The writes so far once at least `count` came, or the test fails after ten seconds.
  std::vector<std::string> wait_for(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto w = writes(); w.size() >= count) return w;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "expected " << count << " writes";
    return writes();
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    failing_ = on;
  }

 private:
  // Guards both the frames and the failure switch, since the area draws while the test thread
  // reads.
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  bool failing_ = false;
};

// A target that draws nowhere but renders with the given settings.
ProgressDrawTarget rendering_only(bool colors = false, std::optional<std::size_t> columns = std::nullopt) {
  // The write function stays empty, which hides the area; render_lines() still works with the
  // settings below.
  ProgressDrawTarget t;
  t.colors = colors;
  if (columns) t.columns = [columns] { return columns; };
  return t;
}

}  // namespace

TEST(ProgressStyle, TemplatesRenderTheirPlaceholders) {
  struct Case {
    std::string name;
    std::string template_text;
    std::optional<std::uint64_t> length;
    std::uint64_t position;
    std::string message;
    std::chrono::seconds elapsed;
    std::string line;
  };
  const std::string block = "█", light = "░";
  // Widths are minimums: "{pos:>3}" pads 1 to three columns, while "{len:3}" lets 1000 take four.
  // The bar rounds down to whole cells, so 1 of 3 in 40 cells fills 13 and leaves 27. Elapsed time
  // is shown in its largest whole unit, 75 s as "1m", and the precise form splits 7384 s into 2 h,
  // 3 min and 4 s. A placeholder that is never closed is printed as text, an unknown one as
  // nothing.
  const Case cases[] = {
      {"half of a determinate bar", "[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}", 1000, 500, "copying", 0s,
       "[0s] " + repeat(block, 20) + repeat(light, 20) + " 500/1000 copying"},
      {"short numbers are padded", "[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}", 3, 1, "x", 0s,
       "[0s] " + repeat(block, 13) + repeat(light, 27) + "   1/3   x"},
      {"a quarter", "{bar:40} {pos:>3}/{len:3}", 100, 25, "", 0s, repeat(block, 10) + repeat(light, 30) + "  25/100"},
      {"a position past the length fills the bar", "{bar:4}|", 2, 9, "", 0s, repeat(block, 4) + "|"},
      {"length zero counts as done", "{bar:4} {percent}%", 0, 0, "", 0s, repeat(block, 4) + " 100%"},
      {"minutes", "[{elapsed}]", 10, 1, "", 75s, "[1m]"},
      {"hours", "[{elapsed}] {elapsed_precise}", 10, 1, "", 7384s, "[2h] 02:03:04"},
      {"the default spinner", "{spinner} {msg}", std::nullopt, 0, "waiting", 0s, "⠁ waiting"},
      {"no length shows as ?", "{pos}/{len}", std::nullopt, 4, "", 0s, "4/?"},
      {"alignment", "[{msg:^7}][{msg:>4}][{msg:<4}][{msg:1}]", std::nullopt, 0, "ab", 0s, "[  ab   ][  ab][ab  ][ab]"},
      {"wide characters pad by columns", "[{msg:>6}]", std::nullopt, 0, "漢字", 0s, "[  漢字]"},
      {"braces, unknown keys and open placeholders", "{{x}} {nothing}|{msg", std::nullopt, 0, "m", 0s, "{x} |{msg"},
      {"a line break in the message", "{spinner} {msg}", std::nullopt, 0, "a\n  b", 0s, "⠁ a\n  b"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    ProgressArea area(rendering_only(), clock.clock());
    auto bar = area.add(ProgressStyle::with_template(c.template_text), c.length);
    // Position and message set without turning the spinner, for a fixed frame.
    bar.enable_steady_tick(1h);
    bar.set_position(c.position);
    bar.set_message(c.message);
    // Moved only after the bar was added, so exactly this much time has passed for it.
    clock.now += c.elapsed;
    std::string joined;
    // A message with a line break renders as several lines, so they are joined again to compare
    // with one string.
    for (const auto& line : area.render_lines()) joined += (joined.empty() ? "" : "\n") + line;
    EXPECT_EQ(joined, c.line) << c.name;
  }
}

TEST(ProgressStyle, FramesBarCharactersAndColours) {
  ProgressArea area(rendering_only(true));
  auto spinner = area.add(ProgressStyle::with_template("{spinner:.green} {msg}").tick_chars("ab"));
  auto bar = area.add(ProgressStyle::with_template("{bar:4.cyan/blue} {pos:.bold.dim}"), 4);
  // The first character is a full cell, the last an empty one, and those between show a partly
  // filled cell from nearly full to nearly empty. At 3 of 8 the bar covers 1.5 of 4 cells: one
  // "#", then "8" for the half, then two "-".
  auto edge = area.add(ProgressStyle::with_template("{bar:4}").progress_chars("#987-"), 8);
  // With an hour between ticks no turn falls within the test, and a steady spinner is not turned
  // by updates either, so the first frame stays.
  spinner.enable_steady_tick(1h);
  spinner.set_message("go");
  bar.enable_steady_tick(1h);
  bar.set_position(2);
  edge.set_position(3);  // one and a half cells of four
  const auto lines = area.render_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\x1b[32ma\x1b[0m go");
  // The style before the slash colours the filled cells and the one after it the rest, here two
  // each at 2 of 4. Several attributes go into one sequence, and every styled piece ends with its
  // own reset.
  EXPECT_EQ(lines[1], "\x1b[36m██\x1b[0m\x1b[34m░░\x1b[0m \x1b[1;2m2\x1b[0m");
  EXPECT_EQ(lines[2], "#8--") << "the edge cell shows the half";
  EXPECT_EQ(spinner.style().frames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(spinner.style().template_text(), "{spinner:.green} {msg}");
}

TEST(ProgressBar, UpdatesTurnASpinnerWithoutSteadyTick) {
  ProgressArea area(hidden_draw_target());
  auto bar = area.add(ProgressStyle::default_spinner());
  EXPECT_EQ(bar.frame(), 0u);
  bar.set_position(5);
  bar.set_message("a");
  EXPECT_EQ(bar.frame(), 2u) << "each change moves it once";
  bar.set_length(9);
  EXPECT_EQ(bar.frame(), 2u) << "a new length does not";
  // The interval is far longer than the test, so a change of the frame could come only from an
  // update.
  bar.enable_steady_tick(1h);
  bar.set_message("b");
  EXPECT_EQ(bar.frame(), 2u) << "a steady spinner turns by the clock only";
  EXPECT_EQ(bar.steady_tick(), std::chrono::milliseconds(1h));
  bar.disable_steady_tick();
  EXPECT_EQ(bar.steady_tick(), std::nullopt);
  EXPECT_EQ(bar.position(), 5u);
  EXPECT_EQ(bar.length(), 9u);
  EXPECT_EQ(bar.message(), "b");
}

TEST(ProgressArea, LinesAreCutToTheWidthByColumns) {
  // Six columns, not characters or bytes: three wide characters fill the line. Escape sequences
  // take no columns, so the coloured message keeps six letters and its closing reset, and each
  // line of a multi-line message is cut for itself.
  ProgressArea area(rendering_only(true, 6));
  auto plain = area.add(ProgressStyle::with_template("{msg}"));
  auto wide = area.add(ProgressStyle::with_template("{msg}"));
  auto styled = area.add(ProgressStyle::with_template("{msg:.green}"));
  auto lines = area.add(ProgressStyle::with_template("{msg}"));
  plain.set_message("abcdefgh");
  wide.set_message("漢字漢字");
  styled.set_message("greenery");
  lines.set_message("short\n0123456789");
  EXPECT_EQ(area.render_lines(),
            (std::vector<std::string>{"abcdef", "漢字漢", "\x1b[32mgreene\x1b[0m", "short", "012345"}));
}

TEST(ProgressArea, DrawsOnlyItsOwnLinesAndErasesThemOnClear) {
  Sink sink;
  ProgressArea area(sink.target());
  auto first = area.add(ProgressStyle::with_template("one {msg}"));
  auto second = area.add(ProgressStyle::with_template("two {msg}"));
  auto frames = sink.wait_for(1);
  EXPECT_EQ(frames.front(), "one \ntwo ") << "the first frame has nothing to erase";
  // The frame after a change goes back over both lines first.
  first.set_message("a");
  second.set_message("b");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the exact frame, not for a count, because the two changes may be drawn together or
  // in two frames. The sequence clears the lower line, moves up one, clears the upper line and
  // then writes both anew.
  while (sink.writes().back() != "\r\x1b[2K\x1b[1A\r\x1b[2Kone a\ntwo b" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(sink.writes().back(), "\r\x1b[2K\x1b[1A\r\x1b[2Kone a\ntwo b");
  EXPECT_EQ(area.drawn_lines(), 2u);

  const std::size_t before = sink.writes().size();
  ASSERT_TRUE(area.clear());
  auto after = sink.writes();
  ASSERT_EQ(after.size(), before + 1);
  // The same erasing as before a redraw, with no text after it.
  EXPECT_EQ(after.back(), "\r\x1b[2K\x1b[1A\r\x1b[2K");
  EXPECT_EQ(area.drawn_lines(), 0u);
  EXPECT_TRUE(area.clear()) << "nothing left to erase";
  // With no lines drawn, clear() succeeds without writing at all.
  EXPECT_EQ(sink.writes().size(), before + 1);

  // Cleared, it stays empty until a member changes; then it draws afresh.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(sink.writes().size(), before + 1);
  first.set_message("again");
  // One write was the erase, the second is the new frame. It begins with text, as there are no
  // drawn lines left to go back over.
  frames = sink.wait_for(before + 2);
  EXPECT_EQ(frames.back(), "one again\ntwo b");
}

TEST(ProgressArea, ClearReportsAFailedErase) {
  Sink sink;
  ProgressArea area(sink.target());
  auto bar = area.add(ProgressStyle::with_template("{msg}"));
  sink.wait_for(1);
  sink.fail(true);
  const auto cleared = area.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), std::error_code(EIO, std::system_category()));
  // The lines are forgotten even though the erase failed, so a later frame does not move the
  // cursor up over them.
  EXPECT_EQ(area.drawn_lines(), 0u);
}

TEST(ProgressArea, SteadyTicksTurnUntilDisabled) {
  Sink sink;
  ProgressArea area(sink.target());
  auto spinner = area.add(ProgressStyle::with_template("{spinner}").tick_chars("abc"));
  // Slower than the area's 20 frames a second, so that every turn is drawn.
  spinner.enable_steady_tick(60ms);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (spinner.frame() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The counter runs on past the three characters without wrapping, so 6 means two full rounds.
  EXPECT_GE(spinner.frame(), 6u);
  spinner.disable_steady_tick();
  // A tick already under way may still land.
  std::this_thread::sleep_for(20ms);
  const std::size_t stopped = spinner.frame();
  // Longer than two of the former 60 ms intervals, so a tick that was still active would show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(spinner.frame(), stopped);
  const auto frames = sink.writes();
  bool saw_b = false, saw_c = false;
  for (const auto& f : frames) {
    // The spinner character is the last thing in a frame, behind any erasing sequence, so the end
    // of the write tells which one was drawn.
    saw_b = saw_b || f.ends_with("b");
    saw_c = saw_c || f.ends_with("c");
  }
  EXPECT_TRUE(saw_b && saw_c) << "the turning frames were drawn";
}

TEST(ProgressArea, RedrawsAtMostTwentyTimesASecond) {
  Sink sink;
  ProgressArea area(sink.target());
  auto bar = area.add(ProgressStyle::with_template("{pos}"), 100000);
  const auto start = std::chrono::steady_clock::now();
  // Changes come far faster than frames are allowed, so the limit and not the updates sets the
  // number of frames.
  for (std::uint64_t k = 0; std::chrono::steady_clock::now() - start < 300ms; ++k) {
    bar.set_position(k);
    std::this_thread::sleep_for(100us);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One frame for every 50 ms, and two more for the ends of the measured time: 300 ms allow 6 + 2
  // = 8.
  const auto allowed = static_cast<std::size_t>(elapsed / 50ms) + 2;
  EXPECT_LE(area.frames_drawn(), allowed);
  EXPECT_GE(area.frames_drawn(), 2u) << "changes are drawn while they come";
}

TEST(ProgressArea, HiddenTargetsDrawNothingAndDestructionErases) {
  {
    ProgressArea hidden(hidden_draw_target());
    auto bar = hidden.add(ProgressStyle::default_bar(), 10);
    bar.set_position(3);
    EXPECT_TRUE(hidden.clear());
    // A hidden area keeps the state of its bars but does not count or write frames.
    EXPECT_EQ(hidden.frames_drawn(), 0u);
    EXPECT_EQ(bar.position(), 3u);
  }
  Sink sink;
  {
    ProgressArea area(sink.target());
    auto bar = area.add(ProgressStyle::with_template("{msg}"));
    // Drawn lines are counted by screen line and not by bar, so this single bar has two to erase.
    bar.set_message("one\ntwo");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (area.drawn_lines() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(area.drawn_lines(), 2u);
  }
  EXPECT_EQ(sink.writes().back(), "\r\x1b[2K\x1b[1A\r\x1b[2K") << "the lines go with the area";
}

TEST(ProgressArea, DrawsOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(terminal_columns(fds[1]), std::nullopt) << "a pipe has no width";
  {
    ProgressArea area(fd_draw_target(fds[1], false));
    auto bar = area.add(ProgressStyle::with_template("{msg}"));
    bar.set_message("piped");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (area.frames_drawn() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
  std::string out;
  char buffer[256];
  // The write end is still open here, so the loop ends only because the read end does not block:
  // once the pipe is empty, read returns -1.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(out.substr(0, 5), "piped");
  EXPECT_TRUE(out.ends_with("\r\x1b[2K")) << out;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EscapeSequences, AreStrippedWhateverTheirKind) {
  // Some literals are split so that a following letter or digit is not read as part of the hex
  // escape before it. A title or link sequence that is never closed swallows the rest of the text,
  // while a control sequence broken off by a foreign character ends there and the character is
  // kept. Bytes that are not valid UTF-8 pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"a\x1b[2Kb\x1b[10;20Hc", "abc"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://example\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bcharset\x1b=keypad\x1b" "7", "charsetkeypad"},
      {"\xc2\x9b" "31mC1\xc2\x9b" "0m", "C1"},
      {"\x1bP" "device\x1b\\kept", "kept"},
      {"open \x1b]never ends", "open "},
      {"lone escape\x1b", "lone escape"},
      {"broken \x1b[12\xc3\xa9", "broken \xc3\xa9"},
      {"\xff invalid \xc3", "\xff invalid \xc3"},
      {"tab\tand\nline", "tab\tand\nline"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_escape_sequences(input), expected) << input;
}

TEST(DisplayWidth, EstimatesColumns) {
  // A combining accent adds no column, so "e" with one counts 1, and neither does a tab. An
  // invalid byte counts as one. The robot takes two columns, which with the space and the "x"
  // makes 4.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"漢字", 4}, {"🤖 x", 4}, {"e\xcc\x81", 1}, {"\xff", 1}, {"tab\t", 3}, {"✅", 2},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(estimated_display_width(text), width) << text;
}

TEST(ProgressArea, StandardErrorThatIsNoTerminalGetsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Keeps the real standard error, to be put back before the test ends; otherwise later messages
  // of the run would go into the pipe.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  {
    // Made only after the pipe took the place of standard error, since the target is chosen by
    // what the descriptor refers to at that moment.
    const auto target = stderr_draw_target();
    EXPECT_FALSE(static_cast<bool>(target.write)) << "a pipe on standard error hides the area";
    ProgressArea area(target);
    auto bar = area.add(ProgressStyle::with_template("[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}"), 300);
    bar.set_position(100);
    bar.set_message("working");
    auto spinner = area.add(ProgressStyle::with_template("{spinner:.green} {msg}"));
    spinner.enable_steady_tick(1ms);
    // Longer than one frame interval of 50 ms, so an area that was not hidden would have drawn by
    // now.
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(area.clear());
    EXPECT_EQ(area.frames_drawn(), 0u);
    // What it would show is still known.
    EXPECT_EQ(area.render_lines().size(), 2u);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buffer[64];
  // Both write ends are closed by now, so an empty pipe gives end of file; a positive count would
  // mean that something was written.
  EXPECT_LE(::read(fds[0], buffer, sizeof buffer), 0) << "nothing reached standard error";
  ::close(fds[0]);
}
