/*
 * Runs a ReplyMachine against a real session store in a temporary directory and reads its output
 * through a reply stream. The fixture creates a session holding one user message, wraps a scripted
 * operation in a MachineRun, and drain turns the stream into a list of texts. Work starts with the
 * first read, events come out in the order they were emitted, and a failure arrives as the last
 * item. Dropping the stream ends the run, which is watched through the count of running machines.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/core/machine_test_support.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo::session::test_support::TempDir;
using zelvo_testing::run_async;
namespace session = zelvo::session;

namespace {

using StepAnswer = AgentResult<std::optional<Step>>;

// Member order matters: the store is built from the directory's path, and members are destroyed in
// reverse, so the store's handle goes before the directory. Operations point at the log, so the
// fixture must outlive them.
struct StreamFixture {
  TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  std::string id;
  std::vector<std::string> log;

  StreamFixture() {
    auto created = run_async(session::create_session(*store, "/w", "s", session::SessionType::User,
                                                     zelvo::config::ZelvoMode::Auto));
    EXPECT_TRUE(created);
    id = created->id;
    // The stored user message gives the scripted steps something to answer.
    EXPECT_TRUE(run_async(session::add_message(*store, id, user_text("hi"))));
  }

  // Builds a new machine with a single plain entry and a new session object on the shared store,
  // so one test can start several runs on the same conversation.
  MachineRun run_of(std::shared_ptr<ScriptedOperation> op) {
    return MachineRun{std::make_shared<ReplyMachine>(std::vector<OperationEntry>{OperationEntry::plain(op)},
                                                     zelvo_common::CancellationToken{}),
                      std::make_shared<StateMachineSession>(store, id), nullptr, nullptr};
  }
};

// Reads the whole stream: message texts, then "error: ..." when it ends with one.
boost::asio::awaitable<std::vector<std::string>> drain(ReplyStreamPtr stream) {
  std::vector<std::string> out;
  // There are two layers to unwrap: an empty item means the end, while a present item holds either
  // an event or an error. Reading goes on after an error, which checks that the stream really ends
  // there. Events other than messages are passed over.
  while (auto item = co_await stream->next()) {
    if (!*item) {
      out.push_back("error: " + item->error().message);
      continue;
    }
    if (auto* m = std::get_if<MessageEvent>(&**item)) out.push_back(zelvo_provider_types::concat_text(m->message));
  }
  EXPECT_FALSE(co_await stream->next());  // ended streams stay ended
  co_return out;
}

TEST(ReplyStream, YieldsTheRunsEventsInOrderAndEnds) {
  StreamFixture f;
  auto op = std::make_shared<ScriptedOperation>("talker", &f.log);
  std::string seen_session;
  op->on_step = [&](const Session& s, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    if (s.conversation->back().role != zelvo_provider_types::Role::User) co_return std::optional<Step>{};
    // Read inside the step, because the session id has to be in place in the context where the
    // machine runs, not just in the caller.
    seen_session = zelvo_common::current_session_id().value_or("");
    // The loop does not suspend between messages, so the stream has to hold all of them until the
    // reader catches up, without losing or reordering any.
    for (int i = 0; i < 100; ++i) emit_message(ctx, assistant_text("part " + std::to_string(i)));
    Step step;
    // The message that emit_message returns is also the one stored. It comes after the hundred
    // parts, hence 101 texts with "part 99" at index 99.
    step.effects.push_back(append(emit_message(ctx, assistant_text("last"))));
    co_return step;
  };
  auto texts = run_async(drain(reply_stream(f.run_of(op), f.id, {})));
  ASSERT_EQ(texts.size(), 101u);
  EXPECT_EQ(texts.front(), "part 0");
  EXPECT_EQ(texts[99], "part 99");
  EXPECT_EQ(texts.back(), "last");
  EXPECT_EQ(seen_session, f.id);
}

TEST(ReplyStream, AFailedRunYieldsItsEventsThenTheError) {
  StreamFixture f;
  auto op = std::make_shared<ScriptedOperation>("failing", &f.log);
  op->on_step = [](const Session&, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    emit_message(ctx, assistant_text("before"));
    co_return std::unexpected(AgentError{"provider exploded"});
  };
  auto texts = run_async(drain(reply_stream(f.run_of(op), f.id, {})));
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "error: provider exploded"}));
}

TEST(ReplyStream, NothingRunsBeforeTheFirstReadAndDroppingTheStreamStopsTheRun) {
  StreamFixture f;
  auto op = std::make_shared<ScriptedOperation>("slow", &f.log);
  auto finished = std::make_shared<bool>(false);
  // The flag is shared by pointer, so it stays valid for the operation and can be read after the
  // stream has gone.
  op->on_step = [finished](const Session&, const StepContext& ctx) -> boost::asio::awaitable<StepAnswer> {
    emit_message(ctx, assistant_text("started"));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    *finished = true;
    co_return std::optional<Step>{};
  };
  // Dropping a stream that was not read leaves the log empty, so creating one does not start the
  // machine.
  auto unread = reply_stream(f.run_of(op), f.id, {});
  unread.reset();
  EXPECT_TRUE(f.log.empty());

  // The closure is a temporary that lives until the end of this full expression, which covers the
  // whole of run_async; the coroutine may therefore use its reference captures.
  run_async([&]() -> boost::asio::awaitable<void> {
    auto stream = reply_stream(f.run_of(op), f.id, {});
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first);
    // The run is counted for its session alone while it lasts.
    EXPECT_EQ(running_machine_runs(f.id), 1u);
    EXPECT_EQ(running_machine_runs("another session"), 0u);
    EXPECT_EQ(running_machine_runs(), 1u);
  }());
  // The stream went out of scope with the step still in its hour-long wait. The step neither
  // finished nor was followed by an on_interrupt entry, and the run counts are back at zero.
  EXPECT_EQ(f.log, std::vector<std::string>{"slow.step"});
  EXPECT_FALSE(*finished);
  EXPECT_EQ(running_machine_runs(f.id), 0u) << "the dropped stream's run ended";
  EXPECT_EQ(running_machine_runs(), 0u);
}

TEST(ReplyStream, AFinishedStreamHasNoItems) {
  auto stream = finished_reply_stream();
  EXPECT_EQ(stream->size_hint(), 0u);
  EXPECT_FALSE(run_async(stream->next()));
}

}  // namespace
