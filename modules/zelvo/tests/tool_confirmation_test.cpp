#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"

using namespace zelvo::agents;
using zelvo_provider_types::Permission;
using zelvo_testing::ErrorIs;

namespace {

TEST(ToolConfirmationCoordinator, OneTurnPermitPerSessionUntilItIsDropped) {
  ToolConfirmationCoordinator coordinator;
  auto entry = coordinator.for_session("a");
  EXPECT_EQ(entry, coordinator.for_session("a"));
  EXPECT_FALSE(coordinator.turn_in_progress("a"));
  {
    auto permit = entry->try_begin_turn();
    ASSERT_TRUE(permit);
    EXPECT_TRUE(coordinator.turn_in_progress("a"));
    auto second = entry->try_begin_turn();
    ASSERT_THAT(second, ErrorIs("session already has an active turn"));
    EXPECT_TRUE(coordinator.for_session("b")->try_begin_turn());  // other sessions are free
    auto moved = std::move(*permit);
    EXPECT_TRUE(coordinator.turn_in_progress("a"));
  }
  EXPECT_FALSE(coordinator.turn_in_progress("a"));
  EXPECT_TRUE(entry->try_begin_turn());
  coordinator.remove_session("a");
  EXPECT_FALSE(coordinator.turn_in_progress("a"));
}

TEST(ToolConfirmationCoordinator, AnswersAreRecordedOnceForTrackedRequests) {
  ToolConfirmationEntry entry;
  auto unknown = entry.answer("t1", ConfirmationAnswered{Permission::AllowOnce});
  ASSERT_THAT(unknown, ErrorIs("tool confirmation request is no longer active"));
  entry.track("t1");
  EXPECT_TRUE(entry.is_pending("t1"));
  EXPECT_FALSE(entry.decision("t1"));
  ASSERT_TRUE(entry.answer("t1", ConfirmationAnswered{Permission::AlwaysAllow}));
  auto twice = entry.answer("t1", ConfirmationAnswered{Permission::DenyOnce});
  ASSERT_THAT(twice, ErrorIs("tool confirmation request was already answered"));
  EXPECT_EQ(entry.decision("t1"), ConfirmationAnswered{Permission::AlwaysAllow});
  entry.clear();
  EXPECT_FALSE(entry.is_pending("t1"));
}

TEST(ToolConfirmationCoordinator, AnAnswerWakesTheWaitingTaskAndCancellationEndsTheWait) {
  boost::asio::io_context io;
  auto entry = std::make_shared<ToolConfirmationEntry>();
  entry->track("t1");
  entry->track("t2");
  std::optional<ConfirmationAnswered> first;
  std::optional<ConfirmationAnswered> second{ConfirmationAnswered{}};
  zelvo_common::CancellationToken cancel_second;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    first = co_await entry->wait_for_answer("t1", zelvo_common::CancellationToken{});
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    second = co_await entry->wait_for_answer("t2", cancel_second);
  }, boost::asio::detached);
  boost::asio::post(io, [&] {
    EXPECT_TRUE(entry->answer("t1", ConfirmationAnswered{Permission::DenyOnce}));
    cancel_second.cancel();
  });
  io.run();
  EXPECT_EQ(first, ConfirmationAnswered{Permission::DenyOnce});
  EXPECT_FALSE(second);
}

TEST(ToolConfirmationCoordinator, TurnAnswersTellAWaitingTurnWhetherToRunAgain) {
  ToolConfirmationEntry entry;
  auto snapshot = entry.turn_answers();
  EXPECT_EQ(snapshot.answers, TurnAnswers::Waiting);  // nothing tracked yet
  entry.track("t1");
  entry.track("t2");
  EXPECT_EQ(entry.turn_answers().answers, TurnAnswers::Waiting);
  EXPECT_FALSE(snapshot.changed.is_cancelled());
  ASSERT_TRUE(entry.answer("t1", ConfirmationAnswered{std::nullopt}));
  EXPECT_TRUE(snapshot.changed.is_cancelled());  // the answer wakes a waiter on the old snapshot
  EXPECT_EQ(entry.turn_answers().answers, TurnAnswers::Waiting);  // t2 still pending
  ASSERT_TRUE(entry.answer("t2", ConfirmationAnswered{std::nullopt}));
  EXPECT_EQ(entry.turn_answers().answers, TurnAnswers::ProviderOnly);
  entry.clear();
  entry.track("t3");
  entry.track("t4");
  ASSERT_TRUE(entry.answer("t3", ConfirmationAnswered{std::nullopt}));
  ASSERT_TRUE(entry.answer("t4", ConfirmationAnswered{Permission::DenyOnce}));
  EXPECT_EQ(entry.turn_answers().answers, TurnAnswers::Resume);
}

TEST(AsyncMutex, WaitersTakeTheLockInTurn) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  int inside = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      EXPECT_EQ(++inside, 1);
      co_await boost::asio::post(io, boost::asio::use_awaitable);
      order.push_back(i);
      --inside;
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(order.size(), 3u);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
