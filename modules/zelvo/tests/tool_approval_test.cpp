/*
 * Follows tool requests through approval: a turn decides which ones may run, asks the user about
 * the risky ones and ends while it waits. The answer is submitted through the confirmation
 * service, stored in the conversation, and applied by the next turn, which marks the request and
 * runs or declines it. ToolTurn holds the session store, the permission store and the record of
 * tools run, so a test reads results from there after each turn. A request must be registered with
 * the coordinator before its answer is submitted. The later tests run a single approval pass over
 * a conversation in memory and compare the effects it returns, in order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/core/tool_turn_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo::config::ToolPermissionLevel;
using Perm = zelvo_provider_types::Permission;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// A std::string copy of the text, so it can be joined with a literal and compared with stored
// answers.
const std::string kDeclined(kDeclinedText);

// The user's stored answer, through the same entry point a front end uses.
struct Answering {
  // Kept next to services, which holds the same pointer, so a test can register requests and read
  // decisions on the table that submit uses.
  std::shared_ptr<CoordinatorTable> coordinator = std::make_shared<CoordinatorTable>();
  ToolConfirmationServices services;
  // No provider lookup is set, so answers take the path that stores them in the conversation.
  explicit Answering(const std::shared_ptr<zelvo::session::SessionStore>& store) {
    services.store = store;
    services.coordinator = coordinator;
    services.action_required = std::make_shared<ActionRequiredManager>();
  }
  // The session is fixed to "s". The request must already be registered under that session, or the
  // answer is refused as unknown or stale.
  AgentResult<void> submit(std::string id, Perm permission) {
    return run_async(submit_tool_confirmation(services, "s", std::move(id), permission));
  }
};

// A reply asking for three tools: one the user always allows, one that needs approval, one that
// did not parse.
void add_three_requests(ToolTurn& turn) {
  turn.add(user_text("tidy the repo"));
  turn.add(assistant_with({tool_request("r1", "dev__read"), tool_request("r2", "dev__write", {{"path", "a.txt"}}),
                           unparsed_request("r3")}));
}

TEST(ToolApprovalTurn, AsksForTheRiskyRequestRunsTheAllowedOneAndEndsWhileWaiting) {
  ToolTurn turn("approve");
  // The permission is set before the turn, since the turn reads it when it decides whether to ask.
  ASSERT_TRUE(turn.permissions->set_user_permission("dev__read", ToolPermissionLevel::AlwaysAllow));
  add_three_requests(turn);

  auto ran = turn.run_turn();
  ASSERT_THAT(ran, HasValue());

  // An allowed request gets no mark at all. A request that waits for the user is marked false at
  // once, so it cannot run before the answer comes.
  EXPECT_EQ(turn.executable_mark("r1"), "absent");
  EXPECT_EQ(turn.executable_mark("r2"), "false");
  const auto asked = turn.confirmations();
  // Asserted rather than expected, because the lines below index the first element.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].id, "r2");
  EXPECT_EQ(asked[0].tool_name, "dev__write");
  EXPECT_EQ(asked[0].arguments, (nlohmann::ordered_json{{"path", "a.txt"}}));
  EXPECT_FALSE(asked[0].prompt);
  const auto answers = turn.answers();
  // r2 has no answer yet because it waits for the user. r3 is answered with an error straight
  // away, without being asked about, so that the model can correct its arguments.
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0], "r1: ran dev__read");
  // The start, the parser's reason and the end are checked apart, which leaves the wording between
  // them free.
  EXPECT_TRUE(answers[1].starts_with("r3: The tool call could not be parsed: ")) << answers[1];
  EXPECT_NE(answers[1].find("bad json"), std::string::npos) << answers[1];
  EXPECT_TRUE(answers[1].ends_with(". Correct the arguments and try again.")) << answers[1];

  // The front end saw the confirmation request (user-visible, hidden from the model) and the answers.
  const auto sent = turn.sent_messages();
  // The emptiness check must come before content[0] is read, since a message may carry no content.
  const auto asking = std::ranges::find_if(sent, [](const auto& m) {
    return !m.content.empty() && std::holds_alternative<zelvo_provider_types::ActionRequired>(m.content[0]);
  });
  ASSERT_NE(asking, sent.end());
  EXPECT_TRUE(asking->metadata.user_visible);
  EXPECT_FALSE(asking->metadata.agent_visible);
  EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& m) {
    const auto* r = std::get_if<zelvo_provider_types::ToolResponse>(&m.content.front());
    return r != nullptr && r->id == "r3";
  }));

  // Without an answer, a second turn adds nothing.
  const auto before = turn.conversation().size();
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.conversation().size(), before);
  EXPECT_EQ(turn.execution->ran, std::vector<std::string>{"r1"});
}

TEST(ToolApprovalTurn, AnAnswerWakesTheWaiterAndTheNextTurnAppliesIt) {
  ToolTurn turn("approve");
  ASSERT_TRUE(turn.permissions->set_user_permission("dev__read", ToolPermissionLevel::AlwaysAllow));
  add_three_requests(turn);
  ASSERT_TRUE(turn.run_turn());
  Answering answering(turn.store);
  auto entry = answering.coordinator->for_session("s");
  // Without this registration the submission below would be refused, and the waiter would have
  // nothing to wake it.
  entry->register_request("r2");

  // An optional, so that a waiter that never finished (empty) is told apart from one that finished
  // with false.
  std::optional<bool> woken;
  AgentResult<void> submitted;
  boost::asio::io_context io;
  // The waiter is spawned first, so on this single-threaded context it is already waiting when the
  // answer is submitted. Both coroutines refer to locals of the test, which is fine because
  // io.run() returns before those locals go away.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        woken = co_await entry->wait_for_answers(zelvo_common::CancellationToken{});
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        submitted = co_await submit_tool_confirmation(answering.services, "s", "r2", Perm::AllowOnce);
      },
      boost::asio::detached);
  io.run();
  ASSERT_THAT(submitted, HasValue());
  EXPECT_EQ(woken, true);
  // The decision is held in the entry too, besides the hidden message in the conversation that the
  // next checks look at.
  EXPECT_EQ(entry->decision("r2"), ConfirmationAnswered{Perm::AllowOnce});

  // The answer is stored hidden, after the request, and is no kickoff of its own.
  const auto stored = turn.conversation().back();
  EXPECT_FALSE(stored.metadata.user_visible);
  EXPECT_FALSE(stored.metadata.agent_visible);
  ASSERT_EQ(stored.content.size(), 1U);
  const auto& data = std::get<zelvo_provider_types::ActionRequired>(stored.content[0]).data;
  EXPECT_EQ(std::get<zelvo_provider_types::ToolConfirmationResponseData>(data),
            (zelvo_provider_types::ToolConfirmationResponseData{"r2", Perm::AllowOnce}));

  // The turn finds the stored answer, turns the mark of r2 from false to true and runs the tool.
  // r1 ran in the first turn and appears once.
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r2"), "true");
  EXPECT_EQ(turn.execution->ran, (std::vector<std::string>{"r1", "r2"}));
  // allow_once remembers nothing.
  EXPECT_FALSE(turn.permissions->get_user_permission("dev__write"));
}

// One user answer and its results: the permission level left in the store (empty when nothing is
// remembered), the mark on the request, and the tool answer without its "r2: " prefix.
struct AnswerCase {
  Perm permission;
  std::optional<ToolPermissionLevel> remembered;
  std::string mark;
  std::string answer;
};

class ToolApprovalAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ToolApprovalAnswers, EachAnswerMarksTheRequestAndAlwaysAnswersAreRemembered) {
  const auto& c = GetParam();
  ToolTurn turn("approve");
  turn.add(user_text("write it"));
  turn.add(assistant_with({tool_request("r2", "dev__write")}));
  // The first turn only asks. The second turn, after the submission, is the one that applies the
  // answer.
  ASSERT_TRUE(turn.run_turn());
  Answering answering(turn.store);
  // Fetches the session's entry from the coordinator and registers the request, which submit
  // requires.
  answering.coordinator->for_session("s")->register_request("r2");
  ASSERT_TRUE(answering.submit("r2", c.permission));

  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r2"), c.mark);
  EXPECT_EQ(turn.answers(), std::vector<std::string>{"r2: " + c.answer});
  // The file itself holds the level: a store opened afresh reads it.
  auto reread = zelvo::config::open_tool_permission_store(turn.permissions->path().parent_path());
  // Checked first because the next line dereferences the opened store.
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->get_user_permission("dev__write"), c.remembered);
}

// The two "always" answers leave a level behind, and AlwaysDeny is stored as NeverAllow. Cancel
// and DenyOnce look the same from here: mark false, the declined text, nothing remembered.
INSTANTIATE_TEST_SUITE_P(
    Decisions, ToolApprovalAnswers,
    ::testing::Values(AnswerCase{Perm::AlwaysAllow, ToolPermissionLevel::AlwaysAllow, "true", "ran dev__write"},
                      AnswerCase{Perm::AllowOnce, std::nullopt, "true", "ran dev__write"},
                      AnswerCase{Perm::Cancel, std::nullopt, "false", kDeclined},
                      AnswerCase{Perm::DenyOnce, std::nullopt, "false", kDeclined},
                      AnswerCase{Perm::AlwaysDeny, ToolPermissionLevel::NeverAllow, "false", kDeclined}));

TEST(ToolApprovalTurn, AnAlwaysAllowedToolRunsWithoutAskingInTheNextTurn) {
  ToolTurn turn("approve");
  turn.add(user_text("write it"));
  turn.add(assistant_with({tool_request("r2", "dev__write")}));
  ASSERT_TRUE(turn.run_turn());
  Answering answering(turn.store);
  answering.coordinator->for_session("s")->register_request("r2");
  ASSERT_TRUE(answering.submit("r2", Perm::AlwaysAllow));
  ASSERT_TRUE(turn.run_turn());

  // A new request id for the same tool shows that the stored level lets it run, not the earlier
  // answer to r2.
  turn.add(user_text("again"));
  turn.add(assistant_with({tool_request("r5", "dev__write")}));
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r5"), "absent");
  // The single confirmation is the one for r2 from the first turn; r5 added none.
  EXPECT_EQ(turn.confirmations().size(), 1U);
  EXPECT_EQ(turn.execution->ran, (std::vector<std::string>{"r2", "r5"}));
}

TEST(ToolApprovalTurn, ANeverAllowedToolIsDeclinedWithoutAsking) {
  ToolTurn turn("smart_approve");
  // A stored refusal settles the request in the first turn: it is marked false and answered with
  // the declined text at once, with no need for a second turn.
  ASSERT_TRUE(turn.permissions->set_user_permission("dev__rm", ToolPermissionLevel::NeverAllow));
  turn.add(user_text("clean"));
  turn.add(assistant_with({tool_request("r1", "dev__rm")}));
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r1"), "false");
  EXPECT_TRUE(turn.confirmations().empty());
  EXPECT_EQ(turn.answers(), std::vector<std::string>{"r1: " + kDeclined});
}

TEST(ToolApprovalTurn, ChatModeMarksNothingAndAnswersWithThePlanText) {
  // Built without execution, as no tool may run in this mode; the answers come from text alone.
  ToolTurn turn("chat", /*with_execution=*/false);
  turn.add(user_text("plan it"));
  // The second argument lists the tools offered with this reply, so dev__write is offered and
  // dev__other is not.
  turn.add(assistant_with({tool_request("r1", "dev__write"), tool_request("r2", "dev__other")},
                          std::vector<std::string>{"dev__write"}));
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r1"), "absent");
  EXPECT_TRUE(turn.confirmations().empty());
  // The offered check comes before chat mode: a tool nobody offered is not available.
  EXPECT_EQ(turn.answers(), (std::vector<std::string>{"r1: " + std::string(kChatModeText),
                                                      "r2: Tool 'dev__other' is not available."}));
  // Both answers are tool responses, but they differ in kind: the plan text for r1 is no error and
  // has no metadata, while the one for r2 is an error tagged as an unclaimed tool.
  for (const auto& m : turn.conversation())
    for (const auto& item : m.content)
      if (const auto* r = std::get_if<zelvo_provider_types::ToolResponse>(&item)) {
        EXPECT_EQ(r->tool_result->is_error, r->id == "r2");
        EXPECT_EQ(r->metadata.has_value(), r->id == "r2");
        if (r->id == "r2") {
          EXPECT_EQ(*r->metadata, (nlohmann::ordered_json{{"zelvo.unclaimed_tool", true}}));
        }
      }
}

TEST(ToolApprovalTurn, AnExternallyDispatchedRequestIsNeverInspectedAndEndsUnhandled) {
  ToolTurn turn("approve", /*with_execution=*/false);
  turn.add(user_text("go"));
  // The flag in the request's meta marks it as handled elsewhere. In approve mode an ordinary
  // request would be marked false and asked about, but this one is left unmarked.
  auto request = with_meta(tool_request("r1", "client__open"), "zelvo.external_dispatch", true);
  // Set so that the last check can show the request's metadata being carried over to its response.
  request.metadata = nlohmann::ordered_json{{"origin", "client"}};
  turn.add(assistant_with({request}));
  ASSERT_TRUE(turn.run_turn());
  EXPECT_EQ(turn.executable_mark("r1"), "absent");
  EXPECT_TRUE(turn.confirmations().empty());
  EXPECT_EQ(turn.answers(), std::vector<std::string>{"r1: This tool call was not handled."});
  // A named copy is needed, since the reference below points into it.
  const auto conversation = turn.conversation();
  const auto& response = std::get<zelvo_provider_types::ToolResponse>(conversation.back().content[0]);
  EXPECT_EQ(response.metadata, request.metadata);
}

// --- one approval pass over a conversation in memory -------------------------------------------

struct Pass {
  ToolTurn turn{"approve"};
  Session session;
  Pass() {
    session.id = "s";
    session.zelvo_mode = zelvo::config::ZelvoMode::Approve;
  }
  // An empty optional in a successful result means that the pass had no step to make; a failure is
  // reported through AgentResult.
  AgentResult<std::optional<Step>> run(const std::vector<zelvo_provider_types::Message>& conversation) {
    return run_async(run_tool_approval(*turn.chain, session, conversation));
  }
};

// Turns the effects into short lines in their order, such as "mark r1 {...}" or "ask r1", so a
// failing comparison is readable. No step gives an empty list. An effect that is not a message
// write, or an appended message that is not a confirmation, makes std::get throw and so fails the
// test.
std::vector<std::string> describe(const std::optional<Step>& step) {
  std::vector<std::string> out;
  if (!step) return out;
  for (const auto& effect : step->effects) {
    const auto& write = std::get<zelvo::session::MessageWrite>(effect);
    if (const auto* meta = std::get_if<zelvo::session::MergeToolRequestMeta>(&write)) {
      out.push_back("mark " + meta->tool_request_id + " " + meta->meta.dump());
    } else if (const auto* append = std::get_if<zelvo::session::AppendMessage>(&write)) {
      const auto& a = std::get<zelvo_provider_types::ActionRequired>(append->message.content.at(0));
      out.push_back("ask " + std::get<zelvo_provider_types::ToolConfirmationData>(a.data).id);
    }
  }
  return out;
}

// A recorded decision for a request in a given state: the effects of one pass and what the user's
// permission file holds afterwards.
struct DecisionPassCase {
  // Also used as the test's name suffix, so it must be unique and hold only characters googletest
  // accepts.
  std::string name;
  zelvo_provider_types::ToolRequest request;
  Perm decision;
  std::vector<std::string> effects;
  std::optional<ToolPermissionLevel> remembered;
};

class DecisionPass : public ::testing::TestWithParam<DecisionPassCase> {};

TEST_P(DecisionPass, MarksOnlyWhatChangesAndRemembersAlwaysAnswers) {
  const auto& c = GetParam();
  Pass pass;
  // The whole history is given at once: the request, the question put to the user and the recorded
  // decision. The pass therefore has nothing to ask and just applies the decision.
  auto ran = pass.run({user_text("go"), assistant_with({c.request}), confirmation_asked(c.request.id, "dev__x"),
                       decision_recorded(c.request.id, c.decision)});
  ASSERT_TRUE(ran);
  EXPECT_EQ(describe(*ran), c.effects);
  EXPECT_EQ(pass.turn.permissions->get_user_permission("dev__x"), c.remembered);
  // The permission file is created when a level is first stored. If nothing is remembered, the
  // file must not exist, since a pass has no reason to write an empty one.
  EXPECT_EQ(std::filesystem::exists(pass.turn.permissions->path()), c.remembered.has_value());
}

// A request already marked true has had its answer applied, so AlwaysAllow does nothing more and
// is not remembered again. A false mark proves no such thing, because a waiting request also
// carries it: AlwaysDeny then needs no new mark but must still store NeverAllow. With no mark at
// all, a cancel writes false.
INSTANTIATE_TEST_SUITE_P(
    Decisions, DecisionPass,
    ::testing::Values(
        // An unparsed call has no tool name to remember.
        DecisionPassCase{"UnparsedIsMarkedOnly", unparsed_request("r1"), Perm::AlwaysAllow,
                         {"mark r1 {\"zelvo.executable\":true}"}, std::nullopt},
        DecisionPassCase{"AlwaysAllowAlreadyTrueDoesNothing",
                         with_meta(tool_request("r1", "dev__x"), "zelvo.executable", true), Perm::AlwaysAllow, {},
                         std::nullopt},
        DecisionPassCase{"AlwaysDenyAlreadyFalseStillRemembers",
                         with_meta(tool_request("r1", "dev__x"), "zelvo.executable", false), Perm::AlwaysDeny, {},
                         ToolPermissionLevel::NeverAllow},
        DecisionPassCase{"AllowOnceMarksTrue", with_meta(tool_request("r1", "dev__x"), "zelvo.executable", false),
                         Perm::AllowOnce, {"mark r1 {\"zelvo.executable\":true}"}, std::nullopt},
        DecisionPassCase{"CancelOnUnmarkedMarksFalse", tool_request("r1", "dev__x"), Perm::Cancel,
                         {"mark r1 {\"zelvo.executable\":false}"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ToolApprovalPass, EffectsComeAsDecisionsThenDenialsThenEachAskWithItsMark) {
  Pass pass;
  // Makes n2 a refusal that needs no question, between two requests that must be asked about.
  ASSERT_TRUE(pass.turn.permissions->set_user_permission("dev__rm", ToolPermissionLevel::NeverAllow));
  auto ran = pass.run({user_text("go"), assistant_with({tool_request("old", "dev__a")}), confirmation_asked("old", "dev__a"),
                       decision_recorded("old", Perm::DenyOnce),
                       assistant_with({tool_request("n1", "dev__b"), tool_request("n2", "dev__rm"),
                                       tool_request("n3", "dev__c")})});
  ASSERT_TRUE(ran);
  // The order does not follow the reply. The decision on old comes first, then the refusal of n2,
  // although n1 stands before it, and then n1 and n3. For those two the false mark comes directly
  // before its question, so a request is blocked before the user is asked.
  EXPECT_EQ(describe(*ran),
            (std::vector<std::string>{"mark old {\"zelvo.executable\":false}", "mark n2 {\"zelvo.executable\":false}",
                                      "mark n1 {\"zelvo.executable\":false}", "ask n1",
                                      "mark n3 {\"zelvo.executable\":false}", "ask n3"}));
}

TEST(ToolApprovalPass, WithoutAKickoffMessageThePassFails) {
  Pass pass;
  // The conversation holds just an assistant reply. With no user message to start from, the pass
  // reports an error instead of returning an empty step.
  auto ran = pass.run({assistant_with({tool_request("r1", "dev__x")})});
  ASSERT_THAT(ran, ErrorIs("state machine conversation has no kickoff message"));
}

}  // namespace
