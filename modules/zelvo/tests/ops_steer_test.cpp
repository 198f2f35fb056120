/*
 * Runs a step that moves messages from a SteerQueue into the running turn, and checks when it
 * acts, what the hooks are given and what an interruption leaves behind. Each test fills the queue
 * first, runs the step to completion against a hand-built conversation, then reads the returned
 * effects, the messages the turn showed and the recorded hook runs. The queue is shared by pointer
 * with the operation, so pushes made by a test are what the step drains.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/agents/state_machine/ops_steer.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::run_async;

namespace {

namespace pt = zelvo_provider_types;
using zelvo::hooks::HookContext;
using zelvo::hooks::HookEvent;

// Records every hook run.
class RecordingHooks : public zelvo::hooks::PluginHooks {
 public:
  // The method is const in the interface, so the log and its mutex have to be mutable. Nothing is
  // awaited while the lock is held.
  boost::asio::awaitable<void> run_hook_event(const HookContext& context) const override {
    std::lock_guard lock(mutex_);
    runs_.push_back(context);
    co_return;
  }
  // Returns a copy made under the lock, so callers can index it freely afterwards.
  std::vector<HookContext> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<HookContext> runs_;
};

// Tool results travel in a user-role message; the id matches the "t1" request that the test places
// before it.
Message tool_results() {
  auto m = pt::new_user_message();
  m.content.emplace_back(pt::ToolResponse{"t1", pt::mcp::CallToolResult{}, std::nullopt});
  return m;
}

// Members are initialised in declaration order, so hooks and queue must stay above op, which is
// built from them.
struct SteerFixture {
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<SteerQueue> queue = std::make_shared<SteerQueue>();
  SteerOperation op{hooks, queue};
  TurnEvents turn;
  Session session;
  SteerFixture() { session.id = "s-1"; }
  void enqueue(Message m) { run_async(queue->push_back(std::move(m))); }
};

TEST(Steer, QueuedMessagesJoinTheTurnAtAFinalReplyInQueueOrder) {
  SteerFixture f;
  f.enqueue(user_text("A"));
  auto b = user_text("B");
  // A preset id has to survive injection, while A must come out with one that starts with "msg_".
  b.id = "own-id";
  f.enqueue(b);
  // A message for the user only: the hook sees no text, but it is still injected.
  auto c = pt::new_user_message();
  pt::mcp::Annotations for_user;
  for_user.audience = std::vector<pt::Role>{pt::Role::User};
  c.content.emplace_back(pt::TextContent{"C", std::nullopt, for_user});
  f.enqueue(c);

  // The result has two layers: an empty outer value is a failure, and an empty inner one means the
  // step had nothing to do.
  auto step = run_async(f.op.step(f.session, {user_text("go"), assistant_text("done")}, f.turn.ctx));
  ASSERT_TRUE(step && *step);
  EXPECT_FALSE((*step)->stop);
  const auto stored = appended_messages(**step);
  ASSERT_EQ(stored.size(), 3U);
  EXPECT_EQ(pt::concat_text(stored[0]), "A");
  ASSERT_TRUE(stored[0].id.has_value());
  EXPECT_TRUE(stored[0].id->starts_with("msg_"));
  EXPECT_EQ(stored[1].id, "own-id");
  EXPECT_EQ(pt::concat_text(stored[2]), "C");
  // What was shown is what is stored.
  EXPECT_EQ(f.turn.messages(), stored);
  const auto runs = f.hooks->runs();
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_EQ(runs[0].event, HookEvent::UserPromptSubmit);
  EXPECT_EQ(runs[0].session_id, "s-1");
  EXPECT_EQ(runs[0].message, "A");
  EXPECT_EQ(runs[0].matcher_context, "A");
  EXPECT_EQ(runs[1].message, "B");
  EXPECT_EQ(runs[2].message, "");
  // The queue is empty now; the next step at the same point does nothing.
  auto again = run_async(f.op.step(f.session, {user_text("go"), assistant_text("done")}, f.turn.ctx));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Messages already returned as effects must not be handed out a second time here.
  EXPECT_TRUE(f.op.take_injected().empty());
}

TEST(Steer, WaitsForAPointWhereAMessageFits) {
  SteerFixture f;
  f.enqueue(user_text("later"));
  auto error = pt::new_assistant_message();
  error.content.emplace_back(pt::ErrorContent{pt::MessageErrorKind::Other, "failed"});
  // All cases share one queue, so a case that wrongly took the message would also break the final
  // check, which still expects "later".
  const std::vector<std::pair<const char*, Conversation>> not_yet = {
      {"only the kickoff", {user_text("go")}},
      {"a reply that asks for a tool", {user_text("go"), with_tool_request(assistant_text(""), "t1")}},
      {"a reply with an error", {user_text("go"), error}},
  };
  for (const auto& [what, conversation] : not_yet) {
    auto step = run_async(f.op.step(f.session, conversation, f.turn.ctx));
    ASSERT_TRUE(step) << what;
    EXPECT_FALSE(*step) << what;
  }
  EXPECT_TRUE(f.hooks->runs().empty());
  // Once the tool results are stored, before the model reads them, the message goes in.
  auto step = run_async(f.op.step(
      f.session, {user_text("go"), with_tool_request(assistant_text(""), "t1"), tool_results()}, f.turn.ctx));
  ASSERT_TRUE(step && *step);
  ASSERT_EQ(appended_messages(**step).size(), 1U);
  EXPECT_EQ(pt::concat_text(appended_messages(**step)[0]), "later");

  // Without a user message the step fails instead of doing nothing. The queue is already empty
  // here, so the failure does not depend on a waiting message.
  auto no_kickoff = run_async(f.op.step(f.session, {assistant_text("x")}, f.turn.ctx));
  EXPECT_FALSE(no_kickoff.has_value());
}

// Hooks whose run for the second message never completes: the step is abandoned there, as a
// cancelled turn abandons it.
class InterruptingHooks : public zelvo::hooks::PluginHooks {
 public:
  boost::asio::awaitable<void> run_hook_event(const HookContext& context) const override {
    if (context.message == "B") throw std::runtime_error("interrupted");
    co_return;
  }
};

// The hook throws on B, after A has passed and before C has had its run. The interrupt still
// returns all three, so neither the message in progress nor the one behind it is lost.
TEST(Steer, MessagesShownBeforeAnInterruptionAreStoredByTheInterrupt) {
  auto queue = std::make_shared<SteerQueue>();
  SteerOperation op{std::make_shared<InterruptingHooks>(), queue};
  for (const auto* text : {"A", "B", "C"}) run_async(queue->push_back(user_text(text)));
  TurnEvents turn;
  Session session;
  EXPECT_THROW(run_async(op.step(session, {user_text("go"), assistant_text("done")}, turn.ctx)), std::runtime_error);
  auto kept = run_async(op.on_interrupt(session, {}, turn.ctx));
  ASSERT_EQ(kept.size(), 3U);
  // The first call hands the messages over, so a repeated interrupt cannot store them twice.
  EXPECT_TRUE(run_async(op.on_interrupt(session, {}, turn.ctx)).empty());
}

}  // namespace
