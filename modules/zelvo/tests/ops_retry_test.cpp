// The "retry" operation: the goal reminder and its clearing, the grind answer, the /goal and
// /grind commands, and recipe retries with real shell commands (checks, on-failure commands,
// resets of the conversation, time-outs that kill the command's processes).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "testing/async_run.hpp"
#include "testing/core/agent_error_printer.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/state_machine/ops_retry.hpp"

namespace zelvo::agents {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using zelvo_testing::LogCapture;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;

// The fixed opening of the goal reminder. Tests that only need to tell a reminder from a grind
// order compare this prefix and leave the goal text out.
constexpr std::string_view kReminderStart = "Before finishing, check whether the following goal has been fully met:";

spdlog::logger& retry_logger() { return *zelvo_common::log_target("zelvo::agents::retry"); }

// Both members are written even when a goal is absent, which is then stored as null. The entry
// name "goal" and version "v0" must match what the operation reads, or the session would look as
// if it had no goals.
Session with_goals(std::optional<std::string> goal, std::optional<std::string> grind) {
  Session s;
  s.id = "s";
  s.extension_data.set("goal", "v0", Json{{"goal", goal ? Json(*goal) : Json(nullptr)},
                                          {"grind", grind ? Json(*grind) : Json(nullptr)}});
  return s;
}

Session with_retry(recipe::RetryConfig retry) {
  Session s;
  s.id = "s";
  s.recipe.emplace();
  s.recipe->retry = std::move(retry);
  return s;
}

// With the default of 0 retries the first failed check already ends the task. Tests that expect a
// reset of the conversation or a run of the on-failure command have to pass a higher number.
recipe::RetryConfig checks(std::vector<std::string> commands, std::uint32_t max_retries = 0) {
  recipe::RetryConfig retry;
  retry.max_retries = max_retries;
  for (auto& c : commands) retry.checks.push_back(recipe::SuccessCheck{std::move(c)});
  return retry;
}

// The id matters: a slash command whose message has none is refused, and the retry tests use
// "m-kickoff" to recognise the kickoff after a reset.
Message kickoff(std::string text = "fix the build", std::string id = "m-kickoff") {
  auto m = user_text(std::move(text));
  m.id = std::move(id);
  return m;
}

std::string text_of(const Message& m) { return pt::concat_text(m); }

// A StepEffect is a variant, and the MessageWrite inside it is another one, so the helpers below
// unpack two layers and return null when either holds something else. The pointers lead into the
// effect itself and are valid only as long as the step that owns it.
const session::MessageWrite* message_write(const StepEffect& e) { return std::get_if<session::MessageWrite>(&e); }

const Message* appended(const StepEffect& e) {
  const auto* w = message_write(e);
  const auto* a = w ? std::get_if<session::AppendMessage>(w) : nullptr;
  return a ? &a->message : nullptr;
}

const session::ExtensionStateWrite* state_written(const StepEffect& e) {
  return std::get_if<session::ExtensionStateWrite>(&e);
}

const session::ReplaceConversation* replaced(const StepEffect& e) {
  const auto* w = message_write(e);
  return w ? std::get_if<session::ReplaceConversation>(w) : nullptr;
}

const session::SetVisibility* visibility(const StepEffect& e) {
  const auto* w = message_write(e);
  return w ? std::get_if<session::SetVisibility>(w) : nullptr;
}

// The single error item of a user-only assistant message, or null.
const pt::ErrorContent* user_only_error(const Message& m) {
  // The size is tested last in the condition but before content[0] is read, so an empty message
  // gives null and no access out of range.
  if (m.role != pt::Role::Assistant || !m.metadata.user_visible || m.metadata.agent_visible || m.content.size() != 1)
    return nullptr;
  return std::get_if<pt::ErrorContent>(&m.content[0]);
}

// The text of a user-only inline notification without data, or none.
std::optional<std::string> inline_notice(const Message& m) {
  if (m.role != pt::Role::Assistant || !m.metadata.user_visible || m.metadata.agent_visible || m.content.size() != 1)
    return std::nullopt;
  const auto* n = std::get_if<pt::SystemNotificationContent>(&m.content[0]);
  if (!n || n->notification_type != pt::SystemNotificationType::InlineMessage || n->data) return std::nullopt;
  return n->msg;
}

// The opposite of a notice: the model reads it as a user message, while the user does not see it.
// Reminders, grind orders and the start message of a goal have this form.
bool hidden_instruction(const Message& m) {
  return m.role == pt::Role::User && !m.metadata.user_visible && m.metadata.agent_visible;
}

// Strips the outer layer of the result. An error also comes back as none, which looks like
// "nothing to do", but the expectation has by then marked the test as failed, so the two cannot be
// mixed up in the outcome.
std::optional<Step> ran_step(RetryOperation& op, const Session& s, const Conversation& c, TurnEvents& turn) {
  auto result = run_async(op.step(s, c, turn.ctx));
  EXPECT_THAT(result, HasValue());
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The one message a step appends, checked to be its only effect and not to stop the turn.
std::optional<Message> only_append(const std::optional<Step>& step) {
  if (!step) {
    ADD_FAILURE() << "the step did nothing";
    return std::nullopt;
  }
  EXPECT_FALSE(step->stop);
  // The size is compared first, so effects[0] is read only when there is exactly one effect. The
  // message is returned as a copy and outlives the step.
  if (step->effects.size() != 1 || !appended(step->effects[0])) {
    ADD_FAILURE() << "expected one appended message, got " << step->effects.size() << " effects";
    return std::nullopt;
  }
  return *appended(step->effects[0]);
}

pid_t read_pid(const std::filesystem::path& file) {
  const auto text = zelvo_testing::read_file(file);
  // An empty text becomes -1, which the callers' ASSERT_GT(..., 0) turns into a plain test
  // failure; std::stol would throw on it.
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// --- the final reply --------------------------------------------------------------------------

TEST(RetryTurnEndingReply, OnlyAPlainAssistantReplyEndsTheTurn) {
  // An elicitation is a question to the user, so the turn is waiting and not finished, even though
  // an assistant message is last.
  auto confirm = pt::new_assistant_message();
  confirm.content.emplace_back(pt::ActionRequired{pt::ElicitationData{"e1", "which one?", Json::object()}});
  auto failed = assistant_text("partial");
  failed.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, "boom"});
  auto no_credits = pt::new_assistant_message();
  no_credits.content.emplace_back(
      pt::SystemNotificationContent{pt::SystemNotificationType::CreditsExhausted, "out of credits", std::nullopt});
  // Has the same item type as the credits message above and differs only in its notification type.
  // The pair shows that the type decides: an inline notice may end a turn, exhausted credits may
  // not.
  auto inline_only = pt::new_assistant_message();
  inline_only.content.emplace_back(
      pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, "fyi", std::nullopt});
  auto thinking = assistant_text("done");
  // Thinking goes in front of the text, so the test would notice a rule that looks at the first
  // item only.
  thinking.content.insert(thinking.content.begin(), pt::ThinkingContent{"hmm", "sig"});

  // The last message decides. It must come from the assistant and hold no tool request, no pending
  // action, no error and no credits notification. One such item is enough to rule the reply out,
  // as the error behind the text "partial" shows.
  const std::vector<std::tuple<const char*, Conversation, bool>> cases = {
      {"empty tail", {}, false},
      {"a user message last", {kickoff()}, false},
      {"a plain reply", {kickoff(), assistant_text("done")}, true},
      {"a reply with thinking", {kickoff(), thinking}, true},
      {"an inline notice", {kickoff(), inline_only}, true},
      {"a tool request", {kickoff(), with_tool_request(assistant_text("let me look"), "c1")}, false},
      {"an action waiting for the user", {kickoff(), confirm}, false},
      {"an error item", {kickoff(), failed}, false},
      {"out of credits", {kickoff(), no_credits}, false},
  };
  for (const auto& [what, tail, ending] : cases) EXPECT_EQ(is_turn_ending_reply(tail), ending) << what;
}

TEST(RetryStep, NothingToDoWithoutGoalsOrRetrySettings) {
  // The first duration is the default time-out of a check, the second that of the on-failure
  // command. Both apply only where the recipe gives no value of its own.
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  const Conversation finished = {kickoff(), assistant_text("done")};
  Session plain;
  EXPECT_FALSE(ran_step(op, plain, finished, turn));
  Session recipe_without_retry;
  recipe_without_retry.recipe.emplace();
  EXPECT_FALSE(ran_step(op, recipe_without_retry, finished, turn));
  // Here the state entry exists with two nulls, as it does after the goals were cleared, and has
  // to behave like no entry at all.
  Session cleared = with_goals(std::nullopt, std::nullopt);
  EXPECT_FALSE(ran_step(op, cleared, finished, turn));
  EXPECT_TRUE(turn.messages().empty());
}

TEST(RetryStep, RepliesThatDoNotEndTheTurnAreLeftAloneWhateverTheGoals) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  auto failed = pt::new_assistant_message();
  failed.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, "boom"});
  auto confirm = pt::new_assistant_message();
  confirm.content.emplace_back(pt::ActionRequired{pt::ElicitationData{"e1", "which one?", Json::object()}});
  const std::vector<std::pair<const char*, Conversation>> cases = {
      {"only the kickoff", {kickoff()}},
      {"a tool request", {kickoff(), with_tool_request(assistant_text(""), "c1")}},
      {"an action waiting for the user", {kickoff(), confirm}},
      {"an error item", {kickoff(), failed}},
  };
  // Both goals are set, so the operation would act on any reply that ends the turn. That nothing
  // happens is therefore due to the reply and not to missing goals.
  const Session both = with_goals("ship it", "keep polishing");
  for (const auto& [what, conversation] : cases) EXPECT_FALSE(ran_step(op, both, conversation, turn)) << what;
  EXPECT_TRUE(turn.messages().empty());
  // A conversation without a user message is an error and not a quiet "nothing to do".
  EXPECT_THAT(run_async(op.step(both, {assistant_text("orphan")}, turn.ctx)),
              ErrorIs("state machine conversation has no kickoff message"));
}

// --- goal and grind ---------------------------------------------------------------------------

TEST(RetryGoal, TheFirstFinishIsRemindedOnceThenTheGoalIsClearedAndTheTurnEnds) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  const Session session = with_goals("all tests pass", std::nullopt);

  // The operation keeps no memory of its own between calls here: the test has to add the reminder
  // to the conversation by hand, as the appended message would be stored, for the next step to
  // know about it.
  Conversation conversation = {kickoff(), assistant_text("done")};
  auto reminder = only_append(ran_step(op, session, conversation, turn));
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(hidden_instruction(*reminder));
  EXPECT_EQ(text_of(*reminder),
            "Before finishing, check whether the following goal has been fully met:\n\n**Goal:** all tests pass\n\n"
            "If not, continue working toward it.");
  // The mark lives in the metadata of the reminder. The next step finds it in the conversation and
  // so knows that this turn was already reminded; without it the reminder would be repeated on
  // every finish.
  EXPECT_EQ(operation_state(*reminder, "retry", "nudged"), std::optional<Json>(true));
  const auto shown = turn.messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(inline_notice(shown[0]), std::optional<std::string>("Goal: all tests pass"));

  // The hidden reminder does not take the kickoff's place, so the second finish sees the mark.
  conversation.push_back(*reminder);
  // The second finish is accepted whatever it says. The operation does not judge whether the goal
  // was met; it only sees that a reminder came before.
  conversation.push_back(assistant_text("checked, really done"));
  auto second = ran_step(op, session, conversation, turn);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->stop);
  ASSERT_EQ(second->effects.size(), 1u);
  const auto* write = state_written(second->effects[0]);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->name, "goal");
  EXPECT_EQ(write->version, "v0");
  // Clearing writes the whole state, both members as null, and not a removal of the entry.
  EXPECT_EQ(write->value.dump(), R"({"goal":null,"grind":null})");
  // messages() hands out only what came since the last call, so the notice read above is not seen
  // again and the clearing itself adds none.
  EXPECT_TRUE(turn.messages().empty());

  // With the goal gone the same reply meets the recipe's checks, or ends the turn.
  Session cleared = session;
  // Applies the write by hand, as the session would hold it at the next step. The conversation
  // still contains the marked reminder, but without a goal the mark has no effect.
  cleared.extension_data.set("goal", "v0", write->value);
  EXPECT_FALSE(ran_step(op, cleared, conversation, turn));
  cleared.recipe.emplace();
  // The failing check proves that the recipe's retry logic is reached once the goal is gone. With
  // 0 retries its answer is a single error message, easy to tell from a reminder.
  cleared.recipe->retry = checks({"exit 1"});
  auto exhausted = only_append(ran_step(op, cleared, conversation, turn));
  ASSERT_TRUE(exhausted);
  ASSERT_NE(user_only_error(*exhausted), nullptr);
  EXPECT_EQ(user_only_error(*exhausted)->message,
            "Maximum retry attempts (0) exceeded. Unable to complete the task successfully.");
}

TEST(RetryGoal, AReminderFromAnEarlierTurnDoesNotCount) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  auto old_reminder = pt::with_text(pt::new_user_message(), "earlier reminder");
  old_reminder.metadata.user_visible = false;
  // The mark is genuine but lies before the second kickoff "m-2". Only messages from the last
  // kickoff on are searched, so the new turn gets its own reminder.
  set_operation_state(old_reminder.metadata, "retry", "nudged", true);
  const Conversation conversation = {kickoff("first task", "m-1"), assistant_text("done"), old_reminder,
                                     assistant_text("done again"), kickoff("second task", "m-2"),
                                     assistant_text("finished")};
  auto reminder = only_append(ran_step(op, with_goals("ship", std::nullopt), conversation, turn));
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(text_of(*reminder).starts_with(kReminderStart));
}

TEST(RetryGrind, EveryFinishIsAnsweredWithoutAMark) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  const Session session = with_goals(std::nullopt, "migrate every module");
  Conversation conversation = {kickoff(), assistant_text("done")};
  // Three rounds, each with the order and a new reply added, show that earlier orders do not
  // silence later ones. This is the difference from the goal, which reminds once per turn.
  for (int finish = 0; finish < 3; ++finish) {
    auto order = only_append(ran_step(op, session, conversation, turn));
    ASSERT_TRUE(order) << finish;
    EXPECT_TRUE(hidden_instruction(*order));
    EXPECT_EQ(text_of(*order),
              "Keep working. The grind goal is not yet complete:\n\n**Goal:** migrate every module\n\n"
              "Continue until it is fully done.");
    // No operation state at all is set on the order. With nothing to look for, the next finish is
    // answered in the same way.
    EXPECT_FALSE(order->metadata.operations);
    const auto shown = turn.messages();
    // Each round sees exactly one notice, because reading the messages in the round before took
    // those away.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(inline_notice(shown[0]), std::optional<std::string>("Grind: migrate every module"));
    conversation.push_back(*order);
    conversation.push_back(assistant_text("done " + std::to_string(finish)));
  }
}

TEST(RetryGrind, WithBothGoalsTheReminderComesFirstThenGrindAndTheGoalStays) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  const Session session = with_goals("ship", "polish");
  Conversation conversation = {kickoff(), assistant_text("done")};
  auto reminder = only_append(ran_step(op, session, conversation, turn));
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(text_of(*reminder).starts_with(kReminderStart));
  conversation.push_back(*reminder);
  // From the second finish on the mark of the reminder is found and grind takes over. only_append
  // accepts one appended message and nothing else, so a write that clears the goal would fail
  // here: with a grind goal set, the goal is kept.
  for (int finish = 0; finish < 2; ++finish) {
    conversation.push_back(assistant_text("done"));
    auto order = only_append(ran_step(op, session, conversation, turn));
    ASSERT_TRUE(order);
    EXPECT_TRUE(text_of(*order).starts_with("Keep working. The grind goal is not yet complete:"));
    conversation.push_back(*order);
  }
  const auto shown = turn.messages();
  // One notice for the reminder and one for each of the two grind rounds, collected since the
  // messages were not read in between.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(inline_notice(shown[0]), std::optional<std::string>("Goal: ship"));
  EXPECT_EQ(inline_notice(shown[2]), std::optional<std::string>("Grind: polish"));
}

TEST(RetryGoalState, ReadingToleratesNothingButTextsAndNulls) {
  // One member of a wrong type voids the whole state: with the number 5 as goal, the valid grind
  // "b" is lost too. Missing, null and empty all mean "not set", unknown members are ignored, and
  // anything but an object gives an empty state.
  const std::vector<std::tuple<const char*, std::optional<Json>, GoalState>> cases = {
      {"no entry", std::nullopt, {}},
      {"both", Json{{"goal", "a"}, {"grind", "b"}}, {"a", "b"}},
      {"goal only", Json{{"goal", "a"}, {"grind", nullptr}}, {"a", std::nullopt}},
      {"grind only, goal missing", Json{{"grind", "b"}}, {std::nullopt, "b"}},
      {"an unknown member", Json{{"goal", "a"}, {"note", 1}}, {"a", std::nullopt}},
      {"an empty text", Json{{"goal", ""}, {"grind", "b"}}, {std::nullopt, "b"}},
      {"a number", Json{{"goal", 5}, {"grind", "b"}}, {}},
      {"not an object", Json("a"), {}},
      {"an array", Json::array({"a", "b"}), {}},
  };
  for (const auto& [what, value, expected] : cases) {
    session::ExtensionData data;
    if (value) data.set("goal", "v0", *value);
    // An entry under another version is present in every case, even in "no entry", and must never
    // show up in the result.
    data.set("goal", "v1", Json{{"goal", "other version"}});
    EXPECT_EQ(read_goal_state(data), expected) << what;
  }
}

TEST(RetryGoalState, WritingGivesBothFieldsOrFailsOnTextThatIsNotUtf8) {
  // The unset grind goal is still written, as null, so a stored state has the same two members
  // whatever is set.
  auto written = goal_state_write(GoalState{"a", std::nullopt});
  ASSERT_THAT(written, HasValue());
  const auto* write = state_written(*written);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->name, "goal");
  EXPECT_EQ(write->version, "v0");
  EXPECT_EQ(write->value.dump(), R"({"goal":"a","grind":null})");

  // The bytes 0xff and 0xfe occur nowhere in UTF-8. The JSON library cannot write such a text, and
  // the failure comes back as an error value instead of an exception.
  auto broken = goal_state_write(GoalState{std::nullopt, std::string("\xff\xfe")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to serialize goal state: ")) << broken.error().message;
}

// --- the commands -----------------------------------------------------------------------------

struct CommandCase {
  // One command with the state before it and all that it should cause. The arguments decide
  // between three uses: none shows the goal, a clearing word removes it, and any other text sets
  // it.
  const char* what;
  std::string name;
  std::string arguments;
  // The goals stored before the command runs. A command changes only its own goal; the other must
  // appear unchanged in the written state.
  std::optional<std::string> goal;
  std::optional<std::string> grind;
  std::string reply;
  std::optional<std::string> written;  // the stored state, when written
  std::optional<std::string> start;    // the hidden start message, when set
};

TEST(RetryCommands, ShowSetAndClear) {
  // "off", "none" and "clear" remove a goal, and only in lower case: "Clear" is taken as the text
  // of a new goal. Clearing works without a goal too and still writes the state. Setting replaces
  // an earlier goal without asking.
  const std::vector<CommandCase> cases = {
      {"show, no goal", "goal", "", std::nullopt, "g", "No goal set. Use `/goal <description>` to set one.",
       std::nullopt, std::nullopt},
      {"show the goal", "goal", "", "ship it", std::nullopt, "Current goal: ship it", std::nullopt, std::nullopt},
      {"show, no grind goal", "grind", "", "ship it", std::nullopt,
       "No grind goal set. Use `/grind <description>` to set one.", std::nullopt, std::nullopt},
      {"show the grind goal", "grind", "", std::nullopt, "polish", "Current grind goal: polish", std::nullopt,
       std::nullopt},
      {"goal off", "goal", "off", "ship it", "polish", "Goal cleared. The agent will finish normally.",
       R"({"goal":null,"grind":"polish"})", std::nullopt},
      {"goal none", "goal", "none", "ship it", std::nullopt, "Goal cleared. The agent will finish normally.",
       R"({"goal":null,"grind":null})", std::nullopt},
      {"goal clear without a goal", "goal", "clear", std::nullopt, std::nullopt,
       "Goal cleared. The agent will finish normally.", R"({"goal":null,"grind":null})", std::nullopt},
      {"grind clear", "grind", "clear", "ship it", "polish", "Grind cleared. The agent will finish normally.",
       R"({"goal":"ship it","grind":null})", std::nullopt},
      {"Clear is a goal", "goal", "Clear", std::nullopt, "polish",
       "Goal set. The agent will verify this goal is met before finishing:\n\n> Clear",
       R"({"goal":"Clear","grind":"polish"})", "Start working toward this goal now:\n\n**Goal:** Clear"},
      {"set a goal over another", "goal", "release 2.0", "ship it", std::nullopt,
       "Goal set. The agent will verify this goal is met before finishing:\n\n> release 2.0",
       R"({"goal":"release 2.0","grind":null})", "Start working toward this goal now:\n\n**Goal:** release 2.0"},
      {"set a grind goal", "grind", "all modules migrated", "ship it", std::nullopt,
       "Grind goal set. The agent will keep working until max_turns is reached:\n\n> all modules migrated",
       R"({"goal":"ship it","grind":"all modules migrated"})",
       "Start working toward this goal now:\n\n**Goal:** all modules migrated"},
  };
  RetryOperation op(300s, 600s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnEvents turn;
    const auto command_text = "/" + c.name + (c.arguments.empty() ? "" : " " + c.arguments);
    // An earlier turn stands in front, so the test can tell that the command's own message "m-cmd"
    // is hidden from the model and not the first user message "m-0".
    const Conversation conversation = {kickoff("earlier", "m-0"), assistant_text("ok"), kickoff(command_text, "m-cmd")};
    auto result = run_async(op.handle_slash_command(SlashCommand{c.name, c.arguments}, with_goals(c.goal, c.grind),
                                                    conversation, turn.ctx));
    ASSERT_THAT(result, HasValue());
    ASSERT_TRUE(*result);
    const Step& step = **result;
    // Showing and clearing end the turn, as nothing is left for the model to do. Setting a goal
    // lets it go on, driven by the hidden start message.
    EXPECT_EQ(step.stop, !c.start.has_value());

    // Two effects are common to all uses: hiding the command and adding the reply. Clearing adds
    // the state write, which makes 3, and setting adds the start message as well, which makes 4.
    std::size_t expected_effects = 2 + (c.written ? 1 : 0) + (c.start ? 1 : 0);
    ASSERT_EQ(step.effects.size(), expected_effects);
    // The order is fixed: visibility first, then the reply, then the state, then the start
    // message. The indexes below rely on it.
    const auto* hide = visibility(step.effects[0]);
    ASSERT_NE(hide, nullptr);
    EXPECT_EQ(hide->message_id, "m-cmd");
    // The command stays visible to the user but is taken from the model, which would otherwise
    // read "/goal ..." as a request. The reply is kept from the model in the same way.
    EXPECT_TRUE(hide->user_visible);
    EXPECT_FALSE(hide->agent_visible);
    const auto* reply = appended(step.effects[1]);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->role, pt::Role::Assistant);
    EXPECT_TRUE(reply->metadata.user_visible);
    EXPECT_FALSE(reply->metadata.agent_visible);
    EXPECT_EQ(text_of(*reply), c.reply);
    if (c.written) {
      const auto* write = state_written(step.effects[2]);
      ASSERT_NE(write, nullptr);
      EXPECT_EQ(write->name, "goal");
      EXPECT_EQ(write->version, "v0");
      EXPECT_EQ(write->value.dump(), *c.written);
    }
    if (c.start) {
      // The start message comes last, after the state write, and so is the newest message when the
      // model takes over.
      const auto* start = appended(step.effects.back());
      ASSERT_NE(start, nullptr);
      EXPECT_TRUE(hidden_instruction(*start));
      EXPECT_EQ(text_of(*start), *c.start);
    }

    const auto shown = turn.messages();
    // The command is sent again under its own id with its new visibility, followed by the reply.
    // The hidden start message is stored but not shown.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, std::optional<std::string>("m-cmd"));
    EXPECT_EQ(text_of(shown[0]), command_text);
    EXPECT_TRUE(shown[0].metadata.user_visible);
    EXPECT_FALSE(shown[0].metadata.agent_visible);
    EXPECT_EQ(text_of(shown[1]), c.reply);
  }
}

TEST(RetryCommands, OtherCommandsPassAndBrokenConversationsFail) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  const Session session = with_goals("ship", std::nullopt);
  // Names match exactly, so "Goal" and "goals" are not this operation's commands. It answers with
  // none, which is not an error and leaves the command to others.
  for (const char* name : {"compact", "Goal", "goals", ""}) {
    auto result = run_async(op.handle_slash_command(SlashCommand{name, "x"}, session, {kickoff("/x", "m")}, turn.ctx));
    ASSERT_THAT(result, HasValue()) << name;
    EXPECT_FALSE(*result) << name;
  }
  // The id is needed to hide the command message, so a message without one fails the whole command
  // instead of being left visible to the model.
  auto without_id = user_text("/goal ship");
  EXPECT_THAT(run_async(op.handle_slash_command(SlashCommand{"goal", "ship"}, session, {without_id}, turn.ctx)),
              ErrorIs("Persisted slash command message has no id"));
  EXPECT_THAT(run_async(op.handle_slash_command(SlashCommand{"grind", ""}, session, {assistant_text("x")}, turn.ctx)),
              ErrorIs("state machine conversation has no kickoff message"));
  // The state is built before anything is sent, so a text that cannot be stored fails without the
  // user having seen a "Goal set" reply.
  auto broken = run_async(op.handle_slash_command(SlashCommand{"goal", "\xff"}, session, {kickoff("/goal", "m")},
                                                  turn.ctx));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to serialize goal state: "));
  // Nothing of the failures was shown.
  EXPECT_TRUE(turn.messages().empty());
}

// --- recipe retry -----------------------------------------------------------------------------

TEST(RetryRecipe, PassingChecksEndTheTurnNormally) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  LogCapture log(retry_logger());
  const Conversation conversation = {kickoff(), assistant_text("done")};
  // The second check passes only if the command's environment has AGENT set to "zelvo", which the
  // operation adds for the commands it runs.
  EXPECT_FALSE(ran_step(op, with_retry(checks({"true", "test \"$AGENT\" = zelvo"})), conversation, turn));
  EXPECT_EQ(log.at("info"), (std::vector<std::string>{
                                "Success check passed: command 'true' completed successfully",
                                "Success check passed: command 'test \"$AGENT\" = zelvo' completed successfully"}));
  // An empty list of checks counts as passed, so the reply ends the turn.
  EXPECT_FALSE(ran_step(op, with_retry(checks({})), conversation, turn));
  // A time-out beyond the clock's range runs the check without a deadline.
  auto unbounded = checks({"true"});
  unbounded.timeout_seconds = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(ran_step(op, with_retry(unbounded), conversation, turn));
  EXPECT_TRUE(turn.messages().empty());
}

TEST(RetryRecipe, WithNoRetriesLeftTheFirstFailedCheckEndsTheTask) {
  TempDir dir;
  const auto marker = dir.path() / "second-check-ran";
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  LogCapture log(retry_logger());
  // The checks run in order and stop at the first failure. The second would leave the marker file
  // behind, and its absence at the end proves that it never started.
  auto retry = checks({"exit 3", "touch '" + marker.string() + "'"});
  // The limit is tested before the on-failure command is run: with no retry left there is nothing
  // to prepare for, and this file must not appear either.
  retry.on_failure = "touch '" + (dir.path() / "on-failure-ran").string() + "'";
  const Conversation conversation = {kickoff(), assistant_text("done")};
  auto message = only_append(ran_step(op, with_retry(retry), conversation, turn));
  ASSERT_TRUE(message);
  ASSERT_NE(user_only_error(*message), nullptr);
  EXPECT_EQ(user_only_error(*message)->kind, pt::MessageErrorKind::Other);
  EXPECT_EQ(user_only_error(*message)->message,
            "Maximum retry attempts (0) exceeded. Unable to complete the task successfully.");
  const auto shown = turn.messages();
  ASSERT_EQ(shown.size(), 1u);
  // What is shown is the very message that is stored, so the user sees the same text live and when
  // the session is loaded again.
  EXPECT_EQ(shown[0], *message);
  EXPECT_EQ(log.at("warning"),
            (std::vector<std::string>{"Success check failed: command 'exit 3' exited with status exit code: 3, stderr: "}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "on-failure-ran"));
}

TEST(RetryRecipe, TwoRetriesResetTheConversationToTheKickoffThenGiveUp) {
  TempDir dir;
  const auto runs = dir.path() / "on-failure-runs";
  RetryOperation op(300s, 600s);
  LogCapture log(retry_logger());
  // The check fails every time. With 2 retries the failures go: count 0 to 1 with a reset, 1 to 2
  // with a reset, then 2 has reached the limit and the task ends.
  auto retry = checks({"echo not yet >&2; exit 1"}, 2);
  retry.on_failure = "echo cleanup >> '" + runs.string() + "'";
  const Session session = with_retry(retry);

  const auto earlier_question = kickoff("earlier question", "m-0");
  const auto earlier_answer = assistant_text("earlier answer");
  // The current turn starts at the third message. The earlier question and answer must survive a
  // reset, while the tool request and the reply after the kickoff are dropped.
  Conversation conversation = {earlier_question, earlier_answer, kickoff(),
                               with_tool_request(assistant_text("looking"), "c1"), assistant_text("done")};
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    TurnEvents turn;
    auto step = ran_step(op, session, conversation, turn);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->stop);
    ASSERT_EQ(step->effects.size(), 1u);
    const auto* reset = replaced(step->effects[0]);
    ASSERT_NE(reset, nullptr);
    // Five messages shrink to three in the first round, and four to three in the second, where
    // only one new reply follows the kickoff.
    ASSERT_EQ(reset->messages.size(), 3u);
    EXPECT_EQ(reset->messages[0], earlier_question);
    EXPECT_EQ(reset->messages[1], earlier_answer);
    EXPECT_EQ(reset->messages[2].id, std::optional<std::string>("m-kickoff"));
    // The count is stored on the kickoff because this is the one message of the turn that survives
    // the reset. Kept on a dropped message it would start from zero each time and the retries
    // would never end.
    EXPECT_EQ(operation_state(reset->messages[2], "retry", "attempts"), std::optional<Json>(attempt));
    EXPECT_TRUE(turn.messages().empty());
    // Carries the reset conversation, with the count on its kickoff, into the next round. The
    // session object itself stays unchanged.
    conversation = reset->messages;
    conversation.push_back(assistant_text("try " + std::to_string(attempt)));
  }
  TurnEvents turn;
  auto message = only_append(ran_step(op, session, conversation, turn));
  ASSERT_TRUE(message);
  ASSERT_NE(user_only_error(*message), nullptr);
  EXPECT_EQ(user_only_error(*message)->message,
            "Maximum retry attempts (2) exceeded. Unable to complete the task successfully.");
  // Two lines for three failed checks: the command runs before each reset, but not when the
  // retries are used up.
  EXPECT_EQ(zelvo_testing::read_file(runs), "cleanup\ncleanup\n");

  const auto on_failure = "echo cleanup >> '" + runs.string() + "'";
  const auto info = log.at("info");
  EXPECT_EQ(std::count(info.begin(), info.end(), "Executing on_failure command with timeout 600s: " + on_failure), 2);
  EXPECT_EQ(std::count(info.begin(), info.end(), "On_failure command completed successfully: " + on_failure), 2);
  const auto warnings = log.at("warning");
  // All three failures are logged. echo ends its output with a line break, which the log text no
  // longer has, so standard error is trimmed for the message.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Success check failed: command 'echo not yet >&2; exit 1' exited with status exit code: 1, "
                       "stderr: not yet"),
            3);
}

TEST(RetryRecipe, TheCountOnTheKickoffMessage) {
  RetryOperation op(300s, 600s);
  // Stored count, max_retries, and the count after a reset (none: the maximum message).
  const std::vector<std::tuple<const char*, std::optional<Json>, std::uint32_t, std::optional<std::uint64_t>>> cases = {
      {"missing", std::nullopt, 1, 1},
      {"a text", Json("3"), 1, 1},
      {"negative", Json(-4), 1, 1},
      {"a fraction", Json(1.5), 1, 1},
      {"signed but positive", Json(std::int64_t{2}), 3, 3},
      {"at the maximum", Json(std::uint64_t{3}), 3, std::nullopt},
      {"past the maximum", Json(std::uint64_t{7}), 3, std::nullopt},
  };
  for (const auto& [what, stored, max_retries, after] : cases) {
    SCOPED_TRACE(what);
    TurnEvents turn;
    auto first = kickoff();
    // Set only when a value is given, so that "missing" tests a kickoff without any state and not
    // one with a null.
    if (stored) set_operation_state(first.metadata, "retry", "attempts", *stored);
    auto step = ran_step(op, with_retry(checks({"false"}, max_retries)), {first, assistant_text("done")}, turn);
    ASSERT_TRUE(step);
    ASSERT_EQ(step->effects.size(), 1u);
    if (after) {
      const auto* reset = replaced(step->effects[0]);
      ASSERT_NE(reset, nullptr);
      ASSERT_EQ(reset->messages.size(), 1u);
      EXPECT_EQ(operation_state(reset->messages[0], "retry", "attempts"), std::optional<Json>(*after));
    } else {
      const auto* message = appended(step->effects[0]);
      ASSERT_NE(message, nullptr);
      ASSERT_NE(user_only_error(*message), nullptr);
      EXPECT_EQ(user_only_error(*message)->message,
                "Maximum retry attempts (" + std::to_string(max_retries) +
                    ") exceeded. Unable to complete the task successfully.");
    }
  }
}

TEST(RetryRecipe, AFailingOnFailureCommandEndsTheTaskWithItsError) {
  RetryOperation op(300s, 600s);
  auto retry = checks({"false"}, 3);
  // Three retries are left, so the run gets as far as this command. Its own failure ends the task
  // at once: the conversation is not reset and the remaining retries are not used.
  retry.on_failure = "printf 'disk full' >&2; exit 4";
  // The recipe's value takes the place of the operation's 600s, as the "timeout 30s" in the log
  // line below shows.
  retry.on_failure_timeout_seconds = 30;
  TurnEvents turn;
  LogCapture log(retry_logger());
  auto message = only_append(ran_step(op, with_retry(retry), {kickoff(), assistant_text("done")}, turn));
  ASSERT_TRUE(message);
  const std::string failure =
      "On_failure command failed: command 'printf 'disk full' >&2; exit 4' exited with status exit code: 4, stderr: "
      "disk full";
  ASSERT_NE(user_only_error(*message), nullptr);
  EXPECT_EQ(user_only_error(*message)->message, "Retry logic encountered an error: " + failure);
  const auto shown = turn.messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], *message);
  const auto warnings = log.at("warning");
  // The first warning is the failed check "false", the second the failed command. The user's
  // message repeats the second behind a fixed prefix.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], failure);
  // The start is logged but no success line follows, since that one is written only for an exit
  // code of 0.
  EXPECT_EQ(log.at("info"), (std::vector<std::string>{"Executing on_failure command with timeout 30s: "
                                                      "printf 'disk full' >&2; exit 4"}));
}

TEST(RetryRecipe, AnOnFailureCommandThatOutlivesItsTimeOutIsKilled) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  RetryOperation op(300s, 600s);
  auto retry = checks({"false"}, 3);
  // The shell starts sleep in the background, stores the pid of sleep ($!) and waits. The sleeping
  // process is thus a child of the shell, and ending the shell alone would leave it running.
  retry.on_failure = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
  retry.on_failure_timeout_seconds = 1;
  TurnEvents turn;
  LogCapture log(retry_logger());
  auto message = only_append(ran_step(op, with_retry(retry), {kickoff(), assistant_text("done")}, turn));
  ASSERT_TRUE(message);
  ASSERT_NE(user_only_error(*message), nullptr);
  EXPECT_EQ(user_only_error(*message)->message,
            "Retry logic encountered an error: On_failure command timed out after 1s: " + *retry.on_failure);
  const auto warnings = log.at("warning");
  // In order: the failed check, the time-out reported by the shell helper, and the one reported
  // for the on-failure command.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1], "Shell command timed out after 1s: " + *retry.on_failure);
  EXPECT_EQ(warnings[2], "On_failure command timed out after 1s: " + *retry.on_failure);
  const pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  // A killed process does not vanish at the moment the signal is sent, so its death is awaited by
  // polling and not tested once.
  EXPECT_TRUE(zelvo_testing::eventually([&] { return zelvo_testing::process_dead(sleeper); }));
}

TEST(RetryRecipe, ACheckThatOutlivesTheDefaultTimeOutIsKilledAndEndsTheTask) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The operation's own default applies when the recipe gives no time-out.
  RetryOperation op(1s, 600s);
  const std::string command = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
  // Five retries and an on-failure command are given to show that neither is used. A check that
  // times out is an error of the retry logic, not a failed check, and ends the task straight away.
  auto retry = checks({command}, 5);
  retry.on_failure = "touch '" + (dir.path() / "on-failure-ran").string() + "'";
  TurnEvents turn;
  // The line that announces the command is written at debug level, so the capture has to be opened
  // that far.
  LogCapture log(retry_logger(), spdlog::level::debug);
  auto message = only_append(ran_step(op, with_retry(retry), {kickoff(), assistant_text("done")}, turn));
  ASSERT_TRUE(message);
  ASSERT_NE(user_only_error(*message), nullptr);
  EXPECT_EQ(user_only_error(*message)->message,
            "Retry logic encountered an error: Shell command timed out after 1s: " + command);
  ASSERT_EQ(turn.messages().size(), 1u);
  EXPECT_EQ(log.at("debug"), (std::vector<std::string>{"Executing shell command with timeout 1s: " + command}));
  EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"Shell command timed out after 1s: " + command}));
  const pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(zelvo_testing::eventually([&] { return zelvo_testing::process_dead(sleeper); }));
  // A missing file here confirms that the time-out skipped the on-failure step.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "on-failure-ran"));
}

TEST(RetryRecipe, OnlyTheLast8192BytesOfACheckStandardErrorAreLogged) {
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  LogCapture log(retry_logger());
  // Writes 1808 times "x" and then 8192 times "y", 10000 bytes in all. Exactly the "x" part
  // exceeds the limit, so a single "x" in the log would mean that the cut is wrong.
  const std::string command =
      "head -c 1808 /dev/zero | tr '\\0' x >&2; head -c 8192 /dev/zero | tr '\\0' y >&2; exit 2";
  auto message = only_append(ran_step(op, with_retry(checks({command})), {kickoff(), assistant_text("done")}, turn));
  ASSERT_TRUE(message);
  EXPECT_EQ(log.at("warning"),
            (std::vector<std::string>{"Success check failed: command '" + command +
                                      "' exited with status exit code: 2, stderr: " + std::string(8192, 'y')}));
}

// Cancels once `file` exists (the check is running), or after ten seconds.
boost::asio::awaitable<void> cancel_when_written(zelvo_common::CancellationToken token, std::filesystem::path file) {
  // The coroutine runs detached, so token and path are taken by value: its frame keeps them alive
  // independently of the caller.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // 1000 waits of 10 ms make the ten seconds. The bound keeps the test from hanging when the check
  // never starts; the later read of the pid then reports the failure.
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  token.cancel();
}

// Whether the step was dropped by the cancellation, as the machine drops it.
boost::asio::awaitable<bool> step_until_cancelled(RetryOperation& op, const Session& session,
                                                  const Conversation& conversation, const StepContext& ctx,
                                                  std::filesystem::path started) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Started before the step is awaited. Both run on the same executor, and while the step waits
  // for its shell command the watcher gets its turns to look for the file.
  boost::asio::co_spawn(executor, cancel_when_written(ctx.cancel, std::move(started)), boost::asio::detached);
  auto raced = co_await zelvo_common::run_unless_cancelled(ctx.cancel, op.step(session, conversation, ctx));
  // No value means that cancellation won the race. Had the step finished first, its result would
  // be present and this returns false.
  co_return !raced.has_value();
}

TEST(RetryRecipe, ACancelledTurnKillsTheRunningCheck) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  RetryOperation op(300s, 600s);
  TurnEvents turn;
  // The pid is written to a temporary file and then renamed, so the watcher cannot cancel on a
  // file that exists but is still empty. With exec, sleep replaces the shell and keeps its pid, so
  // the recorded pid is that of the running check.
  const Session session =
      with_retry(checks({"echo $$ > '" + pid_file.string() + "'.tmp; mv '" + pid_file.string() + "'.tmp '" +
                         pid_file.string() + "'; exec sleep 30"}));
  const Conversation conversation = {kickoff(), assistant_text("done")};
  const bool dropped = run_async(step_until_cancelled(op, session, conversation, turn.ctx, pid_file));
  EXPECT_TRUE(dropped);
  const pid_t check = read_pid(pid_file);
  ASSERT_GT(check, 0);
  EXPECT_TRUE(zelvo_testing::eventually([&] { return zelvo_testing::process_dead(check); }));
}

// --- shell commands ---------------------------------------------------------------------------

TEST(RetryShellCommand, ExitCodesStandardErrorEnvironmentAndQuietStreams) {
  struct Case {
    const char* what;
    std::string command;
    std::int32_t exit_code;
    std::string standard_error;
  };
  // 300 marks of five bytes, written one at a time: all kept, in order.
  std::string marks;
  // 300 marks of 5 bytes are 1500 bytes, well below the 8192 that are kept, so nothing may be cut
  // and every small write must arrive.
  for (int i = 0; i < 300; ++i) marks += fmt::format("{:04}:", i);
  // Most commands report through standard error, the one stream that is kept. A death by signal
  // gives 128 plus the signal number, here 128 + 9 = 137, and a command the shell cannot find
  // gives its usual 127. The inherited variable and the added ones are both visible to the
  // command.
  const std::vector<Case> cases = {
      {"success", "true", 0, ""},
      {"an exit code", "echo failing >&2; exit 7", 7, "failing\n"},
      {"the added environment", "printf '%s %s' \"$ZELVO_TERMINAL\" \"$AGENT\" >&2", 0, "1 zelvo"},
      {"the agent's environment", "printf '%s' \"$ZELVO_RETRY_TEST_MARK\" >&2", 0, "kept"},
      // `[` is built in, so no redirection changes the shell's own descriptors while it looks.
      {"input and output on /dev/null", "[ /proc/$$/fd/0 -ef /dev/null ] && [ /proc/$$/fd/1 -ef /dev/null ]; echo $? >&2",
       0, "0\n"},
      // Neither blocked on a full pipe nor ended by a closed one.
      {"much output to nowhere", "head -c 1000000 /dev/zero; echo $? >&2", 0, "0\n"},
      {"end of input at once", "cat; echo $? >&2", 0, "0\n"},
      {"killed by a signal", "kill -9 $$", 137, ""},
      {"a command that is not there", "zelvo-no-such-command-here 2>/dev/null", 127, ""},
      {"the last 8192 bytes", "head -c 1808 /dev/zero | tr '\\0' x >&2; head -c 8192 /dev/zero | tr '\\0' y >&2", 0,
       std::string(8192, 'y')},
      {"many small writes", "i=0; while [ $i -lt 300 ]; do printf '%04d:' $i >&2; i=$((i+1)); done", 0, marks},
  };
  ::setenv("ZELVO_RETRY_TEST_MARK", "kept", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto output = run_async(run_shell_command(c.command));
    ASSERT_THAT(output, HasValue());
    EXPECT_EQ(output->exit_code, c.exit_code);
    // Stays empty even for the command that writes a million bytes, because standard output goes
    // to /dev/null.
    EXPECT_TRUE(output->standard_output.empty());
    EXPECT_EQ(output->standard_error, c.standard_error);
  }
  ::unsetenv("ZELVO_RETRY_TEST_MARK");
}

TEST(RetryShellCommand, ATimedOutCommandIsKilledWithItsGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The same pattern as above: the pid belongs to a child of the shell, so its death shows that
  // the whole process group was killed.
  const std::string command = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
  LogCapture log(retry_logger(), spdlog::level::debug);
  EXPECT_THAT(run_async(run_shell_command_with_timeout(command, 500ms)),
              ErrorIs("Shell command timed out after 500ms: " + command));
  EXPECT_EQ(log.at("debug"), (std::vector<std::string>{"Executing shell command with timeout 500ms: " + command}));
  EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"Shell command timed out after 500ms: " + command}));
  const pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(zelvo_testing::eventually([&] { return zelvo_testing::process_dead(sleeper); }));

  // The time-out is far away, so the exit code and the output come through unchanged: a failing
  // command is a normal result here, and only a time-out is an error.
  auto quick = run_async(run_shell_command_with_timeout("printf quick >&2; exit 5", 10s));
  ASSERT_THAT(quick, HasValue());
  EXPECT_EQ(quick->exit_code, 5);
  EXPECT_EQ(quick->standard_error, "quick");
  EXPECT_EQ(log.at("debug").back(), "Shell command completed with status: exit code: 5, stderr: quick");
}

TEST(RetryShellCommand, DurationsAndStatusTexts) {
  // Whole seconds lose their fraction, 1500 ms becomes "1.5s" with no trailing zeros, and values
  // below a second are given in milliseconds. Zero is a case of its own, written as "0ns".
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> durations = {
      {300s, "300s"}, {600s, "600s"}, {1s, "1s"},       {1500ms, "1.5s"},
      {1250ms, "1.25s"}, {300ms, "300ms"}, {0ms, "0ns"},
  };
  for (const auto& [duration, text] : durations) EXPECT_EQ(short_duration_text(duration), text);
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(-1), "exit code: -1");
  EXPECT_EQ(timeout_from_seconds(300), 300s);
  // The largest number of seconds times 1000 does not fit into the milliseconds type. The result
  // is held at its maximum, which stands for "no deadline", instead of wrapping round to a short
  // or negative time.
  EXPECT_EQ(timeout_from_seconds(std::numeric_limits<std::uint64_t>::max()), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace zelvo::agents
