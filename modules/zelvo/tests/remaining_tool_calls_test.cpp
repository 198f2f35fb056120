/*
 * Exercises RemainingToolCallsOperation, which settles tool requests still open in a conversation,
 * and the two functions that find pending requests and confirmations. A test builds the
 * conversation as a message list, runs it through OperationRun::step and flattens the result with
 * answered() into lines such as "gone: Tool 'dev__x' is not available.". Three results have to be
 * told apart: no Step at all, a Step that stops without effects, and a Step whose effect carries
 * the answers. RecordingHooks can be handed to the operation to deny the call and to log the order
 * of the hook events.
 */
#include <gtest/gtest.h>

#include "testing/core/tool_turn_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/remaining_tool_calls.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using Perm = zelvo_provider_types::Permission;
using DKind = ToolDisposition::Kind;
using zelvo_testing::ErrorIs;
namespace pt = zelvo_provider_types;
namespace hooks = zelvo::hooks;

namespace {

// Plugin hooks that deny every tool call (or allow them) and remember the events they saw.
class RecordingHooks final : public hooks::PluginHooks {
 public:
  explicit RecordingHooks(std::optional<hooks::DenialCause> deny) : deny_(deny) {}
  // Claims rules for the three tool events and no others.
  bool has_rules(hooks::HookEvent event) const override {
    return event == hooks::HookEvent::PreToolUse || event == hooks::HookEvent::PostToolUse ||
           event == hooks::HookEvent::PostToolUseFailure;
  }
  boost::asio::awaitable<void> run_hook_event(const hooks::HookContext& context) const override {
    // Logs the tool name, while run_pre_tool_hooks logs the call id. This is why one call "t"
    // appears as "PreToolUse t" and then "PostToolUseFailure dev__x".
    seen.push_back(std::string(hooks::hook_event_name(context.event)) + " " + context.tool_name.value_or("-"));
    co_return;
  }
  boost::asio::awaitable<hooks::PreToolUseOutcome> run_pre_tool_hooks(const hooks::HookContext& context) const override {
    seen.push_back(std::string(hooks::hook_event_name(context.event)) + " " + context.tool_call_id.value_or("-"));
    hooks::PreToolUseOutcome outcome;
    // With no cause set, the outcome goes back with its default values, and the first hook case
    // below relies on those defaults letting the call through.
    if (deny_) {
      outcome.allowed = false;
      outcome.reason = "no writes";
      outcome.blocked_by = "guard";
      outcome.cause = *deny_;
    }
    co_return outcome;
  }
  // Mutable because the overridden hook methods are const and still have to log.
  mutable std::vector<std::string> seen;

 private:
  std::optional<hooks::DenialCause> deny_;
};

// Holds what a single step needs. io is declared first, so it is destroyed after the channel ends
// that were built on its executor.
struct OperationRun {
  boost::asio::io_context io;
  // Both channel ends are optional because one call in the constructor body produces them as a
  // pair, after the members have been initialised.
  std::optional<zelvo_common::UnboundedReceiver<AgentEvent>> events;
  std::optional<AgentEventSender> sender;
  Session session;
  OperationRun() {
    auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(io.get_executor());
    sender.emplace(std::move(tx));
    events.emplace(std::move(rx));
    session.id = "s";
    session.working_dir = "/w";
    session.zelvo_mode = zelvo::config::ZelvoMode::Approve;
  }
  AgentResult<std::optional<Step>> step(RemainingToolCallsOperation& op, const std::vector<pt::Message>& conversation) {
    StepContext ctx{*sender, {}, nullptr};
    // ctx is a local, which is enough because run_async hands back the finished result before this
    // frame ends.
    return run_async(op.step(session, conversation, ctx));
  }
};

// Turns a step into "id: text" lines in answer order, or an empty list when there is no step. An
// effect other than an appended message makes std::get throw, so an unexpected kind of effect
// fails the test.
std::vector<std::string> answered(const std::optional<Step>& step) {
  std::vector<std::string> out;
  if (!step) return out;
  for (const auto& effect : step->effects) {
    const auto& m = std::get<zelvo::session::AppendMessage>(std::get<zelvo::session::MessageWrite>(effect)).message;
    EXPECT_TRUE(m.id.has_value());
    for (const auto& item : m.content) {
      const auto& r = std::get<pt::ToolResponse>(item);
      out.push_back(r.id + ": " + response_text(r));
    }
  }
  return out;
}

TEST(CollectPendingToolRequests, DispositionsFollowMarksConfirmationsAndDecisions) {
  // Builds a request marked as not executable. Taken alone that mark means declined, but a
  // confirmation asked for the same id changes the result.
  const auto no = [](std::string id) { return with_meta(tool_request(id, "dev__x"), "zelvo.executable", false); };
  const std::vector<pt::Message> tail{
      user_text("go"),
      assistant_with({tool_request("plain", "dev__x"), with_meta(unparsed_request("bad"), "zelvo.executable", false),
                      no("denied"), no("waiting"), no("allowed"), no("declined"),
                      with_meta(tool_request("client", "dev__x"), "zelvo.external_dispatch", true),
                      tool_request("done", "dev__x"), with_meta(tool_request("approved", "dev__x"), "zelvo.executable", true)}),
      confirmation_asked("waiting", "dev__x"), confirmation_asked("allowed", "dev__x"),
      confirmation_asked("declined", "dev__x"), decision_recorded("allowed", Perm::AllowOnce),
      decision_recorded("declined", Perm::Cancel), tool_answer("done", "ok")};
  std::vector<std::string> got;
  for (const auto& e : collect_pending_tool_requests(tail)) {
    // Whatever is neither Execute nor Declined is printed as "unparsed".
    const char* kind = e.disposition.kind == DKind::Execute ? "execute" : e.disposition.kind == DKind::Declined ? "declined" : "unparsed";
    got.push_back(e.request.id + " " + kind);
  }
  // Five of the nine requests remain, in request order. "waiting" has no decision yet, "allowed"
  // was allowed but still carries the false mark, "client" is dispatched externally and "done" has
  // its answer. "bad" is reported as unparsed even though it is also marked false.
  EXPECT_EQ(got, (std::vector<std::string>{"plain execute", "bad unparsed", "denied declined", "declined declined",
                                           "approved execute"}));
}

TEST(RemainingToolCalls, AnswersOpenRequestsInOrderAndSendsThemToTheFrontEnd) {
  OperationRun run;
  RemainingToolCallsOperation op(nullptr, false);
  auto denied = with_meta(tool_request("denied", "dev__x"), "zelvo.executable", false);
  // This metadata has to come back on the answer. The mark set one line earlier survives the
  // assignment, as the declined text below shows.
  denied.metadata = nlohmann::ordered_json{{"title", "Remove"}};
  auto step = run.step(op, {user_text("go"), assistant_with({unparsed_request("bad"), denied, tool_request("gone", "dev__x")})});
  ASSERT_TRUE(step);
  ASSERT_TRUE(*step);
  EXPECT_FALSE((*step)->stop);
  EXPECT_EQ(answered(*step),
            (std::vector<std::string>{"bad: The tool call could not be parsed: -32602: bad json. Correct the "
                                      "arguments and try again.",
                                      "denied: " + std::string(kDeclinedText),
                                      "gone: Tool 'dev__x' is not available."}));
  // All three answers share one message, so index 1 is the answer to "denied".
  const auto& message = std::get<zelvo::session::AppendMessage>(std::get<zelvo::session::MessageWrite>((*step)->effects[0])).message;
  EXPECT_EQ(std::get<pt::ToolResponse>(message.content[1]).metadata, denied.metadata);
  // Nothing has to be awaited here: the step has finished, so its event is already in the channel.
  // It must equal the stored message, id included.
  auto sent = run.events->try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<MessageEvent>(*sent).message, message);
}

TEST(RemainingToolCalls, EndsTheTurnWhenOnlyConfirmationsWaitAndDoesNothingWhenAllIsAnswered) {
  OperationRun run;
  RemainingToolCallsOperation op(nullptr, false);
  const std::vector<pt::Message> waiting{user_text("go"),
                                         assistant_with({with_meta(tool_request("w", "dev__x"), "zelvo.executable", false)}),
                                         confirmation_asked("w", "dev__x")};
  auto step = run.step(op, waiting);
  // The first test checks that the step did not fail, the second that it produced a Step.
  ASSERT_TRUE(step && *step);
  EXPECT_TRUE((*step)->stop);
  EXPECT_TRUE((*step)->effects.empty());
  ASSERT_EQ(pending_tool_confirmations(waiting).size(), 1U);
  EXPECT_EQ(pending_tool_confirmations(waiting)[0].id, "w");

  auto done = waiting;
  done.push_back(tool_answer("w", "ran"));
  EXPECT_TRUE(pending_tool_confirmations(done).empty());
  auto nothing = run.step(op, done);
  ASSERT_TRUE(nothing);
  // An empty optional means there was nothing to do, which differs from the stopping Step above.
  EXPECT_FALSE(*nothing);

  // Without the leading user message that the other conversations have, the step returns an error
  // instead of answering "x".
  auto failed = run.step(op, {assistant_with({tool_request("x", "dev__x")})});
  ASSERT_THAT(failed, ErrorIs("state machine conversation has no kickoff message"));
}

TEST(RemainingToolCalls, AnAllowedAnswerNotYetMarkedWaitsForTheApprovalPass) {
  OperationRun run;
  RemainingToolCallsOperation op(nullptr, false);
  // Differs from the waiting conversation of the previous test by the recorded decision alone.
  // That is enough to turn a stop without effects into an answer.
  auto step = run.step(op, {user_text("go"), assistant_with({with_meta(tool_request("a", "dev__x"), "zelvo.executable", false)}),
                            confirmation_asked("a", "dev__x"), decision_recorded("a", Perm::AllowOnce)});
  ASSERT_TRUE(step && *step);
  // Not a declined answer: nothing but the fallback for a request no operation took.
  EXPECT_EQ(answered(*step), std::vector<std::string>{"a: This tool call was not handled."});
}

TEST(RemainingToolCalls, TheFinalOutputToolIsLeftToTheMachineOrMissing) {
  OperationRun run;
  const std::vector<pt::Message> conversation{user_text("go"), assistant_with({tool_request("f", "recipe__final_output")})};
  // The second constructor argument says whether a final output tool exists. With true the request
  // is left open and no Step results; with false the same conversation gets an error answer.
  RemainingToolCallsOperation with_tool(nullptr, true);
  auto left = run.step(with_tool, conversation);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);

  RemainingToolCallsOperation without_tool(nullptr, false);
  auto missing = run.step(without_tool, conversation);
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ(answered(*missing), std::vector<std::string>{"f: error -32603: Final output tool not defined"});
}

TEST(RemainingToolCalls, PluginHooksSurroundTheAnswerAndTheirDenialIsTheAnswer) {
  struct Case {
    std::optional<hooks::DenialCause> deny;
    std::string answer;
    std::vector<std::string> events;
  };
  // An allowed call runs on to the unavailable tool, so a failure event follows the first one. A
  // denied call ends at the first event, and its cause selects the wording of the answer.
  const std::vector<Case> cases{
      {std::nullopt, "t: Tool 'dev__x' is not available.", {"PreToolUse t", "PostToolUseFailure dev__x"}},
      {hooks::DenialCause::PolicyDenial,
       "t: error -32603: Tool call denied by policy hook `guard`: no writes. Do not retry; this is a policy denial, "
       "not a transient failure.",
       {"PreToolUse t"}},
      {hooks::DenialCause::HookFailure,
       "t: error -32603: Tool call blocked because policy hook `guard` could not complete: no writes. That hook is "
       "configured to block on failure.",
       {"PreToolUse t"}},
  };
  for (const auto& c : cases) {
    OperationRun run;
    // A new recorder for each case keeps the logs apart, and the shared pointer lets the test read
    // the log after the step.
    auto hooks = std::make_shared<RecordingHooks>(c.deny);
    RemainingToolCallsOperation op(hooks, false);
    auto step = run.step(op, {user_text("go"), assistant_with({tool_request("t", "dev__x")})});
    ASSERT_TRUE(step && *step);
    EXPECT_EQ(answered(*step), std::vector<std::string>{c.answer});
    EXPECT_EQ(hooks->seen, c.events);
  }
}

}  // namespace
