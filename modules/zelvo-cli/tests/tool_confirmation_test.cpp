// The tool confirmation step over whole turns of the agent services (a scripted provider asking
// for tool calls, the fake "workbench" extension, a real sessions.db), answered through scripted
// terminal prompts: the four answers, Ctrl+C in the prompt, a failing prompt, the headless
// approval modes, and how the request is shown.

#include "zelvo-cli/session/tool_confirmation.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/terminal_prompt.hpp"
#include "testing/core/turn_harness.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/config/tool_permission_store.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace config = zelvo::config;
using Json = nlohmann::ordered_json;
using zelvo::test_support::ScriptedReply;
using zelvo::test_support::text_delta;
using zelvo::test_support::tool_call_delta;

// The menu for a request without a notice. Tests compare it as a prefix, because an answer out of
// range makes the prompt write more after it.
constexpr std::string_view kFourChoices =
    "Pelloran would like to call the above tool, do you allow?\n"
    "  1) Allow  (Allow the tool call once)\n"
    "  2) Always Allow  (Always allow the tool call)\n"
    "  3) Deny  (Deny the tool call)\n"
    "  4) Cancel  (Cancel the AI response and tool call)\n"
    "Choose 1-4: ";

// Returns the first confirmation request among the content items, or null. The pointer leads into
// `message`, so it is valid only while that message stays alive and is not moved from.
const pt::ToolConfirmationData* confirmation_in(const pt::Message& message) {
  for (const auto& item : message.content)
    if (const auto* action = std::get_if<pt::ActionRequired>(&item))
      if (const auto* asked = std::get_if<pt::ToolConfirmationData>(&action->data)) return asked;
  return nullptr;
}

// Collects every response to the call, not just the first, so that a test can tell one answer from
// two. The pointers lead into `messages`: keep the vector in a named variable when the elements
// are read, and pass a temporary only where the same expression takes nothing but the size.
std::vector<const pt::ToolResponse*> responses_for(const std::vector<pt::Message>& messages, const std::string& id) {
  std::vector<const pt::ToolResponse*> out;
  for (const auto& message : messages)
    for (const auto& item : message.content)
      if (const auto* response = std::get_if<pt::ToolResponse>(&item); response && response->id == id)
        out.push_back(response);
  return out;
}

// What the reply loop saw of one turn whose confirmations went through the step.
struct DrivenTurn {
  // Set when the turn could not start, its stream failed or the step returned an error. Steps
  // finished before the failure stay in `steps`.
  std::optional<CliError> error;
  // One entry for each request the step decided. A request whose step failed appears in `asked`
  // only.
  std::vector<PromptStep> steps;
  std::vector<pt::ToolConfirmationData> asked;
  // Counts calls of drain_after_cancel, whether or not the drain then reads anything.
  int drains = 0;
};

// A drain that finishes at once and reads nothing. It leaves the cancelled call unanswered in the
// conversation copy, so the step has to close it itself.
boost::asio::awaitable<void> nothing() { co_return; }

// The rest of a cancelled turn, read without showing it: its messages join the conversation copy.
boost::asio::awaitable<void> drain_stream(agents::ReplyStream& stream, CliSession& cli) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    // Error items are passed over without being reported, and only the end of the stream ends the
    // loop. Requests are filtered out below, as in drive_turn, so they do not enter the
    // conversation copy by this path either.
    if (!*item) continue;
    if (auto* event = std::get_if<zelvo::session::MessageEvent>(&**item))
      if (!confirmation_in(event->message)) pt::accumulate_message(cli.messages, std::move(event->message));
  }
}

// A small reply loop: messages join the conversation copy, confirmation requests go to the step.
boost::asio::awaitable<DrivenTurn> drive_turn(CliSession& cli, TurnPromptContext& turn, std::string text,
                                              bool real_drain) {
  DrivenTurn outcome;
  auto message = pt::with_text(pt::new_user_message(), text);
  // The copy gets the user's message first, because start_turn takes the original by move.
  pt::accumulate_message(cli.messages, message);
  agents::SessionConfig session_config{cli.session_id, std::nullopt, std::nullopt};
  // The turn runs on the token held by the context, so a cancellation made in the confirmation
  // step reaches the running turn as well.
  auto started = co_await agents::start_turn(cli.agent, std::move(message), std::move(session_config), turn.cancel);
  if (!started) {
    outcome.error = CliError(started.error().message);
    co_return outcome;
  }
  auto stream = agents::reply_event_filter(std::move(*started));
  // The callback holds references to locals of this coroutine, so it may be called only while the
  // loop below runs. It is no coroutine itself: it counts the call, then returns one that gets the
  // stream and session as arguments and does not depend on the lambda's captures.
  turn.drain_after_cancel = [&stream, &cli, &outcome, real_drain]() -> boost::asio::awaitable<void> {
    ++outcome.drains;
    if (real_drain) return drain_stream(*stream, cli);
    return nothing();
  };
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      outcome.error = CliError("stream failed: " + item->error().message);
      break;
    }
    auto* event = std::get_if<zelvo::session::MessageEvent>(&**item);
    // Events other than messages have no part in these tests and are skipped.
    if (!event) continue;
    if (const auto* asked = confirmation_in(event->message)) {
      const pt::ToolConfirmationData request = *asked;
      outcome.asked.push_back(request);
      // The stream is not read while the step runs. The tool call waits for the answer given here,
      // and the next pass reads what follows from it.
      auto step = co_await confirm_tool_call(cli, request, turn);
      if (!step) {
        outcome.error = step.error();
        break;
      }
      outcome.steps.push_back(*step);
      // By now the step has called the drain for a cancelled turn, so the loop must not go on
      // reading. After Continue, the `continue` below skips the accumulation and keeps the request
      // out of the conversation copy.
      if (*step == PromptStep::EndTurn) break;
      continue;
    }
    pt::accumulate_message(cli.messages, std::move(event->message));
  }
  // The context outlives this coroutine. Leaving the callback set would keep dangling references
  // to `stream` and `outcome` in it.
  turn.drain_after_cancel = nullptr;
  co_return outcome;
}

// Drives whole turns with the prompt, the bell and the notices replaced by recorders. The
// recorders live as long as the test, so a test that loops over cases has to reset the ones it
// compares before each pass. A context's callbacks point back to the fixture and must not be used
// after it.
class ToolConfirmationTest : public test_support::CliHarness {
 protected:
  CliSession cli_on(const std::string& session_id) {
    CliSession cli;
    cli.agent = services;
    cli.session_id = session_id;
    return cli;
  }

  // A turn context on the harness's streams, with prompts answered from `answers`.
  TurnPromptContext context(bool interactive, std::string answers = {}) {
    prompt_in.str(std::move(answers));
    // str() replaces the text but leaves the stream's state flags alone. If an earlier case ran
    // into the end of the input, its answers could not be read here without this reset.
    prompt_in.clear();
    TurnPromptContext turn(output::plain_console(out, err), cancel, interactive);
    turn.prompts = platform::stream_prompts(prompt_in, prompt_out);
    // Both streams count as terminals even when `interactive` is false, so the headless tests
    // depend on that one flag and not on how the test binary was started.
    turn.stdin_is_terminal = true;
    turn.stderr_is_terminal = true;
    turn.ring_bell = [this] { ++bells; };
    turn.print_notice = [this](std::string_view text, std::optional<output::Color> color, bool dim) {
      // Folds the style into the text so that one string comparison covers both, as in "Returning
      // to chat... [yellow] [dim]". Colours other than yellow leave no tag.
      notices.push_back(std::string(text) + (color == output::Color::Yellow ? " [yellow]" : "") + (dim ? " [dim]" : ""));
    };
    return turn;
  }

  DrivenTurn drive(CliSession& cli, TurnPromptContext& turn, std::string text, bool real_drain = true) {
    // The coroutine holds `cli` and `turn` by reference, so it has to be finished before this
    // returns; its result is what run_on_io hands back.
    return run_on_io(zelvo_common::session_context_scope(cli.session_id, drive_turn(cli, turn, std::move(text), real_drain)));
  }

  // One shell call, then a closing reply.
  // A shell call and the reply after it; what an earlier, cancelled turn left unread goes first.
  void script_one_shell_call() {
    provider->clear_replies();
    provider->push(ScriptedReply{{tool_call_delta("call-shell", "workbench__shell", Json{{"command", "ls"}})},
                                 std::nullopt,
                                 false});
    provider->push_text("done");
  }

  zelvo_common::CancellationToken cancel;
  std::istringstream prompt_in;
  std::ostringstream prompt_out;
  int bells = 0;
  std::vector<std::string> notices;
};

TEST(ToolApprovalRequest, ShowsTheToolAndItsArgumentsAsIndentedJsonOnStandardError) {
  std::ostringstream out, err;
  output::OutputCapture capture(out, err);
  // The arguments cover three shapes: a plain value, a nested object that is spread over further
  // lines, and an empty array that stays `[]` on its line. Every JSON line gets four spaces in
  // front of its own indentation.
  render_tool_approval_request(output::plain_console(out, err), "workbench__shell",
                               Json{{"command", "ls"}, {"env", Json{{"A", "1"}}}, {"flags", Json::array()}}, std::nullopt);
  EXPECT_EQ(err.str(),
            "\n"
            "  Tool approval request\n"
            "    {\n"
            "      \"tool_name\": \"workbench__shell\",\n"
            "      \"arguments\": {\n"
            "        \"command\": \"ls\",\n"
            "        \"env\": {\n"
            "          \"A\": \"1\"\n"
            "        },\n"
            "        \"flags\": []\n"
            "      }\n"
            "    }\n"
            "\n");
  // The request goes to standard error alone, so redirected standard output holds none of it.
  EXPECT_EQ(out.str(), "");
}

TEST(ToolApprovalRequest, TheProviderNoticeComesFirstOneIndentedLinePerPiece) {
  struct Case {
    std::string prompt;
    std::string notice_lines;
  };
  // A break at the end still opens a last, empty piece: "ends with a break\n" gives two lines, the
  // second only the indentation. For the same reason an empty notice gives one such line; it
  // counts as present, unlike std::nullopt in the test above.
  const std::vector<Case> cases = {
      {"Check twice.\nIt deletes files.", "    Check twice.\n    It deletes files.\n"},
      {"", "    \n"},
      {"ends with a break\n", "    ends with a break\n    \n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    output::OutputCapture capture(out, err);
    render_tool_approval_request(output::plain_console(out, err), "rm", Json::object(), c.prompt);
    EXPECT_EQ(err.str(), "\n  Provider-provided approval notice\n" + c.notice_lines +
                             "\n  Tool approval request\n    {\n      \"tool_name\": \"rm\",\n      \"arguments\": {}\n    }\n\n")
        << c.prompt;
  }
}

TEST(ToolApprovalRequest, EscapeSequencesAndControlsAreRemovedAndDirectionMarksWrittenOut) {
  struct Case {
    std::string prompt;
    std::string shown;
  };
  // A sequence goes as a whole, not only its escape byte: colour codes lose their parameters, and
  // a title or link target is dropped up to BEL or ESC backslash. U+009B, written c2 9b, opens a
  // sequence too, so the "31m" after it disappears. Literals such as "\x07" "b" are split because
  // a hex escape takes in every hex digit that follows; joined, it would read \x07b.
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"a\x1b]0;window title\x07" "b", "ab"},
      {"a\x1b]8;;http://example\x1b\\link\x1b]8;;\x1b\\", "alink"},
      {"keep\ttab", "keep\ttab"},
      {"bell\x07 cr\r del\x7f nul", "bell cr del nul"},
      {"c1 \xc2\x9b" "31m", "c1 "},
      {"\xe2\x80\xae" "evil", "\\u202eevil"},
      {"\xd8\x9c \xe2\x80\x8e \xe2\x80\x8f \xe2\x81\xa6 \xe2\x81\xa9", "\\u061c \\u200e \\u200f \\u2066 \\u2069"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"dangling\x1b", "dangling"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    output::OutputCapture capture(out, err);
    render_tool_approval_request(output::plain_console(out, err), "t", Json::object(), c.prompt);
    const std::string text = err.str();
    const std::string header = "\n  Provider-provided approval notice\n    ";
    ASSERT_TRUE(text.starts_with(header)) << text;
    // Takes the text between the header and the next line break. This is enough because no prompt
    // in the table contains a break.
    EXPECT_EQ(text.substr(header.size(), text.find('\n', header.size()) - header.size()), c.shown) << c.prompt;
  }

  // Arguments: the JSON form escapes control characters itself; direction marks are written out,
  // and text that is not UTF-8 does not stop the prompt.
  std::ostringstream out, err;
  output::OutputCapture capture(out, err);
  render_tool_approval_request(output::plain_console(out, err), "t",
                               Json{{"name", "\xe2\x80\xae" "txt.exe"}, {"color", "\x1b[31m"}, {"raw", "\xff"}},
                               std::nullopt);
  const std::string text = err.str();
  EXPECT_NE(text.find("\"name\": \"\\u202etxt.exe\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"color\": \"\\u001b[31m\""), std::string::npos) << text;
  // The single byte ff is not valid UTF-8 and is shown as U+FFFD, whose three bytes are ef bf bd.
  EXPECT_NE(text.find("\"raw\": \"\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ToolApprovalRequest, HeadersAreBoldAndLinesDimOnAStyledStream) {
  std::ostringstream out, err;
  output::OutputCapture capture(out, err);
  // The painter for standard output is off and the one for standard error is on. The styles
  // expected below therefore show that the request follows the stream it is written to.
  const output::Console console{out, err, output::Painter(false), output::Painter(true)};
  render_tool_approval_request(console, "t", Json::object(), "note");
  // Each line is styled on its own, with the four-space margin outside the escape codes and the
  // JSON's own indentation inside them.
  EXPECT_EQ(err.str(),
            "\n  \x1b[1mProvider-provided approval notice\x1b[0m\n    \x1b[2mnote\x1b[0m\n\n"
            "  \x1b[1mTool approval request\x1b[0m\n"
            "    \x1b[2m{\x1b[0m\n    \x1b[2m  \"tool_name\": \"t\",\x1b[0m\n    \x1b[2m  \"arguments\": {}\x1b[0m\n"
            "    \x1b[2m}\x1b[0m\n\n");
}

TEST_F(ToolConfirmationTest, EachAnswerOfThePromptReachesTheWaitingToolCall) {
  struct Case {
    std::string answer;
    bool ran;
    std::string stored_answer;
    std::optional<config::ToolPermissionLevel> remembered;
  };
  // "Always Allow" last: afterwards the tool is no longer asked about.
  const std::vector<Case> cases = {
      {"1\n", true, "call-shell: ran shell", std::nullopt},
      {"3\n", false, "call-shell: " + std::string(agents::kDeclinedText), std::nullopt},
      // An answer out of range is asked for again.
      {"7\n1\n", true, "call-shell: ran shell", std::nullopt},
      {"2\n", true, "call-shell: ran shell", config::ToolPermissionLevel::AlwaysAllow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The workbench's list of calls grows over all passes, so each case compares the difference.
    const auto calls_before = workbench->calls().size();
    const auto id = new_session(config::ZelvoMode::Approve);
    script_one_shell_call();
    auto cli = cli_on(id);
    // A fresh token for this pass. It has to be set before context(), which hands the token to the
    // turn.
    cancel = {};
    prompt_out.str("");
    clear_output();
    bells = 0;
    auto turn = context(true, c.answer);

    const auto outcome = drive(cli, turn, "list the files");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    // This also guards the earlier answers: had "1" been remembered as a lasting permission, the
    // next pass would bring no request and fail here.
    ASSERT_EQ(outcome.asked.size(), 1u);
    EXPECT_EQ(outcome.asked[0].tool_name, "workbench__shell");
    // Deny continues the turn just as Allow does. The refusal becomes the tool's response, and the
    // provider goes on to its closing reply.
    EXPECT_EQ(outcome.steps, std::vector<PromptStep>{PromptStep::Continue});
    EXPECT_TRUE(prompt_out.str().starts_with(kFourChoices)) << prompt_out.str();
    EXPECT_NE(err.str().find("  Tool approval request\n"), std::string::npos);
    EXPECT_NE(err.str().find("\"command\": \"ls\""), std::string::npos);
    EXPECT_EQ(bells, 1);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(cancel.is_cancelled());
    EXPECT_EQ(outcome.drains, 0);
    EXPECT_EQ(workbench->calls().size() - calls_before, c.ran ? 1u : 0u);
    EXPECT_EQ(stored_answers(id), std::vector<std::string>{c.stored_answer});
    // The request itself never joins the conversation copy; the turn went on to its last reply.
    for (const auto& m : cli.messages) EXPECT_FALSE(confirmation_in(m));
    EXPECT_EQ(pt::concat_text(cli.messages.back()), "done");
    if (c.remembered) {
      EXPECT_EQ(permissions->get_user_permission("workbench__shell"), *c.remembered);
    }
  }
}

TEST_F(ToolConfirmationTest, CancelAndCtrlCInThePromptEndTheTurnWithOneCancelledResponse) {
  // The second answer is the byte that Ctrl+C sends, read from the scripted input like any other
  // line. It has to end in the same way as choice 4.
  for (const std::string answer : {"4\n", "\x03\n"}) {
    SCOPED_TRACE(answer);
    const auto id = new_session(config::ZelvoMode::Approve);
    script_one_shell_call();
    auto cli = cli_on(id);
    cancel = {};
    // Cleared because the whole list is compared below; the first pass would otherwise leave its
    // notice in it.
    notices.clear();
    auto turn = context(true, answer);

    const auto outcome = drive(cli, turn, "list the files");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    EXPECT_EQ(outcome.steps, std::vector<PromptStep>{PromptStep::EndTurn});
    EXPECT_EQ(notices, std::vector<std::string>{"Tool call cancelled. Returning to chat... [yellow] [dim]"});
    EXPECT_TRUE(cancel.is_cancelled());
    EXPECT_EQ(outcome.drains, 1);
    // The fixture's calls are not reset between the passes, so this holds only if neither of them
    // ran the tool.
    EXPECT_TRUE(workbench->calls().empty());
    // Exactly one answer closes the call, whether the drained turn or the step wrote it.
    EXPECT_EQ(responses_for(cli.messages, "call-shell").size(), 1u);
    EXPECT_EQ(responses_for(stored(id), "call-shell").size(), 1u);
    // The interruption hint is left alone.
    EXPECT_EQ(cli.completion_cache->cache.hint, HintState::Ready);
  }
}

TEST_F(ToolConfirmationTest, ACancelledCallThatTheDrainLeftOpenGetsTheUsersCancelResponse) {
  const auto id = new_session(config::ZelvoMode::Approve);
  script_one_shell_call();
  auto cli = cli_on(id);
  auto turn = context(true, "4\n");

  // The false selects the drain that reads nothing. No response reaches the conversation copy from
  // the stream, so the one found below must come from the step.
  const auto outcome = drive(cli, turn, "list the files", false);
  ASSERT_FALSE(outcome.error) << outcome.error->message;
  EXPECT_EQ(outcome.steps, std::vector<PromptStep>{PromptStep::EndTurn});
  EXPECT_EQ(outcome.drains, 1);
  const auto responses = responses_for(cli.messages, "call-shell");
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_FALSE(responses[0]->tool_result);
  EXPECT_EQ(responses[0]->tool_result.error().code, -32600);
  EXPECT_EQ(responses[0]->tool_result.error().message, "Tool call cancelled by user");
  // The closing response is a user message at the end of the conversation.
  EXPECT_EQ(cli.messages.back().role, pt::Role::User);
  // The same response is stored in the session; the stored form of a tool error keeps its code
  // in the error's text.
  const auto kept = stored(id);
  // `kept` has to be a named variable, since the responses found point into it.
  const auto stored_responses = responses_for(kept, "call-shell");
  ASSERT_EQ(stored_responses.size(), 1u);
  ASSERT_FALSE(stored_responses[0]->tool_result);
  EXPECT_EQ(stored_responses[0]->tool_result.error().message, "-32600: Tool call cancelled by user");
}

TEST_F(ToolConfirmationTest, ARequestWithANoticeOffersThreeChoicesAndARefusedAnswerIsTheTurnsError) {
  const auto id = new_session(config::ZelvoMode::Approve);
  auto cli = cli_on(id);
  // A notice removes "Always Allow" from the menu and moves the later choices up. "2" therefore
  // means Deny here, while in the menu of four it would allow the tool for good.
  auto turn = context(true, "2\n");
  pt::ToolConfirmationData request{"stale-call", "workbench__shell", Json{{"command", "ls"}}, "Runs as root"};

  // The step is called directly, without a running turn, so the agent knows no call with this id.
  auto step = run_on_io(confirm_tool_call(cli, request, turn));
  EXPECT_EQ(prompt_out.str(),
            "Do you allow this tool call?\n"
            "  1) Allow  (Allow the tool call once)\n"
            "  2) Deny  (Deny the tool call)\n"
            "  3) Cancel  (Cancel the AI response and tool call)\n"
            "Choose 1-3: ");
  EXPECT_TRUE(err.str().starts_with("\n  Provider-provided approval notice\n    Runs as root\n\n  Tool approval request\n"))
      << err.str();
  // Nothing waits for this request: the agent refuses the answer (Deny, the second choice here).
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().message.starts_with("unknown or stale tool confirmation request stale-call"))
      << step.error().message;
  // A refused answer comes back as an error only: the token is not cancelled and no message is
  // added.
  EXPECT_FALSE(cancel.is_cancelled());
  EXPECT_TRUE(cli.messages.empty());
}

TEST_F(ToolConfirmationTest, APromptThatCannotBeReadIsTheTurnsErrorAndNothingIsAnswered) {
  const auto id = new_session(config::ZelvoMode::Approve);
  script_one_shell_call();
  auto cli = cli_on(id);
  // With no answers the input is at its end on the first read, so the prompt fails before any
  // choice is made.
  auto turn = context(true, "");

  const auto outcome = drive(cli, turn, "list the files");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, platform::kPromptEndOfInput);
  // The failure is not treated as Cancel: no step is recorded, nothing is drained and no notice
  // appears. The call stays unanswered in the session.
  EXPECT_TRUE(outcome.steps.empty());
  EXPECT_EQ(outcome.drains, 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(workbench->calls().empty());
  EXPECT_TRUE(stored_answers(id).empty());
}

TEST_F(ToolConfirmationTest, HeadlessApproveModesCancelTheTurnWithTheConfigurationError) {
  for (const std::string mode : {"approve", "smart_approve"}) {
    SCOPED_TRACE(mode);
    // The session itself is in Approve mode in both passes, which makes the agent ask. What the
    // step does with the request depends on ZELVO_MODE, and the error repeats this value, for
    // example "ZelvoMode::smart_approve".
    platform::ScopedEnv configured("ZELVO_MODE", mode);
    const auto id = new_session(config::ZelvoMode::Approve);
    script_one_shell_call();
    auto cli = cli_on(id);
    cancel = {};
    prompt_out.str("");
    auto turn = context(false);

    const auto outcome = drive(cli, turn, "list the files");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message,
              "Tool approval required in non-interactive mode with ZelvoMode::" + mode +
                  ". This is an invalid configuration — Approve/SmartApprove modes require an interactive terminal. "
                  "Use ZelvoMode::Auto for headless sessions.");
    EXPECT_TRUE(cancel.is_cancelled());
    // Although the turn ends with an error, it is cancelled and drained once, as after Cancel in
    // the prompt. No prompt text and no bell come before that.
    EXPECT_EQ(outcome.drains, 1);
    EXPECT_TRUE(workbench->calls().empty());
    EXPECT_EQ(prompt_out.str(), "");
    EXPECT_EQ(bells, 0);
  }
}

TEST_F(ToolConfirmationTest, OtherHeadlessModesAllowEveryCallOnceWithOneWarningEach) {
  // An unset variable and a value that names no mode are handled like "auto". The session stays in
  // Approve mode, so both tool calls still lead to a request.
  for (const std::optional<std::string>& mode :
       {std::optional<std::string>("auto"), std::optional<std::string>("chat"), std::optional<std::string>(),
        std::optional<std::string>("not-a-mode")}) {
    SCOPED_TRACE(mode.value_or("(unset)"));
    platform::ScopedEnv configured("ZELVO_MODE", mode);
    const auto calls_before = workbench->calls().size();
    const auto id = new_session(config::ZelvoMode::Approve);
    // Two calls in one reply show that each is allowed separately. The script needs no clearing
    // first, because every pass runs to its end and uses up both replies.
    provider->push(ScriptedReply{{tool_call_delta("call-shell", "workbench__shell", Json{{"command", "ls"}}),
                                  tool_call_delta("call-read", "workbench__read_file", Json{{"path", "a"}})},
                                 std::nullopt,
                                 false});
    provider->push_text("done");
    auto cli = cli_on(id);
    cancel = {};
    prompt_out.str("");
    auto turn = context(false);
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_cli::session"));

    const auto outcome = drive(cli, turn, "look around");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    EXPECT_EQ(outcome.asked.size(), 2u);
    EXPECT_EQ(outcome.steps, (std::vector<PromptStep>{PromptStep::Continue, PromptStep::Continue}));
    // One warning for each call, so the list also shows that neither request was passed over.
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"Tool confirmation required in non-interactive mode, auto-allowing",
                                                           "Tool confirmation required in non-interactive mode, auto-allowing"}));
    EXPECT_EQ(workbench->calls().size() - calls_before, 2u);
    EXPECT_EQ(prompt_out.str(), "");
    EXPECT_EQ(err.str().find("Tool approval request"), std::string::npos);
    EXPECT_FALSE(cancel.is_cancelled());
    EXPECT_EQ(pt::concat_text(cli.messages.back()), "done");
  }
}

}  // namespace
}  // namespace zelvo_cli
