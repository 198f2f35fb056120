/*
 * Drives a NotificationProgress and reads back its bars, status spinner and rendered lines, then
 * checks the exact text printed for subagent tool calls. Updates are keyed by a token, and the
 * first one for a token fixes the kind of bar that the later ones move. The status spinner is
 * separate: plain messages and recent output lines both end up as its text. Most progress tests
 * use a hidden target, so they read state without a terminal, while two use a failing writer and a
 * redirected standard error. The tool call tests collect the written pieces in a string.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelvo-cli/session/output/notification_progress.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"

using namespace zelvo_cli::output;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Time moves only when a test adds to now, so elapsed seconds in a rendered line are exact. The
// function from clock() keeps a pointer to this object, which therefore has to be declared before
// the progress that uses it and stay in place.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(2)};
  platform::ProgressArea::Clock clock() {
    return [this] { return now; };
  }
};

// Takes a string rather than a char because the bar's block characters are several bytes long in
// UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

// Appends written pieces to text through a captured this, so the recorder must outlive the
// ToolOutput it hands out. Terminal and width are fixed, so the expected text does not depend on
// where the tests run.
struct Recorder {
  std::string text;
  ToolOutput output(bool styles = false) {
    ToolOutput out;
    out.write = [this](std::string_view piece) { text += piece; };
    out.paint = Painter(styles);
    out.terminal = true;
    out.columns = 80;
    return out;
  }
};

}  // namespace

TEST(NotificationProgress, ATokenKeepsTheLengthAndStyleOfItsFirstNotification) {
  NotificationProgress progress(platform::hidden_draw_target());
  for (double step : {1.0, 2.0, 3.0}) progress.update_progress("job", step, 3.0, std::nullopt);
  // The token already has a length of 3.0 scaled by 100, which is 300. Had this new total of 10.0
  // been taken, the length would read 1000.
  progress.update_progress("job", 3.0, 10.0, std::nullopt);
  ASSERT_EQ(progress.bars().size(), 1u);
  const auto& bar = progress.bars().at("job");
  EXPECT_EQ(bar.position(), 300u);
  EXPECT_EQ(bar.length(), 300u);
  EXPECT_EQ(bar.style().template_text(), kDeterminateBarTemplate);

  // A first update without a total makes a spinner line, and the total of 5.0 in the next update
  // does not change that. The position still follows: 2.0 becomes 200.
  progress.update_progress("7", 1.0, std::nullopt, std::nullopt);
  progress.update_progress("7", 2.0, 5.0, std::nullopt);
  const auto& spinner_bar = progress.bars().at("7");
  EXPECT_EQ(spinner_bar.length(), std::nullopt) << "a later total does not make it a bar with a length";
  EXPECT_EQ(spinner_bar.style().template_text(), "{spinner} {msg}");
  EXPECT_EQ(spinner_bar.position(), 200u);
  EXPECT_EQ(spinner_bar.steady_tick(), std::nullopt) << "it moves only with its updates";
  EXPECT_FALSE(progress.spinner()) << "token bars are not the status spinner";
}

TEST(NotificationProgress, ProgressNumbersAreScaledWithSaturation) {
  // Values are multiplied by 100 and cut, not rounded: 0.999 gives 99.9 and then 99. Negative
  // values and NaN become 0, and what exceeds 64 bits stops at the maximum. The limits matter
  // because converting an out-of-range double to an integer is undefined in C++.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.25, 25},
      {5, 500},
      {0.999, 99},
      {-1, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [value, scaled] : cases) EXPECT_EQ(scaled_progress(value), scaled) << value;
}

TEST(NotificationProgress, DeterminateBarsShowTheScaledNumbers) {
  ManualClock clock;
  NotificationProgress progress(platform::hidden_draw_target(), clock.clock());
  progress.update_progress("copy", 0.25, 1.0, std::string("copying"));
  // Moved after the bar was made, so the line must show exactly 42 seconds.
  clock.now += 42s;
  // 25 of 100 fills a quarter of the 40 cells, hence 10 full and 30 light ones. The position is
  // padded on the left, so 25 and 500 end in the same column.
  EXPECT_EQ(progress.area().render_lines(),
            std::vector<std::string>{"[42s] " + repeat("█", 10) + repeat("░", 30) + "  25/100 copying"});

  // No message: the bar keeps its last one. A negative progress stands at 0.
  progress.update_progress("copy", -3.0, 1.0, std::nullopt);
  EXPECT_EQ(progress.bars().at("copy").message(), "copying");
  EXPECT_EQ(progress.bars().at("copy").position(), 0u);
  progress.update_progress("copy", 5.0, 10.0, std::string("half"));
  // Progress past the total fills the 40 cells and no more, while the numbers are shown as they
  // came: 500 of 100.
  EXPECT_EQ(progress.area().render_lines().at(0), "[42s] " + repeat("█", 40) + " 500/100 half");
}

TEST(NotificationProgress, TheStatusSpinnerIsMadeOnceWithItsOwnStyle) {
  NotificationProgress progress(platform::hidden_draw_target());
  // The spinner does not exist until the first message asks for it.
  EXPECT_FALSE(progress.spinner());
  progress.set_spinner_message("first");
  ASSERT_TRUE(progress.spinner());
  const auto& spinner = *progress.spinner();
  EXPECT_EQ(spinner.style().template_text(), "{spinner:.green} {msg}");
  EXPECT_EQ(spinner.style().frames(), (std::vector<std::string>{"⠋", "⠙", "⠚", "⠛", "⠓", "⠒", "⠊", "⠉"}));
  // Unlike the token bars, this spinner has a steady tick, so it turns between messages too.
  EXPECT_EQ(spinner.steady_tick(), 100ms);
  progress.set_spinner_message("second");
  EXPECT_EQ(progress.spinner()->message(), "second");
  EXPECT_EQ(progress.area().render_lines().size(), 1u) << "one spinner";
}

TEST(NotificationProgress, ClearStopsTicksForgetsLinesAndKeepsTheMembers) {
  NotificationProgress progress(platform::hidden_draw_target());
  progress.update_progress("a", 1, 2.0, std::nullopt);
  // Makes the status spinner as a side effect, so both a token bar and a spinner exist when clear
  // runs.
  progress.show_output_lines({"one", "two"}, 3);
  ASSERT_EQ(progress.spinner()->steady_tick(), 100ms);
  EXPECT_TRUE(progress.clear());
  EXPECT_TRUE(progress.recent_lines().empty());
  EXPECT_EQ(progress.bars().size(), 1u);
  EXPECT_EQ(progress.spinner()->steady_tick(), std::nullopt);

  // The old spinner shows the next text, without its animation.
  progress.set_spinner_message("after");
  EXPECT_EQ(progress.spinner()->message(), "after");
  EXPECT_EQ(progress.spinner()->steady_tick(), std::nullopt);
  // The token's bar and the spinner are both still in the area after the clear, one line for each.
  EXPECT_EQ(progress.area().render_lines().size(), 2u);

  // Lines kept before the clear are gone: only the new one shows.
  progress.show_output_lines({"three"}, 3);
  // With a limit of 3, the old lines would still fit beside the new one, so seeing it alone proves
  // that clear emptied the store.
  EXPECT_EQ(progress.spinner()->message(), "three");
}

TEST(NotificationProgress, OutputLinesKeepTheLatestUnderTheLimit) {
  NotificationProgress progress(platform::hidden_draw_target());
  progress.show_output_lines({}, 3);
  EXPECT_FALSE(progress.spinner()) << "nothing to show, no spinner";
  progress.show_output_lines({"a", "b", "c", "d"}, 3);
  // The oldest line, a, falls out. The rest are joined with a line break and two spaces, which is
  // the width of the spinner glyph and the space after it, so the lines stand under each other.
  EXPECT_EQ(progress.spinner()->message(), "b\n  c\n  d");
  progress.show_output_lines({"e"}, 3);
  // Lines are kept between calls: e joins b, c and d, and the limit of 3 then drops b.
  EXPECT_EQ(progress.spinner()->message(), "c\n  d\n  e");
  EXPECT_EQ(progress.recent_lines(), (std::deque<std::string>{"c", "d", "e"}));
  // The spinner's text takes one drawn line per output line.
  EXPECT_EQ(progress.area().render_lines().size(), 3u);
  progress.show_output_lines({}, 3);
  // An empty list leaves both the kept lines and the spinner's text as they were.
  EXPECT_EQ(progress.spinner()->message(), "c\n  d\n  e");
}

TEST(NotificationProgress, ClearHandsBackAFailedErase) {
  // The writer below captures these locals by reference, so they are declared before progress and
  // outlive it. The lock is there because drawing may call the writer from another thread than the
  // test's.
  std::mutex mutex;
  bool failing = false;
  std::size_t writes = 0;
  platform::ProgressDrawTarget target;
  target.write = [&](std::string_view) -> std::expected<void, std::error_code> {
    std::lock_guard lock(mutex);
    ++writes;
    if (failing) return std::unexpected(std::error_code(EIO, std::system_category()));
    return {};
  };
  NotificationProgress progress(target);
  progress.update_progress("t", 1, 4.0, std::string("m"));
  // Drawing happens some time after the update, so the test polls for it, with a limit of ten
  // seconds in place of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (progress.area().drawn_lines() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // A line has to be on the screen first, since otherwise clear might have nothing to erase and
  // would not reach the failing writer.
  ASSERT_EQ(progress.area().drawn_lines(), 1u);
  {
    std::lock_guard lock(mutex);
    failing = true;
  }
  const auto cleared = progress.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().value(), EIO);
}

TEST(NotificationProgress, NothingIsDrawnWhenStandardErrorIsNoTerminal) {
  int fds[2];
  // A pipe stands in for standard error because it is not a terminal. Its read end is set to
  // non-blocking, so the read at the end cannot hang.
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Keeps the real standard error, which is put back after the block.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  {
    // Made after the redirection, so it meets the pipe as standard error. It is also destroyed
    // before the real stream returns, so a late write would still land in the pipe.
    NotificationProgress progress;
    progress.update_progress("t", 1, 4.0, std::string("working"));
    progress.update_progress("u", 1, std::nullopt, std::string("spinning"));
    progress.set_spinner_message("status");
    progress.show_output_lines({"x", "y"}, 3);
    // Long enough for two ticks of the 100 ms status spinner, which would draw by themselves if
    // drawing were on.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(progress.clear());
    EXPECT_EQ(progress.area().frames_drawn(), 0u);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buffer[64];
  // Zero means the end of the pipe and -1 an empty or failed read. A positive count would mean
  // that something was drawn.
  EXPECT_LE(::read(fds[0], buffer, sizeof buffer), 0) << "standard error got nothing";
  ::close(fds[0]);
}

TEST(SubagentToolLine, ShortIdToolAndExtension) {
  struct Case {
    std::string id, tool, expected;
  };
  // The id is cut after its last underscore, so an id that ends in one leaves nothing. The tool
  // name is split at its first double underscore: ext__tool__more gives ext and tool__more.
  // Without that separator no extension part is printed, and code_execution is shown as Code Mode.
  const std::vector<Case> cases = {
      {"subagent_run_a1b2", "developer__shell", "\n[subagent:a1b2] shell | developer"},
      {"plain", "code_execution__execute_typescript", "\n[subagent:plain] execute_typescript | Code Mode"},
      {"ends_", "read", "\n[subagent:] read"},
      {"x_y", "ext__tool__more", "\n[subagent:y] tool__more | ext"},
      {"id", "__bare", "\n[subagent:id] bare | "},
  };
  for (const auto& c : cases) EXPECT_EQ(format_subagent_tool_line(c.id, c.tool), c.expected) << c.id << " " << c.tool;
}

TEST(SubagentToolCall, PlainFormPrintsTheLineAndTheArguments) {
  {
    Recorder recorder;
    render_subagent_tool_call(recorder.output(), "sub_agent_9", "developer__shell",
                              Json::parse(R"({"command":"ls","opts":{"all":true}})"), false);
    // The tool line starts with its own line break, so the arrow stands alone above it. Arguments
    // are indented by four spaces, nested ones by four more.
    EXPECT_EQ(recorder.text, "\n  ▸ \n[subagent:9] shell | developer\n    command: ls\n    opts:\n        all: true\n\n");
  }
  {
    Recorder recorder;
    render_subagent_tool_call(recorder.output(), "s", "todo_write", std::nullopt, false);
    EXPECT_EQ(recorder.text, "\n  ▸ \n[subagent:s] todo_write\n\n");
  }
  {
    // An empty graph, or another tool name, keeps the plain form.
    Recorder recorder;
    render_subagent_tool_call(recorder.output(), "s", "code_execution__execute_typescript",
                              Json::parse(R"({"tool_graph":[]})"), false);
    // An empty array prints its key with nothing after the colon.
    EXPECT_EQ(recorder.text, "\n  ▸ \n[subagent:s] execute_typescript | Code Mode\n    tool_graph: \n\n");
  }
  {
    Recorder recorder;
    render_subagent_tool_call(recorder.output(), "s", "code_execution__execute_code",
                              Json::parse(R"({"tool_graph":[{"tool":"a"}]})"), false);
    // The graph has an entry here, but the tool is execute_code, so it is printed like other
    // nested arguments.
    EXPECT_EQ(recorder.text, "\n  ▸ \n[subagent:s] execute_code | Code Mode\n    tool_graph:\n        - \n            tool: a\n\n");
  }
}

TEST(SubagentToolCall, CodeModeFormListsTheGraph) {
  {
    Recorder recorder;
    render_subagent_tool_call(recorder.output(), "run_3", "code_execution__execute_typescript",
                              Json::parse(R"j({"code":"x()","tool_graph":[
                                {"tool":"developer__shell","description":"first"},
                                7,
                                {"tool":"read","depends_on":[0,"x",-1]}]})j"),
                              true);
    // The heading counts all three array entries, though the 7 is not an object and gets no line.
    // Dependencies count from zero in the data and from one in the text, so 0 becomes 1, while "x"
    // and -1 are dropped. The two spaces after read surround its missing description.
    EXPECT_EQ(recorder.text,
              "\n  ▸ [subagent:3] execute_typescript 3 tool calls\n"
              "    1. developer__shell first\n"
              "    2. read  (uses 1)\n"
              "\n");
  }
  {
    Recorder recorder;
    const Painter p(true);
    render_subagent_tool_call(recorder.output(true), "run_3", "code_execution__execute_typescript",
                              Json::parse(R"({"tool_graph":[{"description":"d","depends_on":[1]}]})"), false);
    // One entry gives the singular "tool call", a missing tool name becomes unknown, and
    // dependency 1 is written as 2.
    EXPECT_EQ(recorder.text, "\n  " + p("▸", kDim) + " " + p("[subagent:3]", kDim) + " " + p("execute_typescript", kDim) +
                                 " " + p("1", kDim) + " tool call\n" + "    " + p("1", kDim) + ". " + p("unknown", kDim) +
                                 " " + p("d", kDim) + p(" (uses 2)", kDim) + "\n\n");
  }
}

TEST(SubagentToolCall, TheProcessFormWritesToStandardOutput) {
  // The expected text is the plain one for redirected output, so the test is skipped on a
  // terminal.
  if (::isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
  std::ostringstream out, err;
  {
    OutputCapture capture(out, err);
    render_subagent_tool_call("a_b", "shell", Json::parse(R"({"k":"v"})"), false);
  }
  EXPECT_EQ(out.str(), "\n  ▸ \n[subagent:b] shell\n    k: v\n\n");
  EXPECT_EQ(err.str(), "");
}
