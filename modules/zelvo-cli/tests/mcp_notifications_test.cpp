/*
 * Feeds hand-built server notifications to the display code and checks where each one ends up: a
 * progress bar, the spinner, the thinking indicator, printed text, tool lines or a stream event. A
 * Screen supplies callbacks that record into itself, and a NotificationProgress with a hidden draw
 * target holds the bars, the spinner and the recent shell lines. Both outlive single calls, so a
 * test can send several notifications in a row and look at what has built up. The Mode passed to
 * handle selects the output format and whether the session is interactive.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo-cli/session/mcp_notifications.hpp"
#include "zelvo-mcp/extension_client.hpp"

using namespace zelvo_cli;
using namespace std::chrono_literals;
using output::NotificationProgress;
using Json = nlohmann::ordered_json;

namespace {

// Everything a notification can reach, recorded.
struct Screen {
  std::vector<output::StreamNotificationEvent> events;
  std::string printed;
  // Kept apart from printed, so that a test can tell which of the two writers a text went through.
  std::string tool_lines;
  std::vector<std::string> thinking_messages;
  bool thinking_on = false;
  bool terminal = true;
  // No value means that the width is not known, which is different from a narrow terminal.
  std::optional<std::size_t> columns = 80;
  bool styles = false;
  std::optional<float> min_priority;
  TaskExecutionFormatter task_execution;

  // The callbacks hold this, so the Screen must outlive the display and must not move meanwhile.
  // thinking_on and min_priority are read when asked for, while the styles, the terminal flag, the
  // columns and the formatter are copied now; changing one of those later needs a new display.
  NotificationDisplay display() {
    NotificationDisplay d;
    d.emit = [this](const output::StreamJsonEvent& event) {
      const auto* notification = std::get_if<output::StreamNotificationEvent>(&event);
      // A fatal assertion returns from the lambda, so the null pointer is not dereferenced below;
      // it also requires the lambda to return void.
      ASSERT_NE(notification, nullptr) << "only notification events come from here";
      events.push_back(*notification);
    };
    d.print = [this](std::string_view text) { printed += text; };
    d.paint = output::Painter(styles);
    d.stdout_terminal = terminal;
    d.columns = columns;
    d.thinking_shown = [this] { return thinking_on; };
    d.set_thinking_message = [this](std::string text) { thinking_messages.push_back(std::move(text)); };
    d.min_priority = [this] { return min_priority; };
    d.task_execution = task_execution;
    d.tools.write = [this](std::string_view text) { tool_lines += text; };
    d.tools.paint = output::Painter(styles);
    d.tools.terminal = terminal;
    d.tools.columns = columns;
    return d;
  }

  // Throws when there is no event k or when that event is not a log message, which fails the test
  // instead of reading something wrong.
  std::string log_message(std::size_t k) const {
    return std::get<output::LogNotification>(events.at(k).data).message;
  }
};

struct Mode {
  // The constants below fill these fields by position, so their order matters.
  bool stream_json = false;
  bool interactive = true;
  bool json = false;
  bool debug = false;
};

constexpr Mode kInteractive{};
constexpr Mode kHeadless{false, false, false, false};
// This is json inside an interactive session. Headless json has no constant and is spelled out
// where it is needed.
constexpr Mode kJson{false, true, true, false};
constexpr Mode kStreamJson{true, false, false, false};

// The data may be any JSON value, not just an object; the log view tests rely on passing text,
// null, numbers and arrays through here.
zelvo_mcp::ServerNotification log_notification(Json data, std::string level = "info") {
  return {"notifications/message", Json{{"level", level}, {"logger", "ext"}, {"data", std::move(data)}}};
}

zelvo_mcp::ServerNotification shell_notification(std::vector<std::pair<std::string, std::string>> chunks,
                                                 bool truncated = false) {
  // Started as an array on purpose: a default Json is null, and would stay null if there were no
  // chunks.
  Json list = Json::array();
  for (auto& [stream, text] : chunks) list.push_back(Json{{"stream", stream}, {"output", text}});
  // The sequence is the same for each notification built here, so tests that send several depend
  // on the order of the calls alone.
  return {"zelvo/developer_shell_output", Json{{"sequence", std::uint64_t{1}}, {"chunks", list}, {"truncated", truncated}}};
}

void handle(Screen& screen, NotificationProgress& progress, const zelvo_mcp::ServerNotification& notification,
            Mode mode = kInteractive) {
  // A new display is made for each call, so changes to the Screen between two calls take effect.
  // Stream events have to carry the id ext-7.
  handle_mcp_notification(screen.display(), "ext-7", notification, progress, mode.stream_json, mode.interactive,
                          mode.json, mode.debug);
}

NotificationProgress hidden_progress() { return NotificationProgress(platform::hidden_draw_target()); }

// A spinner with its steady tick on, so that a clear shows (the tick stops).
void start_spinner(NotificationProgress& progress) { progress.set_spinner_message("before"); }
// Needs an existing spinner, so call start_spinner or handle something that shows one first. A
// clear stops the tick but leaves the spinner and its message in place.
bool was_cleared(const NotificationProgress& progress) { return !progress.spinner()->steady_tick(); }

}  // namespace

TEST(McpNotificationDisplay, ProgressBecomesABarOrAStreamEvent) {
  for (const Mode mode : {kInteractive, kHeadless, kJson}) {
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress,
           {"notifications/progress", Json::parse(R"({"progressToken":7,"progress":2,"total":4,"message":"copying"})")},
           mode);
    // A text token and no total: the bar is keyed by the token itself and has no length, whereas
    // the number 7 above becomes the key "7".
    handle(screen, progress, {"notifications/progress", Json::parse(R"({"progressToken":"job","progress":0.5})")}, mode);
    ASSERT_EQ(progress.bars().size(), 2u);
    // Bars count in hundredths, so 2 of 4 is position 200 of length 400.
    EXPECT_EQ(progress.bars().at("7").position(), 200u);
    EXPECT_EQ(progress.bars().at("7").length(), 400u);
    EXPECT_EQ(progress.bars().at("7").message(), "copying");
    EXPECT_EQ(progress.bars().at("job").length(), std::nullopt);
    EXPECT_TRUE(screen.events.empty());
    EXPECT_EQ(screen.printed, "");
  }
  Screen screen;
  auto progress = hidden_progress();
  handle(screen, progress,
         {"notifications/progress", Json::parse(R"({"progressToken":7,"progress":2,"total":4,"message":"copying"})")},
         kStreamJson);
  // Stream mode replaces the bar with an event, and that event carries the amounts unscaled, 2 and
  // 4.
  EXPECT_TRUE(progress.bars().empty());
  ASSERT_EQ(screen.events.size(), 1u);
  EXPECT_EQ(screen.events[0].extension_id, "ext-7");
  const auto& reported = std::get<output::ProgressNotification>(screen.events[0].data);
  EXPECT_EQ(reported.progress, 2.0);
  EXPECT_EQ(reported.total, 4.0);
  EXPECT_EQ(reported.message, "copying");
}

TEST(McpNotificationDisplay, TheLevelNeverFilters) {
  Screen error_screen, debug_screen;
  // Each level gets its own progress state; with a shared one, the second check would pass on the
  // text left by the first message.
  auto error_progress = hidden_progress();
  auto debug_progress = hidden_progress();
  handle(error_screen, error_progress, log_notification("disk almost full", "error"));
  handle(debug_screen, debug_progress, log_notification("disk almost full", "debug"));
  EXPECT_EQ(error_progress.spinner()->message(), "disk almost full");
  EXPECT_EQ(debug_progress.spinner()->message(), "disk almost full");
}

TEST(McpNotificationDisplay, LogViews) {
  struct Case {
    std::string why;
    Json data;
    std::optional<float> min_priority;
    bool debug;
    // Text, sub-agent id and kind, in that order. An id or a kind that is not a string counts as
    // absent, as the cases with 5 and 3 show.
    LogNotificationView expected;
  };
  // Long enough to be cut: what follows "Responded: " is reduced to 97 characters plus three dots,
  // 100 in all.
  const std::string long_reply(250, 'r');
  // A text message is used first, with an icon chosen by its kind; an output text comes without a
  // sub-agent id even if one was sent; an object with neither is shown as its JSON. Shortening a
  // response takes the prefix, a setting above 0.1 and debug off together, so each of the later
  // response cases drops one of these conditions and expects the whole text.
  const std::vector<Case> cases = {
      {"text", Json("plain words"), std::nullopt, false, {"plain words", std::nullopt, std::nullopt}},
      {"null", Json(nullptr), std::nullopt, false, {"null", std::nullopt, std::nullopt}},
      {"number", Json(2.5), std::nullopt, false, {"2.5", std::nullopt, std::nullopt}},
      {"array", Json::parse(R"([1,"a",{"b":true}])"), std::nullopt, false, {R"([1,"a",{"b":true}])", std::nullopt, std::nullopt}},
      {"message only", Json::parse(R"({"message":"hi","subagent_id":5})"), std::nullopt, false, {"hi", std::nullopt, std::nullopt}},
      {"created", Json::parse(R"({"message":"started","type":"subagent_created","subagent_id":"s_1"})"), std::nullopt, false,
       {"🤖 started", "s_1", "subagent_created"}},
      {"completed", Json::parse(R"({"message":"done","type":"completed"})"), std::nullopt, false, {"🤖 done", std::nullopt, "completed"}},
      {"terminated", Json::parse(R"({"message":"x","type":"terminated"})"), std::nullopt, false, {"🤖 x", std::nullopt, "terminated"}},
      {"processing", Json::parse(R"({"message":"m","type":"message_processing"})"), std::nullopt, false, {"💭 m", std::nullopt, "message_processing"}},
      {"turn", Json::parse(R"({"message":"t","type":"turn_progress"})"), std::nullopt, false, {"💭 t", std::nullopt, "turn_progress"}},
      {"tool usage", Json::parse(R"({"message":"u","type":"tool_usage"})"), std::nullopt, false, {"🔧 u", std::nullopt, "tool_usage"}},
      {"tool completed", Json::parse(R"({"message":"c","type":"tool_completed"})"), std::nullopt, false, {"🔧 c", std::nullopt, "tool_completed"}},
      {"tool error", Json::parse(R"({"message":"e","type":"tool_error"})"), std::nullopt, false, {"🔧 e", std::nullopt, "tool_error"}},
      {"other kind", Json::parse(R"({"message":"o","type":"custom"})"), std::nullopt, false, {"o", std::nullopt, "custom"}},
      {"kind not a text", Json::parse(R"({"message":"o","type":3})"), std::nullopt, false, {"o", std::nullopt, std::nullopt}},
      {"response shortened", Json{{"message", "Responded: " + long_reply}, {"type", "response_generated"}}, 0.5F, false,
       {"🤖 Responded: " + std::string(97, 'r') + "...", std::nullopt, "response_generated"}},
      {"response at 0.1", Json{{"message", "Responded: " + long_reply}, {"type", "response_generated"}}, 0.1F, false,
       {"🤖 Responded: " + long_reply, std::nullopt, "response_generated"}},
      {"response in debug", Json{{"message", "Responded: " + long_reply}, {"type", "response_generated"}}, 0.5F, true,
       {"🤖 Responded: " + long_reply, std::nullopt, "response_generated"}},
      {"response unset", Json{{"message", "Responded: " + long_reply}, {"type", "response_generated"}}, std::nullopt, false,
       {"🤖 Responded: " + long_reply, std::nullopt, "response_generated"}},
      {"response other text", Json{{"message", "Said: " + long_reply}, {"type", "response_generated"}}, 0.5F, false,
       {"🤖 Said: " + long_reply, std::nullopt, "response_generated"}},
      {"output", Json::parse(R"({"output":"compiling","type":"shell_output","subagent_id":"s"})"), std::nullopt, false,
       {"compiling", std::nullopt, "shell_output"}},
      {"message not a text", Json::parse(R"({"message":5,"b":[1]})"), std::nullopt, false, {R"({"message":5,"b":[1]})", std::nullopt, std::nullopt}},
      {"task execution", Json::parse(R"({"type":"tasks_update","n":2})"), std::nullopt, false,
       {"Tasks: 2", std::nullopt, "task_execution"}},
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.min_priority = c.min_priority;
    screen.task_execution = [](const Json& data) -> std::optional<std::string> {
      // value throws if data is not an object or its type is not a string, so the cases with plain
      // text, null, a number, an array or type 3 would fail if the formatter were called for them.
      if (data.value("type", "") != "tasks_update") return std::nullopt;
      return "Tasks: " + std::to_string(data.at("n").get<int>());
    };
    EXPECT_EQ(format_log_notification(screen.display(), c.data, c.debug), c.expected) << c.why;
  }
}

TEST(McpNotificationDisplay, SubagentMessagesArePrintedOnlyInInteractiveText) {
  const Json data = Json::parse(R"({"message":"working","type":"turn_progress","subagent_id":"sub_1"})");
  {
    Screen screen;
    screen.styles = true;
    auto progress = hidden_progress();
    start_spinner(progress);
    handle(screen, progress, log_notification(data));
    EXPECT_EQ(screen.printed, output::Painter(true)("💭 working", output::Style{output::Color::Green, false, true}) + "\n");
    EXPECT_TRUE(was_cleared(progress));
    // Clearing leaves the old message behind, so this shows that the text was printed and not also
    // put on the spinner.
    EXPECT_EQ(progress.spinner()->message(), "before");
  }
  {
    Screen screen;
    auto progress = hidden_progress();
    start_spinner(progress);
    handle(screen, progress, log_notification(data), kJson);
    EXPECT_EQ(screen.printed, "");
    // In json mode the spinner is cleared although nothing is printed afterwards.
    EXPECT_TRUE(was_cleared(progress));
  }
  {
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress, log_notification(data), kHeadless);
    EXPECT_EQ(screen.printed, "");
    // Without interaction the same message goes to the spinner, icon included, and not to the
    // printed text.
    EXPECT_EQ(progress.spinner()->message(), "💭 working");
  }
  {
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress, log_notification(data), Mode{false, false, true, false});
    EXPECT_EQ(screen.printed, "");
    EXPECT_FALSE(progress.spinner()) << "headless json shows nothing";
  }
}

TEST(McpNotificationDisplay, PlainMessagesGoToTheThinkingIndicatorWhenItShows) {
  for (const Mode mode : {kInteractive, kHeadless, kJson}) {
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress, log_notification(Json::parse(R"({"message":"reading files"})")), mode);
    ASSERT_TRUE(progress.spinner());
    EXPECT_EQ(progress.spinner()->message(), "reading files");
    // The first message had no thinking indicator to go to and landed on the spinner. From here on
    // the indicator takes the text, and the spinner must keep its old message.
    screen.thinking_on = true;
    handle(screen, progress, log_notification("next"), mode);
    EXPECT_EQ(screen.thinking_messages, std::vector<std::string>{"next"});
    EXPECT_EQ(progress.spinner()->message(), "reading files");
    EXPECT_EQ(screen.printed, "");
  }
}

TEST(McpNotificationDisplay, ShellOutputLinesFollowThePrioritySetting) {
  const auto notification = log_notification(Json::parse(R"({"output":"building module","type":"shell_output"})"));
  struct Case {
    // An unset value prints, as does one below 0.1; 0.1 itself already suppresses the line.
    std::optional<float> setting;
    Mode mode;
    std::string printed;
    // Clearing and printing are separate outcomes: headless prints without clearing, and
    // interactive json clears without printing.
    bool cleared;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kInteractive, "    building module\n", true},
      {0.05F, kInteractive, "    building module\n", true},
      {0.1F, kInteractive, "", false},
      {0.5F, kInteractive, "", false},
      {std::nullopt, kHeadless, "    building module\n", false},
      {std::nullopt, kJson, "", true},
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.min_priority = c.setting;
    auto progress = hidden_progress();
    // The tick must be running beforehand, or a clear could not be told from a spinner that was
    // never started.
    start_spinner(progress);
    handle(screen, progress, notification, c.mode);
    // The -1 only marks an unset value in the failure message.
    EXPECT_EQ(screen.printed, c.printed) << (c.setting ? *c.setting : -1.0F) << " interactive " << c.mode.interactive;
    EXPECT_EQ(was_cleared(progress), c.cleared);
  }
  Screen screen;
  screen.styles = true;
  auto progress = hidden_progress();
  handle(screen, progress, notification);
  // The four spaces of indent stay outside the styled part.
  EXPECT_EQ(screen.printed, "    " + output::Painter(true)("building module", output::kDim) + "\n");
}

TEST(McpNotificationDisplay, TaskExecutionTextsArePrintedLineByLine) {
  Screen screen;
  // Covers the line splitting: the carriage return is dropped, the blank line is kept as bare
  // indent, and the final newline adds no fifth line. The text's own two spaces come on top of the
  // indent of four.
  screen.task_execution = [](const Json&) -> std::optional<std::string> { return "Tasks\r\n  1 running\n\n  2 done\n"; };
  auto progress = hidden_progress();
  start_spinner(progress);
  handle(screen, progress, log_notification(Json::parse(R"({"type":"line_output"})")));
  EXPECT_EQ(screen.printed, "    Tasks\n      1 running\n    \n      2 done\n");
  EXPECT_TRUE(was_cleared(progress));

  Screen json_screen;
  json_screen.task_execution = screen.task_execution;
  auto json_progress = hidden_progress();
  handle(json_screen, json_progress, log_notification(Json::parse(R"({"type":"line_output"})")), kJson);
  // The same formatter is installed here, so the missing text is due to json mode alone.
  EXPECT_EQ(json_screen.printed, "");
}

TEST(McpNotificationDisplay, OtherKindsShowNothingButStillStream) {
  // A kind with an icon but no sub-agent id. Interactive mode shows it nowhere, not even on the
  // spinner.
  const auto notification = log_notification(Json::parse(R"({"message":"all done","type":"completed"})"));
  Screen screen;
  auto progress = hidden_progress();
  handle(screen, progress, notification);
  EXPECT_EQ(screen.printed, "");
  EXPECT_FALSE(progress.spinner());
  EXPECT_TRUE(screen.events.empty());

  handle(screen, progress, notification, kStreamJson);
  ASSERT_EQ(screen.events.size(), 1u);
  EXPECT_EQ(screen.events[0].extension_id, "ext-7");
  // The event carries the text after formatting, so the icon is part of it.
  EXPECT_EQ(screen.log_message(0), "🤖 all done");
  EXPECT_FALSE(progress.spinner());
}

TEST(McpNotificationDisplay, SubagentToolRequests) {
  // Chosen to show both rewrites in the heading: subagent_run_x9 is shown as x9, and
  // developer__shell is turned round into "shell | developer".
  const Json data = Json::parse(R"({"type":"subagent_tool_request","subagent_id":"subagent_run_x9",
                                   "tool_call":{"name":"developer__shell","arguments":{"command":"make"}}})");
  {
    Screen screen;
    auto progress = hidden_progress();
    start_spinner(progress);
    handle(screen, progress, log_notification(data));
    // Written through the tool writer, after the spinner has been cleared; the arguments follow
    // the heading, one indented line for the single key.
    EXPECT_EQ(screen.tool_lines, "\n  ▸ \n[subagent:x9] shell | developer\n    command: make\n\n");
    EXPECT_TRUE(was_cleared(progress));
    EXPECT_EQ(screen.printed, "");
  }
  {
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress, log_notification(data), kStreamJson);
    ASSERT_EQ(screen.events.size(), 1u);
    // The event holds just the heading with its leading newline, without the marker line or the
    // arguments.
    EXPECT_EQ(screen.log_message(0), "\n[subagent:x9] shell | developer");
    EXPECT_EQ(screen.tool_lines, "");
  }
  {
    // In json mode the request is taken as an ordinary log message: an object without a text
    // message or output, shown as its JSON on the spinner.
    Screen screen;
    auto progress = hidden_progress();
    start_spinner(progress);
    handle(screen, progress, log_notification(data), kJson);
    EXPECT_EQ(screen.tool_lines, "");
    // In json mode a message with a sub-agent id only clears the spinner, so finding the text here
    // also shows that the JSON fallback does not pass the id on.
    EXPECT_EQ(progress.spinner()->message(), data.dump());
  }
  {
    // A missing name is "unknown"; arguments that are no object are not printed.
    Screen screen;
    auto progress = hidden_progress();
    handle(screen, progress,
           log_notification(Json::parse(R"({"type":"subagent_tool_request","subagent_id":"a",
                                            "tool_call":{"name":5,"arguments":[1]}})")),
           kHeadless);
    // The id has no underscore and is shown whole; with an unknown name there is no extension part
    // after a bar.
    EXPECT_EQ(screen.tool_lines, "\n  ▸ \n[subagent:a] unknown\n\n");
  }
  {
    // A tool call that is no object: an ordinary log message, here one about a sub-agent.
    Screen screen;
    auto progress = hidden_progress();
    const Json odd = Json::parse(R"({"type":"subagent_tool_request","subagent_id":"a","tool_call":"x","message":"m"})");
    handle(screen, progress, log_notification(odd));
    EXPECT_EQ(screen.tool_lines, "");
    // The id makes it a sub-agent message, so it is printed, and this kind has no icon.
    EXPECT_EQ(screen.printed, "m\n");
  }
}

TEST(McpNotificationDisplay, ShellOutputShowsTheLatestThreeLines) {
  Screen screen;
  auto progress = hidden_progress();
  handle(screen, progress, shell_notification({{"stdout", "one\ntwo\nthree\nfour\n"}}));
  // Only the last three lines are kept. They are joined by a newline and two spaces, so the first
  // one has no indent of its own.
  EXPECT_EQ(progress.spinner()->message(), "two\n  three\n  four");
  // The lines are remembered between notifications: five pushes out two, and a chunk without a
  // final newline still counts as a line.
  handle(screen, progress, shell_notification({{"stdout", "five"}}));
  EXPECT_EQ(progress.spinner()->message(), "three\n  four\n  five");
  // Across chunks, newest last; a clear starts afresh.
  (void)progress.clear();
  // Both streams share one window of three. The carriage return is dropped, and the empty chunk
  // adds no blank line that would push out a.
  handle(screen, progress, shell_notification({{"stdout", "a\nb\n"}, {"stderr", "c\r\n"}, {"stdout", ""}}));
  EXPECT_EQ(progress.spinner()->message(), "a\n  b\n  c");
  EXPECT_EQ(screen.printed, "");
}

TEST(McpNotificationDisplay, ShellOutputIsCleanedCutAndStyledByStream) {
  {
    Screen screen;
    screen.columns = 12;  // ten characters of room
    auto progress = hidden_progress();
    handle(screen, progress,
           shell_notification({{"stdout", "\x1b[32mgreen\x1b[0m\x07 text\there\n"}, {"stderr", "0123456789abc\n"}}));
    // Colour codes and the bell are removed before measuring, so they use up no room. Both lines
    // are still longer than ten, and each keeps seven characters before the three dots.
    EXPECT_EQ(progress.spinner()->message(), "green t...\n  0123456...");
  }
  {
    Screen screen;
    // 130 characters are cut to 117 plus three dots, which makes 120.
    screen.columns = std::nullopt;  // 120 when the width is not known
    auto progress = hidden_progress();
    handle(screen, progress, shell_notification({{"stdout", std::string(130, 'w')}}));
    EXPECT_EQ(progress.spinner()->message(), std::string(117, 'w') + "...");
  }
  {
    Screen screen;
    // Narrower than the indent of two. The unsigned subtraction must not wrap round, or the room
    // would be huge and abc would appear uncut.
    screen.columns = 1;
    auto progress = hidden_progress();
    handle(screen, progress, shell_notification({{"stdout", "abc"}}));
    EXPECT_EQ(progress.spinner()->message(), "...");
  }
  {
    Screen screen;
    screen.styles = true;
    auto progress = hidden_progress();
    handle(screen, progress, shell_notification({{"stdout", "out"}, {"stderr", "err"}}));
    const output::Painter p(true);
    // Each line is styled by the stream it came from, and the separator stays unstyled.
    EXPECT_EQ(progress.spinner()->message(),
              p("out", output::kDim) + "\n  " + p("err", output::Style{output::Color::Yellow, false, true}));
  }
}

TEST(McpNotificationDisplay, ShellOutputIsShownOnlyInAnInteractiveTerminal) {
  struct Case {
    std::string why;
    Mode mode;
    bool terminal;
    bool truncated;
  };
  // Each case departs from the working setup, an interactive terminal with untruncated text. The
  // stream-json case sets interactive to true, so that the format alone is what keeps the output
  // away.
  const std::vector<Case> cases = {
      {"truncated", kInteractive, true, true},   {"headless", kHeadless, true, false},
      {"json", kJson, true, false},              {"stream-json", Mode{true, true, false, false}, true, false},
      {"no terminal", kInteractive, false, false},
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.terminal = c.terminal;
    auto progress = hidden_progress();
    handle(screen, progress, shell_notification({{"stdout", "line\n"}}, c.truncated), c.mode);
    EXPECT_FALSE(progress.spinner()) << c.why;
    // Shell output is not sent as an event either, not even in stream-json mode.
    EXPECT_TRUE(screen.events.empty()) << c.why;
  }
  // Nothing collected: nothing shown.
  Screen screen;
  auto progress = hidden_progress();
  handle(screen, progress, shell_notification({{"stdout", ""}}));
  EXPECT_FALSE(progress.spinner());
}

TEST(McpNotificationDisplay, OtherNotificationsAreIgnored) {
  // Unknown methods come with well-formed parameters, and known methods with a missing or mistyped
  // field. The zelvo/other entry has a valid shell payload, so only its method name can exclude
  // it; the entries after it lack the sequence, name an unknown stream, use a fractional token,
  // give the progress as text or leave out the data.
  const std::vector<zelvo_mcp::ServerNotification> ignored = {
      {"notifications/cancelled", Json::parse(R"({"requestId":1})")},
      {"notifications/tools/list_changed", std::nullopt},
      {"notifications/resources/updated", Json::parse(R"({"uri":"file:///x"})")},
      {"zelvo/other", Json::parse(R"({"sequence":1,"chunks":[],"truncated":false})")},
      {"zelvo/developer_shell_output", Json::parse(R"({"chunks":[{"stream":"stdout","output":"x"}],"truncated":false})")},
      {"zelvo/developer_shell_output", Json::parse(R"({"sequence":1,"chunks":[{"stream":"tty","output":"x"}],"truncated":false})")},
      {"notifications/progress", Json::parse(R"({"progressToken":1.5,"progress":1})")},
      {"notifications/progress", Json::parse(R"({"progressToken":1,"progress":"half"})")},
      {"notifications/message", Json::parse(R"({"level":"info"})")},
  };
  for (const auto& notification : ignored) {
    // Stream mode is tried as well, since a rejected notification could otherwise still slip out
    // as an event.
    for (const Mode mode : {kInteractive, kStreamJson}) {
      Screen screen;
      auto progress = hidden_progress();
      handle(screen, progress, notification, mode);
      EXPECT_TRUE(progress.bars().empty()) << notification.method;
      EXPECT_FALSE(progress.spinner()) << notification.method;
      EXPECT_TRUE(screen.events.empty()) << notification.method;
      EXPECT_EQ(screen.printed, "") << notification.method;
    }
  }
}

// Sub-agent messages and shell output, which follow their own rules in the text modes, become
// plain log events here, in the order handled.
TEST(McpNotificationDisplay, StreamJsonCarriesEveryLogMessage) {
  Screen screen;
  auto progress = hidden_progress();
  handle(screen, progress, log_notification("plain"), kStreamJson);
  handle(screen, progress, log_notification(Json::parse(R"({"message":"hi","type":"tool_usage","subagent_id":"s"})")),
         kStreamJson);
  handle(screen, progress, log_notification(Json::parse(R"({"output":"o","type":"shell_output"})")), kStreamJson);
  ASSERT_EQ(screen.events.size(), 3u);
  EXPECT_EQ(screen.log_message(0), "plain");
  EXPECT_EQ(screen.log_message(1), "🔧 hi");
  EXPECT_EQ(screen.log_message(2), "o");
  EXPECT_FALSE(progress.spinner());
  EXPECT_EQ(screen.printed, "");
}
