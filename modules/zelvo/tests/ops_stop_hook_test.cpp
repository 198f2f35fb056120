/*
 * Checks the step that asks a Stop hook whether a turn may end at a final reply, and the one that
 * ends a turn on an error. An approval stops the turn with no effects; a refusal goes back to the
 * model as a hidden user message until a cap given at construction is passed. The hook double
 * answers from a flag and logs each context, so the tests can compare what was asked with what was
 * stored and shown.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "zelvo/agents/state_machine/ops_stop_hook.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::run_async;

namespace {

namespace pt = zelvo_provider_types;
using zelvo::hooks::HookContext;
using zelvo::hooks::HookEvent;
using zelvo::hooks::PreToolUseOutcome;

// A Stop hook that refuses while `refusing` holds, recording what it was asked.
class StopHooks : public zelvo::hooks::PluginHooks {
 public:
  // Read outside the mutex, so change it only while no step is running.
  bool refusing = true;
  boost::asio::awaitable<PreToolUseOutcome> run_pre_tool_hooks(const HookContext& context) const override {
    {
      // The inner block releases the lock before the answer is built. Recording comes first, so
      // approvals are logged as well as refusals.
      std::lock_guard lock(mutex_);
      asked_.push_back(context);
    }
    // A default outcome counts as allowed; the approving test relies on that.
    PreToolUseOutcome outcome;
    if (refusing) {
      outcome.allowed = false;
      outcome.blocked_by = "lint-gate";
      outcome.reason = "tests are failing";
    }
    co_return outcome;
  }
  std::vector<HookContext> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<HookContext> asked_;
};

Message hidden_assistant(std::string text) {
  auto m = assistant_text(std::move(text));
  m.metadata.user_visible = false;
  return m;
}

TEST(StopHook, WithoutARefusalTheFinalReplyEndsTheTurn) {
  auto hooks = std::make_shared<StopHooks>();
  hooks->refusing = false;
  StopHookOperation op(hooks, 8);
  TurnEvents turn;
  Session session;
  session.id = "s-1";
  session.working_dir = "/work/project";
  // The hook should receive "AB": the visible replies since the user message, joined without a
  // separator, with the hidden one left out.
  auto step = run_async(op.step(session, {user_text("go"), hidden_assistant("thinking aloud"), assistant_text("A"),
                                          assistant_text("B")},
                                turn.ctx));
  ASSERT_TRUE(step && *step);
  EXPECT_TRUE((*step)->stop);
  EXPECT_TRUE((*step)->effects.empty());
  const auto asked = hooks->asked();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].event, HookEvent::Stop);
  EXPECT_EQ(asked[0].session_id, "s-1");
  EXPECT_EQ(asked[0].last_assistant_message, "AB");
  EXPECT_EQ(asked[0].working_dir, "/work/project");

  // No hooks at all: the same end.
  StopHookOperation none(nullptr, 8);
  auto plain = run_async(none.step(session, {user_text("go"), assistant_text("done")}, turn.ctx));
  ASSERT_TRUE(plain && *plain);
  EXPECT_TRUE((*plain)->stop);
}

// With a cap of 2, refusals one and two each return feedback and keep the turn going, and the
// third ends it. The same operation and a growing conversation are used throughout, as the count
// spans several steps.
TEST(StopHook, ARefusalGoesBackToTheModelUntilTheCap) {
  auto hooks = std::make_shared<StopHooks>();
  StopHookOperation op(hooks, 2);
  TurnEvents turn;
  Session session;
  Conversation conversation{user_text("go"), assistant_text("done")};
  for (int refusal = 1; refusal <= 2; ++refusal) {
    auto step = run_async(op.step(session, conversation, turn.ctx));
    ASSERT_TRUE(step && *step);
    EXPECT_FALSE((*step)->stop);
    // One refusal yields two messages: the feedback is stored for the model and hidden from the
    // user, while the notice is shown to the user, hidden from the model and absent from the
    // stored effects.
    const auto stored = appended_messages(**step);
    ASSERT_EQ(stored.size(), 1U);
    const auto& feedback = stored[0];
    EXPECT_EQ(feedback.role, pt::Role::User);
    EXPECT_FALSE(feedback.metadata.user_visible);
    EXPECT_TRUE(feedback.metadata.agent_visible);
    EXPECT_EQ(pt::concat_text(feedback),
              "Stop hook `lint-gate` blocked ending this turn:\n\ntests are failing\n\nAddress this policy hook denial "
              "before trying to stop again.");
    const auto shown = turn.messages();
    // The size is 1 in the second round too, so messages() gives only what was shown since the
    // previous call.
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_FALSE(shown[0].metadata.agent_visible);
    ASSERT_EQ(shown[0].content.size(), 1U);
    EXPECT_EQ(std::get<pt::SystemNotificationContent>(shown[0].content[0]).msg,
              "Stop hook `lint-gate` blocked ending this turn.");
    // The feedback has the user role, yet it must not restart the count; otherwise the third
    // refusal would never pass the cap.
    conversation.push_back(feedback);
    conversation.push_back(assistant_text("done again"));
  }
  // The third refusal passes the cap of two: the notice is shown and stored, and the turn ends.
  auto capped = run_async(op.step(session, conversation, turn.ctx));
  ASSERT_TRUE(capped && *capped);
  EXPECT_TRUE((*capped)->stop);
  const auto stored = appended_messages(**capped);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(std::get<pt::SystemNotificationContent>(stored[0].content[0]).msg,
            "Stop hook `lint-gate` blocked the turn from ending more than 2 consecutive times \u2014 overriding and "
            "ending turn to avoid an infinite loop. Set ZELVO_STOP_HOOK_BLOCK_CAP to raise this limit.");
  // Unlike the earlier notices, this one is stored as well as shown, so both lists must match.
  EXPECT_EQ(turn.messages(), stored);

  // A new turn counts from zero again.
  conversation.push_back(user_text("next task"));
  // Without a restart this would be the fourth refusal and would stop the turn. Getting feedback
  // again shows that a real user message resets the count.
  conversation.push_back(assistant_text("ok"));
  auto fresh = run_async(op.step(session, conversation, turn.ctx));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->stop);

  // A cap of zero ends the turn at the first refusal.
  StopHookOperation zero(hooks, 0);
  // The first refusal already makes one, which is more than zero, so no feedback round takes
  // place.
  auto at_once = run_async(zero.step(session, {user_text("go"), assistant_text("done")}, turn.ctx));
  ASSERT_TRUE(at_once && *at_once);
  EXPECT_TRUE((*at_once)->stop);
}

TEST(StopHook, OnlyAFinalReplyIsJudged) {
  // The hook refuses by default, so a step that wrongly consulted it would return a result and
  // leave an entry in asked().
  auto hooks = std::make_shared<StopHooks>();
  StopHookOperation op(hooks, 8);
  ExitOnErrorOperation exit;
  TurnEvents turn;
  Session session;
  auto error = pt::new_assistant_message();
  error.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, "failed"});
  const std::vector<std::pair<const char*, Conversation>> cases = {
      {"a tool request", {user_text("go"), with_tool_request(assistant_text(""), "t1")}},
      {"an error", {user_text("go"), error}},
  };
  for (const auto& [what, conversation] : cases) {
    auto step = run_async(op.step(session, conversation, turn.ctx));
    ASSERT_TRUE(step) << what;
    EXPECT_FALSE(*step) << what;
  }
  EXPECT_TRUE(hooks->asked().empty());
  // A conversation with no user message is reported as a failure, distinct from the empty result
  // of the cases above.
  EXPECT_FALSE(run_async(op.step(session, {assistant_text("no kickoff")}, turn.ctx)).has_value());

  // The error ends the turn through exit_on_error, without a message.
  auto ended = run_async(exit.step(session, {user_text("go"), error}, turn.ctx));
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->stop);
  EXPECT_TRUE((*ended)->effects.empty());
  // Exhausted credits arrive as a system notification and not as error content, yet they must end
  // the turn too.
  auto credits = pt::new_assistant_message();
  credits.content.emplace_back(
      pt::SystemNotificationContent{pt::SystemNotificationType::CreditsExhausted, "out of credits", std::nullopt});
  // The star unwraps the outer result, so these three lines test whether the step chose to act.
  EXPECT_TRUE(*run_async(exit.step(session, {user_text("go"), credits}, turn.ctx)));
  EXPECT_FALSE(*run_async(exit.step(session, {user_text("go"), assistant_text("fine")}, turn.ctx)));
  // An empty conversation gives no action here and is not a failure, whereas the stop hook step
  // fails when it finds no user message.
  EXPECT_FALSE(*run_async(exit.step(session, {}, turn.ctx)));
}

}  // namespace
