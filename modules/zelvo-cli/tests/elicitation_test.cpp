// The elicitation dialogue along the requested schema (one choice, a form of typed fields, a
// plain approval) answered through scripted prompts and typed lines, and the elicitation step of
// the reply loop against a tool call that waits in the agent services for the answer.

#include "zelvo-cli/session/elicitation.hpp"

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/terminal_prompt.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/services/agent_services.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace config = zelvo::config;
using Json = nlohmann::ordered_json;
using Action = pt::ElicitationAction;

// A dialogue on scripted streams: prompt answers from one, typed field lines from another.
struct Dialogue {
  // Choices and yes/no questions read prompt_in, typed fields read line_in, so a test can tell
  // which way a question was asked. Both terminal flags start as true because the numbered choice
  // list needs them; a test clears one to get typed questions instead.
  Dialogue(std::string prompt_answers, std::string typed_lines)
      : prompt_in(std::move(prompt_answers)),
        line_in(std::move(typed_lines)),
        turn(output::plain_console(out, err), cancel, true) {
    turn.prompts = platform::stream_prompts(prompt_in, prompt_out);
    turn.read_line = stream_line_reader(line_in);
    turn.stdin_is_terminal = true;
    turn.stderr_is_terminal = true;
  }

  std::expected<ElicitationResult, CliError> run(std::string_view message, const Json& schema) {
    return elicitation_form(message, schema, turn);
  }

  // The order of the members matters: they are initialised as declared, and turn is built on the
  // streams and the token, so it has to come last. The prompts and the line reader are set up on
  // these members, so a Dialogue stays where it was constructed.
  std::istringstream prompt_in;
  std::ostringstream prompt_out;
  std::istringstream line_in;
  std::ostringstream out;
  std::ostringstream err;
  output::OutputCapture capture{out, err};
  zelvo_common::CancellationToken cancel;
  TurnPromptContext turn;
};

ElicitationResult result(Json content, Action action) { return ElicitationResult{std::move(content), action}; }

// The two schemas differ only in whether the property is required. The optional one gains a Skip
// entry after its options, which is also the preset answer; the required one has neither.
const Json kColorEnum = Json::parse(R"({"properties": {"color": {"type": "string", "enum": ["a", "b"]}}})");
const Json kColorEnumRequired =
    Json::parse(R"({"properties": {"color": {"type": "string", "enum": ["a", "b"]}}, "required": ["color"]})");

// A schema with a single property that has listable options is asked as a numbered list instead of
// a form field.
TEST(ElicitationForm, OneChoiceOffersItsOptionsWithTheRightPresetAnswer) {
  struct Case {
    std::string name;
    Json schema;
    std::string answer;
    std::string asked;  // what the prompt wrote
    ElicitationResult expected;
  };
  // The property is optional but has a default, so there is no Skip entry and the default becomes
  // the preset: "m" is the second option, hence [2]. Having no title, it is listed under its const
  // value.
  const Json one_of = Json::parse(R"({"properties": {"size": {"description": "pick a size", "default": "m",
      "oneOf": [{"const": "s", "title": "Small"}, {"const": "m"}, {"const": "l", "title": "Large"}]}}})");
  const std::string two = "color\n  1) a\n  2) b\n";
  // With two options Skip is number 3, so an empty line picks it and the form is accepted with no
  // value for color. In the required case an empty line is no answer: the range is explained and
  // only the question is repeated, not the list.
  const std::vector<Case> cases = {
      {"skip preset", kColorEnum, "\n", two + "  3) Skip\nChoose 1-3 [3]: ", result(Json::object(), Action::Accept)},
      {"an option", kColorEnum, "2\n", two + "  3) Skip\nChoose 1-3 [3]: ", result({{"color", "b"}}, Action::Accept)},
      {"required: no skip, no preset", kColorEnumRequired, "\n1\n",
       two + "Choose 1-2: Please enter a number from 1 to 2.\nChoose 1-2: ", result({{"color", "a"}}, Action::Accept)},
      {"oneOf titles and a default", one_of, "\n",
       "size (pick a size)\n  1) Small\n  2) m\n  3) Large\nChoose 1-3 [2]: ", result({{"size", "m"}}, Action::Accept)},
      {"oneOf value, not label", one_of, "3\n", "size (pick a size)\n  1) Small\n  2) m\n  3) Large\nChoose 1-3 [2]: ",
       result({{"size", "l"}}, Action::Accept)},
      {"Ctrl+C", kColorEnum, "\x03\n", two + "  3) Skip\nChoose 1-3 [3]: ", result(Json::object(), Action::Cancel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There are no typed lines here, so a choice that fell through to a form field would hit the
    // end of input and be cancelled.
    Dialogue d(c.answer, "");
    auto got = d.run("", c.schema);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(d.prompt_out.str(), c.asked);
    // The list and the question go to the prompt stream, and an empty message prints nothing on
    // the console.
    EXPECT_EQ(d.out.str(), "");
  }
}

TEST(ElicitationForm, AChoiceThatCannotBeListedOrNoTerminalAsksForATypedLine) {
  struct Case {
    std::string name;
    Json schema;
    bool terminals;
  };
  // One element that cannot be offered makes the whole choice a typed field: a oneOf element
  // without a const, even though the enum beside it would do, or an enum value that is not a
  // string.
  const std::vector<Case> cases = {
      {"oneOf element without a const (enum not tried)",
       Json::parse(R"({"properties": {"color": {"oneOf": [{"const": "a"}, {"title": "B"}], "enum": ["a", "b"]}}})"),
       true},
      {"enum with a number", Json::parse(R"({"properties": {"color": {"enum": ["a", 2]}}})"), true},
      {"no terminal", kColorEnum, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d("", "b\n");
    // Only the stderr flag changes; stdin still counts as a terminal. One missing side is enough
    // to rule out the numbered list.
    d.turn.stderr_is_terminal = c.terminals;
    auto got = d.run("", c.schema);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, result({{"color", "b"}}, Action::Accept));
    EXPECT_EQ(d.prompt_out.str(), "");
    // Only the end is compared, because a field with an enum may print a line of options before
    // its question.
    EXPECT_TRUE(d.out.str().ends_with("color: \n")) << d.out.str();
  }
}

TEST(ElicitationForm, AFormAsksEachFieldInOrderAndTypesTheAnswers) {
  // The required list also holds a number, which matches no field and is passed over: only name
  // and age get the asterisk.
  const Json schema = Json::parse(R"({
      "properties": {
        "name": {"type": "string", "description": "your name"},
        "age": {"type": "integer"},
        "score": {"type": "number", "default": 5},
        "ratio": {"type": "number"},
        "tag": {"enum": ["red", "green", 7, "blue"]},
        "pick": {"enum": ["x", "y"]},
        "other": {"enum": ["x", "y"]},
        "agree": {"type": "boolean", "description": "terms", "default": true},
        "subscribe": {"type": "boolean"},
        "note": {"type": "string", "default": {"k": [1, "two"]}},
        "gone": {"type": "string", "default": null}
      },
      "required": ["name", 3, "age"]})");
  // The booleans take the first string: the empty line keeps agree at its default and "yes" sets
  // subscribe. The other nine fields take one typed line each. "  Ada  " is trimmed, the empty
  // third line gives score its default, and "3" picks blue, since the 7 is not offered and does
  // not count. "0" is no valid option number, so pick keeps it as text, and "x" is taken as typed.
  // The last two lines are empty: note gets its default object, while gone, whose default is null,
  // is left out.
  Dialogue d("\nyes\n", "  Ada  \n-42\n\n+2.5\n3\n0\nx\n\n\n");
  auto got = d.run("Tell us about you", schema);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->action, Action::Accept);
  EXPECT_EQ(got->content, Json::parse(R"({"name": "Ada", "age": -42, "score": 5, "ratio": 2.5, "tag": "blue",
      "pick": "0", "other": "x", "agree": true, "subscribe": true, "note": {"k": [1, "two"]}})"));
  // The default is passed on as it stands in the schema. The comparison above would not notice a
  // conversion, as the JSON library treats 5 and 5.0 as equal.
  EXPECT_TRUE(got->content["score"].is_number_integer());
  EXPECT_EQ(d.out.str(),
            "\nTell us about you\n"
            "name (your name)*: "
            "age*: "
            "score [5]: "
            "ratio: "
            "  Options: red, green, blue\ntag: "
            "  Options: x, y\npick: "
            "  Options: x, y\nother: "
            "note [{\"k\":[1,\"two\"]}]: "
            "gone [null]: "
            "\n");
  // The capital letter marks the preset answer; a boolean without a default is preset to no.
  EXPECT_EQ(d.prompt_out.str(), "agree (terms) [Y/n] subscribe [y/N] ");
}

TEST(ElicitationForm, StyledFieldPromptsMarkOptionsNameRequiredAndDefault) {
  std::ostringstream out, err;
  output::OutputCapture capture(out, err);
  // The only typed line is empty, so the default has to satisfy the required field; without it the
  // form would be declined.
  std::istringstream typed("\n");
  zelvo_common::CancellationToken cancel;
  TurnPromptContext turn(output::Console{out, err, output::Painter(true), output::Painter(true)}, cancel, true);
  turn.read_line = stream_line_reader(typed);
  turn.stdin_is_terminal = true;
  turn.stderr_is_terminal = false;  // one enum property, asked as a field
  auto got = elicitation_form("Hi", Json::parse(R"({"properties": {"c": {"enum": ["a"], "description": "d", "default": "a"}},
                                                 "required": ["c"]})"),
                              turn);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->content, Json({{"c", "a"}}));
  // The message is cyan, the field name yellow, the asterisk red, and the label, description and
  // default are dim. The colon and the option values stay outside the colour codes.
  EXPECT_EQ(out.str(),
            "\n\x1b[36mHi\x1b[0m\n"
            "  \x1b[2mOptions\x1b[0m: a\n"
            "\x1b[33mc\x1b[0m \x1b[2m(d)\x1b[0m\x1b[31m*\x1b[0m \x1b[2m[a]\x1b[0m: "
            "\n");
}

TEST(ElicitationForm, ARequiredFieldWithoutAValueDeclinesTheWholeRequest) {
  struct Case {
    std::string name;
    std::string type;
    std::string typed;
  };
  // A value that cannot be used counts as no value. "inf" is refused for not being finite, 4.5 is
  // not rounded to an integer, the twenty nines exceed even the unsigned 64-bit range, and blanks
  // are trimmed to an empty text.
  const std::vector<Case> cases = {
      {"number that does not read", "number", "abc\n"},
      {"number that is not finite", "number", "inf\n"},
      {"integer with a fraction", "integer", "4.5\n"},
      {"integer beyond 64 bits", "integer", "99999999999999999999\n"},
      {"empty text without default", "string", "   \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "first" has no type and is asked as plain text. It takes the line "kept", so there is an
    // answer to lose when count fails.
    Json schema = Json::parse(R"({"properties": {"first": {}, "count": {}}, "required": ["count"]})");
    schema["properties"]["count"]["type"] = c.type;
    Dialogue d("", "kept\n" + c.typed + "never read\n");
    auto got = d.run("", schema);
    ASSERT_TRUE(got) << got.error().message;
    // The values typed before are discarded with the decline.
    EXPECT_EQ(*got, result(Json::object(), Action::Decline));
    EXPECT_TRUE(d.out.str().ends_with("count*: Required field 'count' is missing\n")) << d.out.str();
    // The next line must still be in the stream: a bad answer ends the form at once and the
    // question is not asked again.
    std::string rest;
    std::getline(d.line_in, rest);
    EXPECT_EQ(rest, "never read");
  }
}

TEST(ElicitationForm, EndOfInputInterruptsAndBadBytesEndTheForm) {
  const Json schema = Json::parse(R"({"properties": {"a": {"type": "string"}, "b": {"type": "string"}}})");
  struct Case {
    std::string name;
    std::string typed;
    // Empty when the form is expected to end as a cancel rather than with an error.
    std::optional<std::string> error;
  };
  // A last line without its newline counts as interrupted, so "partial" is not taken as the answer
  // to b. Invalid UTF-8 is the one case that ends in an error. In each case that gets past the
  // first field, the answer "first" is dropped.
  const std::vector<Case> cases = {
      {"input ended at once", "", std::nullopt},
      {"input ended inside a line", "first\npartial", std::nullopt},
      {"Ctrl+C byte", "first\n\x03\n", std::nullopt},
      {"not UTF-8", "first\n\xff\xfe\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d("", c.typed);
    auto got = d.run("", schema);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, result(Json::object(), Action::Cancel));
    }
  }

  // A cancelled turn stops the form before the next field is asked.
  Dialogue d("", "first\nsecond\n");
  // Cancels right after the first line has been read, so the line itself arrives normally and only
  // the check before the next field can stop the form.
  d.turn.read_line = [&d, reader = stream_line_reader(d.line_in)](const zelvo_common::CancellationToken& token) {
    auto line = reader(token);
    d.cancel.cancel();
    return line;
  };
  auto got = d.run("", schema);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, result(Json::object(), Action::Cancel));
  // Neither the second question nor the closing newline is printed.
  EXPECT_EQ(d.out.str(), "a: ");
}

// Ctrl+C at a yes/no prompt cancels, but the end of the prompt input is an error. Typed fields
// differ: there the end of input is a cancel too.
TEST(ElicitationForm, ABooleanPromptThatFailsEndsTheForm) {
  const Json schema = Json::parse(R"({"properties": {"ok": {"type": "boolean"}}})");
  Dialogue interrupted("\x03\n", "");
  auto cancelled = interrupted.run("", schema);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, result(Json::object(), Action::Cancel));

  Dialogue ended("", "");
  auto failed = ended.run("", schema);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, platform::kPromptEndOfInput);
}

TEST(ElicitationForm, WithoutPropertiesTheUserApprovesOrDeclines) {
  struct Case {
    std::string message;
    Json schema;
    std::string answer;
    std::string asked;
    ElicitationResult expected;
  };
  // A missing properties entry, an empty object and an array all count as having no fields. The
  // question is longer when there is no message to say what is being approved, Enter means yes,
  // and the content is an empty object whatever the answer.
  const std::vector<Case> cases = {
      {"", Json::object(), "\n", "Approve this action? [Y/n] ", result(Json::object(), Action::Accept)},
      {"Deploy now?", Json::parse(R"({"properties": {}})"), "n\n", "Approve? [Y/n] ",
       result(Json::object(), Action::Decline)},
      {"", Json::parse(R"({"properties": []})"), "\x03\n", "Approve this action? [Y/n] ",
       result(Json::object(), Action::Cancel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + c.answer);
    Dialogue d(c.answer, "");
    auto got = d.run(c.message, c.schema);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(d.prompt_out.str(), c.asked);
    // A message is printed between two newlines on the console, not on the prompt stream.
    EXPECT_EQ(d.out.str(), c.message.empty() ? "" : "\n" + c.message + "\n");
  }
}

// A tool call of the session that waits in the agent services for the user's answer.
struct WaitingToolCall {
  // Stays empty until the waiting call resumes, which is what ask_and_answer polls for. The inner
  // expected separates an answer from an error of the agent services.
  std::optional<std::expected<agents::ElicitationAnswer, std::string>> answer;
  // Taken from the call's channel, so it carries the id that the answer has to name.
  std::optional<pt::ElicitationData> question;
};

// Suspends instead of sleeping, so the other coroutines on the same executor can go on in the
// meantime.
boost::asio::awaitable<void> pause() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs the answering step against the harness's agent services and stored sessions, with the user
// scripted through streams as in Dialogue. The callbacks count or record into members, so a test
// can check the side effects of a step as well as its result.
class ElicitationStepTest : public test_support::CliHarness {
 protected:
  // The conversation copy starts empty, so whatever is in messages after a step was put there by
  // the step.
  CliSession cli_on(const std::string& session_id) {
    CliSession cli;
    cli.agent = services;
    cli.session_id = session_id;
    return cli;
  }

  // Replaces the scripted input but does not empty the output streams, so a test that runs several
  // steps finds the text of all of them there. The callbacks capture the fixture, and the returned
  // context works on its members.
  TurnPromptContext context(bool interactive, std::string prompt_answers, std::string typed = {}) {
    prompt_in.str(std::move(prompt_answers));
    line_in.str(std::move(typed));
    TurnPromptContext turn(output::plain_console(out, err), cancel, interactive);
    turn.prompts = platform::stream_prompts(prompt_in, prompt_out);
    turn.read_line = stream_line_reader(line_in);
    turn.stdin_is_terminal = true;
    turn.stderr_is_terminal = true;
    turn.drain_after_cancel = [this]() -> boost::asio::awaitable<void> {
      ++drains;
      co_return;
    };
    turn.clear_progress = [this] { ++progress_clears; };
    // Folds colour and dimness into the text, so that comparing one string checks the wording and
    // the style together.
    turn.print_notice = [this](std::string_view text, std::optional<output::Color> color, bool dim) {
      notices.push_back(std::string(text) + (color == output::Color::Yellow ? " [yellow]" : "") + (dim ? " [dim]" : ""));
    };
    return turn;
  }

  // Asks `schema` from a tool call of the session, answers it through the step and waits for
  // the tool call to receive the answer.
  boost::asio::awaitable<PromptStepResult> ask_and_answer(CliSession& cli, TurnPromptContext& turn, Json schema,
                                                          WaitingToolCall& call) {
    // The channel is registered before the request is started, because the question is read from
    // it further down.
    auto guard = services->action_required->register_tool_call_channel(cli.session_id, "tc-1");
    EXPECT_TRUE(guard);
    // The ASSERT macros leave through a plain return, which a coroutine may not contain, so each
    // check is an EXPECT followed by an explicit co_return.
    if (!guard) co_return std::unexpected(CliError("no tool call stream"));
    // This only creates the awaitable; the request runs once it is spawned below. The 30 seconds
    // are far beyond the one second this helper waits for the answer, so the request's own timeout
    // does not interfere.
    auto ask = services->action_required->request_elicitation(cli.session_id, "tc-1", "Which color?",
                                                              std::move(schema), std::chrono::seconds(30));
    auto executor = co_await boost::asio::this_coro::executor;
    // The tool call has to run beside this coroutine: awaiting it here would block before anyone
    // could answer. The handler writes into call, which therefore has to outlive the request.
    boost::asio::co_spawn(executor, std::move(ask), [&call](std::exception_ptr, auto answer) { call.answer = answer; });
    auto shown = co_await guard->next();
    if (shown)
      for (const auto& item : shown->content)
        if (const auto* action = std::get_if<pt::ActionRequired>(&item))
          if (const auto* data = std::get_if<pt::ElicitationData>(&action->data)) call.question = *data;
    EXPECT_TRUE(call.question);
    if (!call.question) co_return std::unexpected(CliError("no question"));
    auto step = co_await answer_elicitation(cli, *call.question, turn);
    // The step can finish before the tool call has resumed. 200 rounds of 5 ms give it about a
    // second, after which the tests fail on the empty answer instead of hanging.
    for (int i = 0; i < 200 && !call.answer; ++i) co_await pause();
    co_return step;
  }

  // Everything runs inside the context of the session. The arguments passed by reference stay
  // valid because the caller waits here for the result.
  PromptStepResult run_step(CliSession& cli, TurnPromptContext& turn, Json schema, WaitingToolCall& call) {
    return run_on_io(zelvo_common::session_context_scope(cli.session_id, ask_and_answer(cli, turn, std::move(schema), call)));
  }

  // Returns the first elicitation answer, or null if there is none. The pointer leads into the
  // given messages, so they have to stay alive while it is used.
  const pt::ElicitationResponseData* response_in(const std::vector<pt::Message>& messages) {
    for (const auto& message : messages)
      for (const auto& item : message.content)
        if (const auto* action = std::get_if<pt::ActionRequired>(&item))
          if (const auto* data = std::get_if<pt::ElicitationResponseData>(&action->data)) return data;
    return nullptr;
  }

  zelvo_common::CancellationToken cancel;
  std::istringstream prompt_in;
  std::ostringstream prompt_out;
  std::istringstream line_in;
  int drains = 0;
  int progress_clears = 0;
  std::vector<std::string> notices;
};

TEST_F(ElicitationStepTest, TheAnswerReachesTheWaitingToolCallAndTheConversation) {
  struct Case {
    std::string name;
    std::string prompt_answer;
    Action action;
    // Empty for a cancel, where the tool call receives no content at all. An accepted form with a
    // skipped choice delivers an empty object instead.
    std::optional<Json> delivered;
    std::vector<std::string> notices;
    PromptStep step;
  };
  const std::vector<Case> cases = {
      {"accept", "2\n", Action::Accept, Json{{"color", "b"}}, {}, PromptStep::Continue},
      {"accept with skip", "\n", Action::Accept, Json::object(), {}, PromptStep::Continue},
      {"cancel", "\x03\n", Action::Cancel, std::nullopt, {"Information request cancelled. [yellow] [dim]"},
       PromptStep::EndTurn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps the answers apart, since the search in the stored messages
    // stops at the first one it finds.
    const auto id = new_session(config::ZelvoMode::Auto);
    auto cli = cli_on(id);
    // A cancelled token stays cancelled, so a fresh one is needed before the context is built on
    // it.
    cancel = {};
    drains = 0;
    progress_clears = 0;
    notices.clear();
    auto turn = context(true, c.prompt_answer);
    WaitingToolCall call;

    auto step = run_step(cli, turn, kColorEnum, call);
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(*step, c.step);
    ASSERT_TRUE(call.answer);
    ASSERT_TRUE(*call.answer) << call.answer->error();
    EXPECT_EQ((*call.answer)->action, c.action);
    EXPECT_EQ((*call.answer)->content, c.delivered);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(progress_clears, 1);
    // Only a cancel stops the whole turn: the token is set and the stream is drained once.
    // Accepting leaves both alone.
    EXPECT_EQ(cancel.is_cancelled(), c.action == Action::Cancel);
    EXPECT_EQ(drains, c.action == Action::Cancel ? 1 : 0);
    // The answer joins the conversation copy and the stored session as one user message.
    ASSERT_EQ(cli.messages.size(), 1u);
    EXPECT_EQ(cli.messages[0].role, pt::Role::User);
    const auto* sent = response_in(cli.messages);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, call.question->id);
    EXPECT_EQ(sent->action, c.action);
    // The message cannot leave the content out as the delivered answer does, so a cancel appears
    // there as an empty object.
    EXPECT_EQ(sent->user_data, c.action == Action::Cancel ? Json::object() : *c.delivered);
    // Kept in a variable because response_in returns a pointer into it.
    const auto stored_messages = stored(id);
    const auto* kept = response_in(stored_messages);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *sent);
  }
}

TEST_F(ElicitationStepTest, ADeclinedFormIsSentAsADeclineAndTheTurnGoesOn) {
  const auto id = new_session(config::ZelvoMode::Auto);
  auto cli = cli_on(id);
  auto turn = context(true, "", "\n");
  WaitingToolCall call;
  // Two properties make this a form, with a asked first. The empty line leaves the required field
  // without a value, so b is not asked.
  auto step = run_step(cli, turn, Json::parse(R"({"properties": {"a": {}, "b": {}}, "required": ["a"]})"), call);
  ASSERT_TRUE(step) << step.error().message;
  // Unlike a cancel, a decline lets the agent carry on with the turn.
  EXPECT_EQ(*step, PromptStep::Continue);
  ASSERT_TRUE(call.answer && *call.answer);
  EXPECT_EQ((*call.answer)->action, Action::Decline);
  EXPECT_EQ(notices, std::vector<std::string>{"Information request declined. [yellow] [dim]"});
  EXPECT_TRUE(out.str().starts_with("\nWhich color?\na*: Required field 'a' is missing\n")) << out.str();
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST_F(ElicitationStepTest, ADialogueThatCannotRunShowsTheCauseAndEndsTheTurnWithoutAnAnswer) {
  const auto id = new_session(config::ZelvoMode::Auto);
  auto cli = cli_on(id);
  auto turn = context(true, "2\n");
  // An interactive turn whose input is not a terminal: the dialogue fails before it asks, so the
  // scripted "2" goes unused.
  turn.stdin_is_terminal = false;
  // No tool call waits under this id. An attempt to submit an answer would fail, so a step without
  // an error also shows that none was sent.
  pt::ElicitationData request{"unanswered", "Which color?", kColorEnum};

  auto step = run_on_io(zelvo_common::session_context_scope(id, answer_elicitation(cli, request, turn)));
  // The failure is printed for the user and the step itself succeeds with EndTurn; it is not
  // returned as an error.
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(*step, PromptStep::EndTurn);
  EXPECT_EQ(out.str(), "\n  error: Failed to collect input: elicitation requires an interactive terminal\n\n");
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(drains, 1);
  EXPECT_TRUE(cli.messages.empty());
  EXPECT_EQ(prompt_out.str(), "");
}

TEST_F(ElicitationStepTest, AnAlreadyCancelledTurnAnswersCancelWithoutAsking) {
  const auto id = new_session(config::ZelvoMode::Auto);
  auto cli = cli_on(id);
  auto turn = context(true, "2\n");
  // Cancelled after the context is built but before the step runs, as when the user interrupts
  // while the question is still on its way.
  cancel.cancel();
  WaitingToolCall call;
  auto step = run_step(cli, turn, kColorEnum, call);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(*step, PromptStep::EndTurn);
  EXPECT_EQ(prompt_out.str(), "");
  EXPECT_EQ(out.str(), "");
  // The tool call is still answered, so it does not have to wait for its timeout.
  ASSERT_TRUE(call.answer && *call.answer);
  EXPECT_EQ((*call.answer)->action, Action::Cancel);
}

TEST_F(ElicitationStepTest, AnAnswerTheAgentRefusesIsTheTurnsError) {
  const auto id = new_session(config::ZelvoMode::Auto);
  auto cli = cli_on(id);
  auto turn = context(true, "1\n");
  // The dialogue runs normally with option 1; it is the submission that fails, because no request
  // is registered under this id.
  pt::ElicitationData request{"nobody-waits", "", kColorEnum};

  auto step = run_on_io(zelvo_common::session_context_scope(id, answer_elicitation(cli, request, turn)));
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().message.starts_with("Failed to submit elicitation response: ")) << step.error().message;
  EXPECT_NE(step.error().message.find("nobody-waits"), std::string::npos) << step.error().message;
  // A refused answer is reported as an error only and does not cancel the turn.
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST_F(ElicitationStepTest, AHeadlessTurnCancelsWithoutAsking) {
  const auto id = new_session(config::ZelvoMode::Auto);
  auto cli = cli_on(id);
  // Both terminal flags are still true here, so it is the interactive flag alone that rules out
  // the dialogue.
  auto turn = context(false, "1\n");
  pt::ElicitationData request{"e-1", "Which color?", kColorEnum};
  // Has to exist before the step runs, or the warning would be missed.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_cli::session"));

  auto step = run_on_io(zelvo_common::session_context_scope(id, answer_elicitation(cli, request, turn)));
  // Here the step returns an error, whereas an interactive turn without a terminal prints the
  // cause and ends quietly. The token is cancelled and the stream drained in both cases.
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, "Elicitation requested but no interactive terminal is available to collect user input");
  EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Elicitation requested in non-interactive mode, cancelling"});
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(prompt_out.str(), "");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(cli.messages.empty());
  EXPECT_EQ(progress_clears, 0);
}

}  // namespace
}  // namespace zelvo_cli
