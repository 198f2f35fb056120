/*
 * Drives ReplyMachine over an in-memory session with scripted operations and checks which entries
 * run, what gets stored and how a turn ends. A turn offers a step to the entries in priority
 * order, stores the effects of the one that acts and starts again from the first entry, until a
 * pass goes by with no step, a step asks to stop, an error occurs or the token is cancelled. The
 * scripted operations share one log vector, so the order of hook names in it is the main evidence.
 * The last tests cover helpers that need no machine: closing unanswered tool requests,
 * per-operation state in message metadata, and the kickoff tail.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo_testing::run_async;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

using StepAnswer = AgentResult<std::optional<Step>>;

// The operation keeps a pointer to the log, so the vector must be declared before the operations
// and outlive the machine that runs them. Entries appear as the operation's name plus the hook,
// such as "first.step".
std::shared_ptr<ScriptedOperation> op(std::string name, std::vector<std::string>& log) {
  return std::make_shared<ScriptedOperation>(std::move(name), &log);
}

// Acts (appending a reply) while the conversation ends with a user message.
auto reply_to_user(std::string text, bool stop = false) {
  // Text and stop are captured by value because reply_to_user has returned long before the machine
  // calls the lambda. The coroutine reads them through the closure, which therefore has to stay
  // alive while a step runs.
  return [text, stop](const Session& s, const StepContext&) -> boost::asio::awaitable<StepAnswer> {
    // This guard is what lets a turn finish: once the reply is appended, the last message is from
    // the assistant and the next offer gives no step. The conversation must not be empty, since
    // back() is called unchecked.
    if (s.conversation->back().role != zelvo_provider_types::Role::User) co_return std::optional<Step>{};
    Step step;
    step.effects.push_back(append(assistant_text(text)));
    step.stop = stop;
    co_return step;
  };
}

// Cancels the turn from another handler and then waits for an hour.
boost::asio::awaitable<StepAnswer> cancel_then_hang(const StepContext& ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Posting lets this coroutine reach its wait before the cancel runs, so the cancellation arrives
  // while the step is suspended. Cancelling directly here would exercise a different path, the one
  // where the step itself returns normally. The token is copied into the handler.
  boost::asio::post(ex, [token = ctx.cancel] { token.cancel(); });
  // The wait is far longer than a test run, so a prompt finish shows that cancellation cut it
  // short.
  boost::asio::steady_timer timer(ex, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return std::optional<Step>{};
}

// Gathers the ids of the tool responses in content order and checks that each carries the
// interruption error instead of a result. Repeated ids are kept, so comparing with an exact list
// also proves that an id was answered once.
std::vector<std::string> interrupted_ids(const Message& m) {
  std::vector<std::string> ids;
  for (const auto& item : m.content) {
    const auto* r = std::get_if<zelvo_provider_types::ToolResponse>(&item);
    if (!r) continue;
    // EXPECT does not stop the function, so the error is read only behind the second check;
    // calling error() on a response that holds a result would be undefined.
    EXPECT_FALSE(r->tool_result.has_value());
    if (!r->tool_result) {
      EXPECT_EQ(r->tool_result.error().message, "Tool call was interrupted before completing");
    }
    ids.push_back(r->id);
  }
  return ids;
}

TEST(ReplyMachine, OffersEachStepInPriorityOrderAndEndsWhenNoOperationActs) {
  std::vector<std::string> log;
  auto first = op("first", log);
  auto second = op("second", log);
  // Only the first operation has a script. It acts in pass one, which restarts the pass before the
  // second operation is reached; in pass two it declines and the second is offered the step. That
  // gives first, first, second in the log.
  first->on_step = reply_to_user("hello");
  ReplyMachine machine({OperationEntry::plain(first), OperationEntry::plain(second)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  auto final_snapshot = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_THAT(final_snapshot, HasValue());
  EXPECT_EQ(log, (std::vector<std::string>{"first.step", "first.step", "second.step"}));
  ASSERT_EQ(session.conversation().size(), 2u);
  const auto& reply = session.conversation()[1];
  // The reply was built without an id being set here, yet the stored message must have one: "msg_"
  // makes 4 characters and 36 more follow.
  ASSERT_TRUE(reply.id);
  EXPECT_TRUE(reply.id->starts_with("msg_"));
  EXPECT_EQ(reply.id->size(), 4u + 36u);
  // The returned snapshot has to include the stored reply, not just the conversation as it stood
  // at the start.
  EXPECT_EQ(final_snapshot->conversation->size(), 2u);
}

TEST(ReplyMachine, WithoutOperationsTheTurnEndsAtOnce) {
  ReplyMachine machine({}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  auto final_snapshot = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_TRUE(final_snapshot);
  EXPECT_EQ(final_snapshot->conversation->size(), 1u);
  // An untouched store matters as well as the size: the end of an idle turn must not write
  // anything.
  EXPECT_TRUE(session.stored.empty());
}

TEST(ReplyMachine, AStopStepIsStoredAndEndsTheTurn) {
  std::vector<std::string> log;
  auto stopper = op("stopper", log);
  int calls = 0;
  // Unlike reply_to_user, this step acts whatever the conversation ends with, so the stop flag is
  // the sole thing that ends the turn. The count of 1 shows that no further offer follows, and the
  // size of 2 that the effects of a stopping step are still stored.
  stopper->on_step = [&](const Session&, const StepContext&) -> boost::asio::awaitable<StepAnswer> {
    ++calls;
    Step step;
    step.effects.push_back(append(assistant_text("budget reached")));
    step.stop = true;
    co_return step;
  };
  ReplyMachine machine({OperationEntry::plain(stopper)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  ASSERT_TRUE(run_async(machine.run_steps(session, turn.ctx)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(session.conversation().size(), 2u);
}

TEST(ReplyMachine, AnOperationErrorFailsTheTurnWithoutCleanUp) {
  std::vector<std::string> log;
  auto failing = op("failing", log);
  // The token is not cancelled here, so the error reaches the caller unchanged. The log holding
  // nothing but the step shows that on_interrupt is not called for a plain failure.
  failing->on_step = [](const Session&, const StepContext&) -> boost::asio::awaitable<StepAnswer> {
    co_return std::unexpected(AgentError{"boom"});
  };
  ReplyMachine machine({OperationEntry::plain(failing)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  auto result = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_THAT(result, ErrorIs("boom"));
  EXPECT_EQ(log, std::vector<std::string>{"failing.step"});
}

TEST(ReplyMachine, AStorageErrorEndsTheTurn) {
  std::vector<std::string> log;
  auto replier = op("replier", log);
  replier->on_step = reply_to_user("hello");
  ReplyMachine machine({OperationEntry::plain(replier)}, {});
  MemorySession session({user_text("hi")});
  // The flag is set after the session has received its first message, so the failure hits the
  // write of the step's reply. The step itself succeeds, and the error returned is the storage
  // one.
  session.fail_store = true;
  TurnEvents turn;
  auto result = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_THAT(result, ErrorIs("disk full"));
}

// The interrupted entry cleans up first, then unanswered tool requests are answered once each in
// one message that also reaches the front end, then the other entries clean up.
TEST(ReplyMachine, CancellationInsideAnEntryRunsTheCleanUpInOrder) {
  std::vector<std::string> log;
  auto before = op("before", log);
  auto llm = op("llm", log);
  auto after = op("after", log);
  llm->on_step = [](const Session&, const StepContext& ctx) { return cancel_then_hang(ctx); };
  // The interrupt hook returns effects, which is how a half-finished answer can still be stored
  // after the step was cut off.
  llm->interrupt = [](const Session&) {
    std::vector<StepEffect> effects;
    effects.push_back(append(assistant_text("partial")));
    return effects;
  };
  // The request t1 appears twice and t2 has an answer further down. The clean-up should therefore
  // produce a single response for t1 and none for t2.
  auto reply = with_tool_request(with_tool_request(assistant_text("running"), "t1"), "t1");
  reply = with_tool_request(std::move(reply), "t2");
  auto answered = zelvo_provider_types::new_user_message();
  zelvo_provider_types::ToolResponse done;
  done.id = "t2";
  // A default-constructed result is enough to count as an answer; what matters is that a response
  // with the id exists.
  done.tool_result = zelvo_provider_types::mcp::CallToolResult{};
  answered.content.emplace_back(done);
  ReplyMachine machine({OperationEntry::plain(before), OperationEntry::plain(llm), OperationEntry::plain(after)}, {});
  MemorySession session({user_text("hi"), reply, answered});
  TurnEvents turn;
  auto final_snapshot = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_THAT(final_snapshot, HasValue());
  // The entry before the interrupted one had finished its step and the one after was not reached,
  // yet both still get on_interrupt, in entry order and after the interrupted entry.
  EXPECT_EQ(log, (std::vector<std::string>{"before.step", "llm.step", "llm.on_interrupt", "before.on_interrupt",
                                           "after.on_interrupt"}));
  const auto& conversation = session.conversation();
  // Three starting messages, then "partial" at index 3 and the closing responses at index 4. The
  // order matters because the interrupted entry may add to the conversation before unanswered
  // requests are looked for.
  ASSERT_EQ(conversation.size(), 5u);
  EXPECT_EQ(zelvo_provider_types::concat_text(conversation[3]), "partial");
  EXPECT_EQ(interrupted_ids(conversation[4]), std::vector<std::string>{"t1"});
  // Just the closing message is sent as an event, because "partial" was appended without being
  // emitted. Matching ids show that the front end and the store hold the same message.
  auto sent = turn.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, conversation[4].id);
}

TEST(ReplyMachine, CancellationBetweenEntriesRecordsNoInterruptedEntry) {
  std::vector<std::string> log;
  auto canceller = op("canceller", log);
  auto later = op("later", log);
  // The step cancels but returns normally, so no entry is in the middle of its work when the
  // machine notices. Clean-up then follows plain entry order, and "later" is cleaned up without
  // having been offered a step.
  canceller->on_step = [](const Session&, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    ctx.cancel.cancel();
    co_return std::optional<Step>{};
  };
  ReplyMachine machine({OperationEntry::plain(canceller), OperationEntry::plain(later)}, {});
  MemorySession session({user_text("hi"), with_tool_request(assistant_text("x"), "t1")});
  TurnEvents turn;
  ASSERT_TRUE(run_async(machine.run_steps(session, turn.ctx)));
  EXPECT_EQ(log, (std::vector<std::string>{"canceller.step", "canceller.on_interrupt", "later.on_interrupt"}));
  // The third message is the closing response for t1, which shows that requests are also closed
  // when no entry was interrupted.
  ASSERT_EQ(session.conversation().size(), 3u);
  EXPECT_EQ(interrupted_ids(session.conversation()[2]), std::vector<std::string>{"t1"});
}

TEST(ReplyMachine, AStepMadeWhileCancellingIsStoredAndTheTurnFinishesCancelled) {
  std::vector<std::string> log;
  auto op1 = op("op1", log);
  // The token is already cancelled when this step is returned. Its effects must still be stored,
  // since dropping them would lose work the operation has done; the turn then goes to clean-up
  // instead of starting another pass.
  op1->on_step = [](const Session&, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    ctx.cancel.cancel();
    Step step;
    step.effects.push_back(append(assistant_text("made anyway")));
    co_return step;
  };
  ReplyMachine machine({OperationEntry::plain(op1)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  ASSERT_TRUE(run_async(machine.run_steps(session, turn.ctx)));
  EXPECT_EQ(log, (std::vector<std::string>{"op1.step", "op1.on_interrupt"}));
  ASSERT_EQ(session.conversation().size(), 2u);
  EXPECT_EQ(zelvo_provider_types::concat_text(session.conversation()[1]), "made anyway");
  EXPECT_TRUE(turn.messages().empty());  // nothing unanswered: no clean-up message
}

TEST(ReplyMachine, AnErrorAfterCancellationCountsAsAnInterruption) {
  std::vector<std::string> log;
  auto first = op("first", log);
  auto failing = op("failing", log);
  // The same kind of return fails the turn in AnOperationErrorFailsTheTurnWithoutCleanUp. Because
  // the token is cancelled first, the error is not passed on, the run returns a value, and the
  // failing entry is cleaned up first as the interrupted one.
  failing->on_step = [](const Session&, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    ctx.cancel.cancel();
    co_return std::unexpected(AgentError{"stream closed"});
  };
  ReplyMachine machine({OperationEntry::plain(first), OperationEntry::plain(failing)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  ASSERT_TRUE(run_async(machine.run_steps(session, turn.ctx)));
  EXPECT_EQ(log, (std::vector<std::string>{"first.step", "failing.step", "failing.on_interrupt",
                                           "first.on_interrupt"}));
}

// A model-call operation that records the context it was given.
class RecordingModelCall : public ModelCallOperation {
 public:
  std::string_view name() const override { return "llm"; }
  // Wanting a call while a user message is last keeps the turn finite: the stored answer makes
  // this false on the next pass.
  bool wants_model_call(const Conversation& c) const override {
    return c.back().role == zelvo_provider_types::Role::User;
  }
  // An empty optional leaves the snapshot as it is, while a Session takes its place for the model
  // call that follows.
  boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_model_call(const Session& s) override {
    if (!replacement || s.conversation->back().role != zelvo_provider_types::Role::User)
      co_return std::optional<Session>{};
    Session replaced = s;
    // The extra message is added to the prepared snapshot and is not written to the store, so the
    // conversation seen by the call and the stored one can differ.
    replaced.conversation->push_back(user_text("added by preparation"));
    co_return replaced;
  }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> run_model_call(const Session&, const Conversation& c,
                                                                         const ModelCallContext& context,
                                                                         const StepContext&) override {
    seen_conversation_size = c.size();
    // Names are added to the list without clearing it, so a second model call would show up as
    // repeated names.
    for (const auto& t : context.tools) tool_names.push_back(t.name);
    Step step;
    step.effects.push_back(append(assistant_text("answer")));
    co_return step;
  }
  // Switches prepare_model_call from leaving the snapshot alone to returning one with an added
  // user message.
  bool replacement = false;
  std::size_t seen_conversation_size = 0;
  std::vector<std::string> tool_names;
};

ToolDefinition tool(std::string name) {
  ToolDefinition t;
  t.name = std::move(name);
  return t;
}

TEST(ReplyMachine, TheModelCallGetsEveryOperationsToolsInEntryOrder) {
  std::vector<std::string> log;
  auto a = op("a", log);
  auto b = op("b", log);
  // The operations a and b have no step script and serve just to offer tools. Two tools from a and
  // one from b show that order holds both between entries and within one entry.
  a->offered_tools = {tool("alpha"), tool("beta")};
  b->offered_tools = {tool("gamma")};
  auto llm = std::make_shared<RecordingModelCall>();
  llm->replacement = true;
  ReplyMachine machine({OperationEntry::plain(a), OperationEntry::plain(b), OperationEntry::model(llm)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  ASSERT_TRUE(run_async(machine.run_steps(session, turn.ctx)));
  EXPECT_EQ(llm->tool_names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(llm->seen_conversation_size, 2u);  // the prepared snapshot replaced the step's
  // The stored pair is "hi" and "answer", while the pair the call saw was "hi" and "added by
  // preparation". The equal sizes come from different messages.
  EXPECT_EQ(session.conversation().size(), 2u);
}

TEST(ReplyMachine, TwoOperationsOfferingOneToolNameFailTheTurn) {
  std::vector<std::string> log;
  auto a = op("a", log);
  auto b = op("b", log);
  // The clash is between operations, each of which has a valid list of its own. The turn fails
  // with the tool's name in the error.
  a->offered_tools = {tool("shell")};
  b->offered_tools = {tool("shell")};
  auto llm = std::make_shared<RecordingModelCall>();
  ReplyMachine machine({OperationEntry::plain(a), OperationEntry::plain(b), OperationEntry::model(llm)}, {});
  MemorySession session({user_text("hi")});
  TurnEvents turn;
  auto result = run_async(machine.run_steps(session, turn.ctx));
  ASSERT_THAT(result, ErrorIs("multiple operations registered tool 'shell'"));
}

TEST(CloseUnansweredToolRequests, AnswersEachUnansweredIdOnceKeepingTheRequestMetadata) {
  auto reply = with_tool_request(assistant_text("x"), "a");
  // The metadata goes on the first "a" request before a second "a" without metadata is added, so
  // the check below shows that the first request of an id supplies the response's metadata.
  std::get<zelvo_provider_types::ToolRequest>(reply.content.back()).metadata = nlohmann::ordered_json{{"k", 1}};
  reply = with_tool_request(std::move(reply), "a");
  reply = with_tool_request(std::move(reply), "b");
  auto closing = close_unanswered_tool_requests(std::vector<Message>{reply});
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->role, zelvo_provider_types::Role::User);
  EXPECT_EQ(interrupted_ids(*closing), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<zelvo_provider_types::ToolResponse>(closing->content[0]).metadata,
            (nlohmann::ordered_json{{"k", 1}}));
  // With nothing to close, the result is empty instead of a message without content, so callers
  // can skip storing and sending.
  EXPECT_FALSE(close_unanswered_tool_requests(std::vector<Message>{user_text("hi")}));
}

// The smallest concrete Operation: it supplies a name and inherits the rest, including the state
// functions. The returned view points into n_ and is valid while the object lives.
class Named : public Operation {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string_view name() const override { return n_; }

 private:
  std::string n_;
};

TEST(OperationState, IsKeptPerOperationAndKey) {
  Named retry("retry");
  Named steer("steer");
  zelvo_provider_types::MessageMetadata metadata;
  EXPECT_FALSE(retry.load_state(metadata, "attempts"));
  retry.save_state(metadata, "attempts", 1);
  // Saving under the same key replaces the value, so 2 is read back. The steer operation then uses
  // the same key in the same metadata without disturbing it, as state is kept apart by operation
  // name.
  retry.save_state(metadata, "attempts", 2);
  steer.save_state(metadata, "attempts", "other");
  EXPECT_EQ(retry.load_state(metadata, "attempts"), nlohmann::ordered_json(2));
  EXPECT_EQ(steer.load_state(metadata, "attempts"), nlohmann::ordered_json("other"));
  EXPECT_FALSE(retry.load_state(metadata, "missing"));
}

TEST(KickoffTail, StartsAtTheLastUserVisibleUserMessageWithoutToolResponses) {
  auto hidden = user_text("hidden note");
  hidden.metadata.user_visible = false;
  auto response = zelvo_provider_types::new_user_message();
  zelvo_provider_types::ToolResponse r;
  r.id = "t";
  r.tool_result = zelvo_provider_types::mcp::CallToolResult{};
  response.content.emplace_back(r);
  std::vector<Message> conversation{user_text("first"), assistant_text("a"), user_text("second"), hidden, response};
  // Searching from the end, the response at index 4 and the hidden note at 3 are passed over and
  // "second" at 2 is taken. The tail runs from there to the end, 5 - 2 = 3 messages, so the
  // skipped ones are still part of it.
  auto tail = kickoff_tail(conversation);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 3u);
  EXPECT_EQ(zelvo_provider_types::concat_text(tail->front()), "second");

  // With no visible user message, a hidden one is accepted as the start. A message that holds a
  // tool response is not, which is why the last case below gives an error.
  std::vector<Message> only_hidden{assistant_text("a"), hidden};
  auto fallback = kickoff_tail(only_hidden);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->size(), 1u);

  std::vector<Message> none{assistant_text("a"), response};
  auto missing = kickoff_tail(none);
  ASSERT_THAT(missing, ErrorIs("state machine conversation has no kickoff message"));
}

}  // namespace
