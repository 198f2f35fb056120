/*
 * Tests how a user's answer to a tool confirmation is accepted, refused or passed on. An answer is
 * checked against the session, the coordinator's registered requests and the conversation; it then
 * goes to a provider that holds its own question, or is stored as a hidden message and wakes the
 * waiting turn. The Waiting fixture builds a conversation with one request that can be answered
 * and three that cannot, and its coordinator entry shows whether a decision was recorded. The last
 * tests look at the scan that reads offers, decisions and pending questions back out of a list of
 * messages.
 */
#include <gtest/gtest.h>

#include "testing/core/tool_turn_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using Perm = zelvo_provider_types::Permission;
using zelvo_testing::ErrorIs;
namespace pt = zelvo_provider_types;

namespace {

// A provider whose outside agent may hold its own question for a tool request.
class AskingProvider final : public pt::Provider {
 public:
  explicit AskingProvider(bool has_question) : has_question_(has_question) {}
  std::string name() const override { return "acp"; }
  pt::ProviderResult<pt::MessageStreamPtr> stream(const pt::ModelConfig&, std::string_view, std::span<const pt::Message>,
                                                  std::span<const pt::mcp::Tool>) const override {
    // The tests here exercise confirmations, so a model call is not expected and yields an error.
    co_return std::unexpected(pt::ProviderError::server_error("not used"));
  }
  bool agent_handles_tool_confirmations() const override { return false; }
  boost::asio::awaitable<bool> resolve_tool_confirmation(std::string_view id,
                                                         pt::ProviderToolConfirmation decision) const override {
    // The answer is recorded before the result is known, so a test can see that the provider was
    // asked even when it has no question of its own.
    handed.emplace_back(std::string(id), decision);
    co_return has_question_;
  }
  // Mutable because resolve_tool_confirmation is const in the provider interface and still has to
  // record its calls.
  mutable std::vector<std::pair<std::string, pt::ProviderToolConfirmation>> handed;

 private:
  bool has_question_;
};

// Session "s" waiting for the user on r1 (offered), with r2 offered but already answered, r3 not
// offered to the model, and r4 asked about in an earlier turn.
struct Waiting {
  ToolTurn turn{"approve"};
  std::shared_ptr<CoordinatorTable> coordinator = std::make_shared<CoordinatorTable>();
  std::shared_ptr<ActionRequiredManager> forwarded = std::make_shared<ActionRequiredManager>();
  ToolConfirmationServices services;
  // Initialized from coordinator, which must therefore be declared above it. It is the same entry
  // the service uses, so decisions made by submit show up here.
  std::shared_ptr<ToolConfirmationEntry> entry = coordinator->for_session("s");

  Waiting() {
    turn.add(user_text("earlier"));
    turn.add(assistant_with({tool_request("r4", "dev__old")}));
    turn.add(confirmation_asked("r4", "dev__old"));
    turn.add(user_text("now"));
    // The second argument offers dev__write alone, which makes r1 and r2 offered and leaves r3, a
    // request for dev__hidden, outside the offer.
    turn.add(assistant_with({tool_request("r1", "dev__write"), tool_request("r2", "dev__write"),
                             tool_request("r3", "dev__hidden")},
                            std::vector<std::string>{"dev__write"}));
    // All three have a question on record, so a refusal of r2 or r3 cannot be due to a missing
    // one.
    for (const auto* id : {"r1", "r2", "r3"}) turn.add(confirmation_asked(id, "dev__write"));
    turn.add(tool_answer("r2", "done"));
    // Registering the unanswerable ones too lets them pass the check for stale requests and reach
    // the later checks, each with its own error text.
    for (const auto* id : {"r1", "r2", "r3", "r4"}) entry->register_request(id);
    services.store = turn.store;
    services.coordinator = coordinator;
    services.action_required = forwarded;
  }

  AgentResult<void> submit(std::string session, std::string id, Perm permission) {
    return run_async(submit_tool_confirmation(services, std::move(session), std::move(id), permission));
  }
  // Counts confirmation answers in the stored conversation; the questions are of another data type
  // and do not count.
  std::size_t stored_answers() {
    std::size_t n = 0;
    for (const auto& m : turn.conversation())
      for (const auto& item : m.content)
        if (const auto* a = std::get_if<pt::ActionRequired>(&item))
          n += std::holds_alternative<pt::ToolConfirmationResponseData>(a->data) ? 1 : 0;
    return n;
  }
};

struct RefusalCase {
  std::string name;
  std::string session;
  std::string id;
  std::string error;
};

class RefusedAnswers : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedAnswers, FailWithTheirTextAndChangeNothing) {
  const auto& c = GetParam();
  Waiting w;
  // "fwd" in a case stands for the id under which r1 was forwarded to another session.
  const auto fwd = w.forwarded->forward_request("other", "s", "r1");
  // Replaces the first "fwd" in an id or an expected error; text without it, like "r1", comes back
  // unchanged.
  const auto substituted = [&](std::string text) {
    if (const auto at = text.find("fwd"); at != std::string::npos) text.replace(at, 3, fwd);
    return text;
  };
  // Taken after the setup and compared after the refusal, which shows that a refused answer leaves
  // no message behind.
  const auto before = w.turn.conversation();
  auto answered = w.submit(c.session, substituted(c.id), Perm::AllowOnce);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, substituted(c.error));
  EXPECT_EQ(w.turn.conversation(), before);
  // An entry with no decision means that the waiting turn was not given an answer either.
  for (const auto* id : {"r1", "r2", "r3", "r4"}) EXPECT_FALSE(w.entry->decision(id)) << id;
}

// The cases differ in the check that stops them. r9 was never registered, so it is stale; r3 and
// r4 are registered but were not offered or belong to an earlier turn; r2 was offered but already
// has its tool answer.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedAnswers,
    ::testing::Values(RefusalCase{"UnknownSession", "nope", "r1", "Session not found"},
                      RefusalCase{"ForwardedElsewhere", "s", "fwd", "Request fwd was not forwarded to session s"},
                      RefusalCase{"NeverRegistered", "s", "r9", "unknown or stale tool confirmation request r9 for session s"},
                      RefusalCase{"NotOffered", "s", "r3", "Tool request r3 is not awaiting confirmation in session s"},
                      RefusalCase{"EarlierTurn", "s", "r4", "Tool request r4 is not awaiting confirmation in session s"},
                      RefusalCase{"AlreadyAnsweredByTool", "s", "r2", "Tool request r2 already has a response"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolConfirmationAnswers, RepeatingTheDecisionStoresItOnceAndADifferentOneIsRefused) {
  Waiting w;
  ASSERT_TRUE(w.submit("s", "r1", Perm::Cancel));
  // cancel is recorded as deny_once, so deny_once repeats it.
  ASSERT_TRUE(w.submit("s", "r1", Perm::DenyOnce));
  // The second submission succeeds but adds no message, so a front end may repeat an answer.
  EXPECT_EQ(w.stored_answers(), 1U);
  EXPECT_EQ(w.entry->decision("r1")->permission, Perm::DenyOnce);
  auto changed = w.submit("s", "r1", Perm::AllowOnce);
  ASSERT_THAT(changed, ErrorIs("tool confirmation request already has a different decision"));

  // Once the turn's state is cleared the same answer is stale.
  w.entry->clear();
  auto stale = w.submit("s", "r1", Perm::DenyOnce);
  ASSERT_THAT(stale, ErrorIs("unknown or stale tool confirmation request r1 for session s"));
}

TEST(ToolConfirmationAnswers, ADecisionAlreadyInTheConversationDecides) {
  Waiting w;
  // Puts the decision in the conversation without telling the coordinator, so the two disagree
  // until an answer is submitted.
  w.turn.add(decision_recorded("r1", Perm::AllowOnce));
  auto other = w.submit("s", "r1", Perm::AlwaysDeny);
  ASSERT_THAT(other, ErrorIs("Tool request r1 already has a different confirmation decision"));
  // The refused answer must not reach the entry, or the turn would wake with a decision other than
  // the stored one.
  EXPECT_FALSE(w.entry->decision("r1"));
  // The same decision stores nothing more but still wakes the turn.
  ASSERT_TRUE(w.submit("s", "r1", Perm::AllowOnce));
  EXPECT_EQ(w.stored_answers(), 1U);
  EXPECT_EQ(w.entry->decision("r1")->permission, Perm::AllowOnce);
}

TEST(ToolConfirmationAnswers, AForwardedRequestIsAnsweredInItsOwnSession) {
  Waiting w;
  // The parent session needs a row in the store, as an answer for an unknown session is refused
  // with "Session not found".
  w.turn.opened.run("INSERT INTO sessions (id, working_dir) VALUES ('parent', '/w')");
  const auto forwarded = w.forwarded->forward_request("parent", "s", "r1");
  // The answer is given under the parent session and the forwarded id, and is resolved to r1 in
  // session "s", where the decision and the stored message end up.
  ASSERT_TRUE(w.submit("parent", forwarded, Perm::AllowOnce));
  EXPECT_EQ(w.entry->decision("r1")->permission, Perm::AllowOnce);
  EXPECT_EQ(w.stored_answers(), 1U);
  EXPECT_TRUE(w.coordinator->for_session("parent")->decision(forwarded) == std::nullopt);
}

TEST(ToolConfirmationAnswers, AProviderWithItsOwnQuestionTakesTheAnswer) {
  Waiting w;
  // With true, the provider claims the answer, and the agent's own path is skipped.
  auto provider = std::make_shared<AskingProvider>(true);
  w.services.ensure_session_provider = [provider](std::string) -> boost::asio::awaitable<
                                           AgentResult<std::shared_ptr<pt::Provider>>> { co_return provider; };
  ASSERT_TRUE(w.submit("s", "r1", Perm::Cancel));
  ASSERT_EQ(provider->handed.size(), 1U);
  EXPECT_EQ(provider->handed[0].first, "r1");
  // The provider gets the answer as given, cancel included.
  EXPECT_EQ(provider->handed[0].second, (pt::ProviderToolConfirmation{1, Perm::Cancel}));
  // Nothing goes into the conversation, because the provider keeps its own question and its
  // answer.
  EXPECT_EQ(w.stored_answers(), 0U);
  // The entry does count as decided, but carries no permission. A repeat is therefore refused even
  // with the same answer, unlike on the agent's path, where repeating a decision succeeds.
  ASSERT_TRUE(w.entry->decision("r1"));
  EXPECT_FALSE(w.entry->decision("r1")->permission);
  auto again = w.submit("s", "r1", Perm::Cancel);
  ASSERT_THAT(again, ErrorIs("tool confirmation request was already answered"));
}

TEST(ToolConfirmationAnswers, AProviderWithoutTheQuestionOrAFailingLookupLeavesTheAgentPath) {
  Waiting w;
  auto provider = std::make_shared<AskingProvider>(false);
  w.services.ensure_session_provider = [provider](std::string) -> boost::asio::awaitable<
                                           AgentResult<std::shared_ptr<pt::Provider>>> { co_return provider; };
  // The provider is asked first and says it has no question, so the same answer is then stored in
  // the conversation as usual.
  ASSERT_TRUE(w.submit("s", "r1", Perm::AllowOnce));
  EXPECT_EQ(provider->handed.size(), 1U);
  EXPECT_EQ(w.stored_answers(), 1U);

  // A second fixture is needed because r1 of the first one has already been answered.
  Waiting failing;
  failing.services.ensure_session_provider =
      [](std::string) -> boost::asio::awaitable<AgentResult<std::shared_ptr<pt::Provider>>> {
    co_return std::unexpected(AgentError{"Could not create provider"});
  };
  // The failed lookup is not passed on to the caller: the user's answer still counts and is
  // stored.
  ASSERT_TRUE(failing.submit("s", "r1", Perm::AllowOnce));
  EXPECT_EQ(failing.stored_answers(), 1U);
}

TEST(ToolConfirmationAnswers, PermissionFromOutcome) {
  // The option id has to match exactly: a capital letter or a trailing space turns it into a
  // cancel. If the first field is true the option is ignored, so even allow_once becomes a cancel.
  // An unclear outcome thus never allows a tool.
  const std::vector<std::pair<PermissionOutcome, Perm>> cases{
      {{false, "allow_once"}, Perm::AllowOnce},     {{false, "allow_always"}, Perm::AlwaysAllow},
      {{false, "reject_once"}, Perm::DenyOnce},     {{false, "reject_always"}, Perm::AlwaysDeny},
      {{false, "cancel"}, Perm::Cancel},            {{false, "Allow_Once"}, Perm::Cancel},
      {{false, "allow_once "}, Perm::Cancel},       {{true, "allow_once"}, Perm::Cancel},
  };
  for (const auto& [outcome, expected] : cases) EXPECT_EQ(permission_from_outcome(outcome), expected) << outcome.option_id;
}

TEST(ToolConfirmationAnswers, APermissionAnswerThatFailsOrIsRefusedOnTheProtocolPath) {
  Waiting w;
  // A failed question counts as cancel, recorded as deny_once.
  run_async(apply_permission_response(w.services, "s", "r1", std::unexpected(std::string("client gone")), std::nullopt));
  EXPECT_EQ(w.entry->decision("r1")->permission, Perm::DenyOnce);

  zelvo_common::CancellationToken token;
  // r9 is not registered, so the submission is refused. This path reports that by cancelling the
  // token it was given, and the caller's own token shows it.
  run_async(apply_permission_response(w.services, "s", "r9", PermissionOutcome{false, "allow_once"}, token));
  EXPECT_TRUE(token.is_cancelled());
}

// --- the scan ------------------------------------------------------------------------------------

TEST(ToolConfirmationScan, OffersFollowTheAdvertisedToolsOfTheCarryingReply) {
  // Of these three, a is offered by name and b is not. The unparsed u has no tool name to compare
  // with the list and still counts as offered.
  auto advertised = assistant_with({tool_request("a", "dev__x"), tool_request("b", "dev__y"), unparsed_request("u")},
                                   std::vector<std::string>{"dev__x"});
  auto no_state = assistant_with({tool_request("c", "dev__x")}, std::vector<std::string>{});
  // Without its recorded state, the reply does not say which tools were advertised, so c is not
  // among the offers.
  no_state.metadata.operations.reset();
  // Two decisions for a are given, and the later one wins: AllowOnce replaces DenyOnce. The
  // question comes after both and is still found, so the scan does not need it to precede the
  // decision.
  const std::vector<pt::Message> messages{user_text("go"), advertised, no_state,
                                          assistant_with({tool_request("d", "dev__z")}), decision_recorded("a", Perm::DenyOnce),
                                          decision_recorded("a", Perm::AllowOnce), confirmation_asked("a", "dev__x")};
  const auto scan = scan_tool_confirmations(messages);
  std::vector<std::string> offered;
  for (const auto& r : scan.requests) offered.push_back(r.id);
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "u", "d"}));
  EXPECT_EQ(scan.decision_for("a"), Perm::AllowOnce);
  // Tells that a question was put for an offered request, and stays true although a decision
  // exists. b was neither offered nor asked about.
  EXPECT_TRUE(scan.is_awaiting_confirmation("a"));
  EXPECT_FALSE(scan.is_awaiting_confirmation("b"));
  // a has a decision but no tool answer, which is the state a turn still has to act on.
  EXPECT_TRUE(scan.has_answered_unexecuted());
}

TEST(ToolConfirmationScan, HasAnsweredToolConfirmationLooksAtTheTurnInProgress) {
  EXPECT_FALSE(has_answered_tool_confirmation({}));
  const std::vector<pt::Message> answered{user_text("go"), assistant_with({tool_request("a", "dev__x")}),
                                          confirmation_asked("a", "dev__x"), decision_recorded("a", Perm::AllowOnce)};
  EXPECT_TRUE(has_answered_tool_confirmation(answered));
  // With the tool's answer added, the decision is used up and nothing is left to do.
  auto ran = answered;
  ran.push_back(tool_answer("a", "ok"));
  EXPECT_FALSE(has_answered_tool_confirmation(ran));
  // A new user message starts another turn, so the unexecuted decision from the one before no
  // longer counts.
  auto next_turn = answered;
  next_turn.push_back(user_text("something else"));
  EXPECT_FALSE(has_answered_tool_confirmation(next_turn));
  // Without a user-visible kickoff the whole conversation counts.
  std::vector<pt::Message> headless(answered.begin() + 1, answered.end());
  EXPECT_TRUE(has_answered_tool_confirmation(headless));
}

}  // namespace
