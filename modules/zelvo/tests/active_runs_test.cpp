/*
 * Pins down the bookkeeping that allows one run at a time on a session, where a run has a turn id
 * and a cancellation token. A session becomes active through begin, or through reserve followed by
 * attach, and is free again once neither a run nor a reservation is left. The first tests drive
 * the registry directly and compare the kind of a refusal and the turn id it carries. The last two
 * go through start_delegated_run, which attaches to a reserved session and hands back a task that
 * the caller still has to run.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/async_run.hpp"
#include "testing/core/agent_error_printer.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/active_runs.hpp"

using namespace zelvo::agents;
using zelvo_common::CancellationToken;
using zelvo_testing::run_async;
using Kind = ActiveRunError::Kind;
using zelvo_testing::ErrorIs;

namespace {

TEST(ActiveRuns, ASecondRunIsRefusedWithTheRunningTurnsIdAndLeavesItInPlace) {
  ActiveRuns runs;
  CancellationToken first;
  ASSERT_TRUE(runs.begin("s", "t1", first));
  auto second = runs.begin("s", "t2", CancellationToken{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (ActiveRunError{Kind::Busy, "t1"}));
  EXPECT_EQ(runs.current_id("s"), "t1");
  auto token = runs.cancel_token("s");
  ASSERT_TRUE(token);
  // A fresh token would be just as uncancelled, so identity is compared: the refused begin must
  // not have replaced the first token.
  EXPECT_TRUE(token->same_as(first));
  // Other sessions are independent.
  EXPECT_TRUE(runs.begin("other", "t3", CancellationToken{}));
  // The session has an entry, but with a run in it, so attach answers Busy with t1 and not
  // NotReserved.
  auto attached = runs.attach("s", "t4", CancellationToken{});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), (ActiveRunError{Kind::Busy, "t1"}));
}

TEST(ActiveRuns, OnlyTheCurrentTurnIdFinishesARunAndItsTokenIsNotCancelled) {
  ActiveRuns runs;
  CancellationToken token;
  ASSERT_TRUE(runs.begin("s", "t1", token));
  // Session and id must both match: here the id is wrong, in the next check the session has no
  // entry.
  EXPECT_FALSE(runs.finish("s", "stale"));
  EXPECT_FALSE(runs.finish("other", "t1"));
  EXPECT_EQ(runs.current_id("s"), "t1");
  EXPECT_TRUE(runs.finish("s", "t1"));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(runs.is_active("s"));
  EXPECT_FALSE(runs.current_id("s"));
  // The entry went with the first finish, so a repeated one finds nothing and returns false.
  EXPECT_FALSE(runs.finish("s", "t1"));
  // The session is free for the next run, and an old id cannot end it.
  ASSERT_TRUE(runs.begin("s", "t2", CancellationToken{}));
  EXPECT_FALSE(runs.finish("s", "t1"));
  EXPECT_EQ(runs.current_id("s"), "t2");
}

TEST(ActiveRuns, CancelReachesOnlyTheRunningTurn) {
  ActiveRuns runs;
  CancellationToken a;
  CancellationToken b;
  ASSERT_TRUE(runs.begin("a", "t1", a));
  ASSERT_TRUE(runs.begin("b", "t2", b));
  runs.cancel("a");
  runs.cancel("none");
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  // Cancelling does not end the run: its turn finishes it.
  EXPECT_EQ(runs.current_id("a"), "t1");
}

TEST(ActiveRuns, ALiveVoiceReservationRefusesRunsButTakesAnAttachedOne) {
  ActiveRuns runs;
  ASSERT_TRUE(runs.reserve("s"));
  EXPECT_FALSE(runs.reserve("s"));
  EXPECT_TRUE(runs.is_active("s"));
  // A bare reservation makes the session active without a token or an id, so is_active alone does
  // not mean that a turn is running.
  EXPECT_FALSE(runs.cancel_token("s"));
  EXPECT_FALSE(runs.current_id("s"));
  auto begun = runs.begin("s", "t1", CancellationToken{});
  ASSERT_FALSE(begun);
  // There is no turn to name, so the id is empty; the kind tells this case from Busy.
  EXPECT_EQ(begun.error(), (ActiveRunError{Kind::Reserved, ""}));

  CancellationToken token;
  ASSERT_TRUE(runs.attach("s", "t2", token));
  EXPECT_EQ(runs.current_id("s"), "t2");
  // The run ends; the reservation keeps the session active until it is released.
  EXPECT_TRUE(runs.finish("s", "t2"));
  EXPECT_TRUE(runs.is_active("s"));
  EXPECT_FALSE(runs.reserve("s"));
  runs.release_reservation("s");
  EXPECT_FALSE(runs.is_active("s"));
  EXPECT_TRUE(runs.reserve("s"));
}

TEST(ActiveRuns, ReleasingAReservationDuringARunLeavesTheRunForItsFinish) {
  ActiveRuns runs;
  ASSERT_TRUE(runs.reserve("s"));
  ASSERT_TRUE(runs.attach("s", "t1", CancellationToken{}));
  runs.release_reservation("s");
  EXPECT_TRUE(runs.is_active("s"));
  EXPECT_EQ(runs.current_id("s"), "t1");
  // Not reserved any more: a run ending removes the entry, and begin sees Busy, not Reserved.
  auto begun = runs.begin("s", "t2", CancellationToken{});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), (ActiveRunError{Kind::Busy, "t1"}));
  EXPECT_TRUE(runs.finish("s", "t1"));
  EXPECT_FALSE(runs.is_active("s"));
}

TEST(ActiveRuns, AttachNeedsAnEntryAndReserveNeedsNone) {
  ActiveRuns runs;
  auto attached = runs.attach("s", "t1", CancellationToken{});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), (ActiveRunError{Kind::NotReserved, ""}));
  // A failed attach must leave no entry behind, or the begin below would be refused.
  EXPECT_FALSE(runs.is_active("s"));
  ASSERT_TRUE(runs.begin("s", "t1", CancellationToken{}));
  EXPECT_FALSE(runs.reserve("s"));
  // Releasing a reservation that was never made changes nothing.
  runs.release_reservation("s");
  EXPECT_EQ(runs.current_id("s"), "t1");
}

TEST(ActiveRuns, ServicesAreSetOnce) {
  ActiveRuns runs;
  runs.set_services({});
  try {
    runs.set_services({});
    FAIL() << "a second registration must not pass";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "active run services already set");
  }
}

TEST(ActiveRuns, RefusalTextsOfARunStart) {
  // Busy puts the turn id into its text and Reserved has none to show; both map to ActiveTurn, so
  // a caller can go by the kind alone.
  EXPECT_EQ(run_start_refusal(ActiveRunError{Kind::Busy, "run_7"}),
            AgentError("session already has active run `run_7`; use _zelvo/unstable/session/steer",
                       AgentError::Kind::ActiveTurn));
  EXPECT_EQ(run_start_refusal(ActiveRunError{Kind::Reserved, ""}),
            AgentError("session already has an active Live run", AgentError::Kind::ActiveTurn));
}

TEST(DelegatedRun, RunsOnAReservedSessionWithItsOwnTurnIdAndToken) {
  ActiveRuns runs;
  ASSERT_TRUE(runs.reserve("s"));
  std::string seen_id;
  bool saw_cancel = false;
  // Captures that must live as long as the task, not as long as the call that made it.
  std::string label = std::string(64, 'x');
  // A coroutine lambda reads its captures through the closure object, not from its own frame, so
  // the closure has to be kept alive until the body has finished.
  auto task = start_delegated_run(runs, "s", [&, label](std::string turn_id, CancellationToken cancel)
                                                 -> boost::asio::awaitable<void> {
    seen_id = turn_id;
    EXPECT_EQ(label.size(), 64u);
    // Cancelling through the registry shows that the token handed to the body is the one the
    // registry holds.
    runs.cancel("s");
    saw_cancel = cancel.is_cancelled();
    co_return;
  });
  ASSERT_TRUE(task);
  // The call itself registers the run, so the session is taken before the task's first step.
  auto running = runs.current_id("s");
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->starts_with("run_"));
  // The prefix run_ takes 4 characters and the generated part 36, 40 in all.
  EXPECT_EQ(running->size(), 4u + 36u);
  EXPECT_TRUE(seen_id.empty());  // nothing runs before the task is spawned
  run_async(std::move(*task));
  EXPECT_EQ(seen_id, *running);
  EXPECT_TRUE(saw_cancel);
}

TEST(DelegatedRun, ARefusedDelegationStartsNothing) {
  ActiveRuns runs;
  bool ran = false;
  auto body = [&](std::string, CancellationToken) -> boost::asio::awaitable<void> {
    ran = true;
    co_return;
  };
  auto no_entry = start_delegated_run(runs, "s", body);
  // A session without a reservation and, below, one with a running turn give the caller the same
  // text.
  ASSERT_THAT(no_entry, ErrorIs("Zelvo is already working on a task."));
  EXPECT_FALSE(runs.is_active("s"));

  ASSERT_TRUE(runs.begin("busy", "t1", CancellationToken{}));
  auto busy = start_delegated_run(runs, "busy", body);
  ASSERT_THAT(busy, ErrorIs("Zelvo is already working on a task."));
  EXPECT_EQ(runs.current_id("busy"), "t1");
  EXPECT_FALSE(ran);
}

}  // namespace
