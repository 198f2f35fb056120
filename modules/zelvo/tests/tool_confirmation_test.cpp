/*
 * Exercises how tool-confirmation requests are registered, answered and waited for, how a
 * session's turn is admitted and released, and how permissions go to JSON and back. One
 * ToolConfirmationCoordinator holds the requests, the extension lease and the active-turn mark of
 * a session, and a CoordinatorTable hands out the same coordinator for the same session id.
 * Waiting is a coroutine on an io_context driven by hand: a test spawns the wait, settles the loop
 * until the coroutine suspends, changes the coordinator, and settles again to see whether the
 * result has arrived. The permission tests stand apart and need no coordinator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"

using namespace zelvo::agents;
using zelvo_provider_types::Permission;
using zelvo_testing::ErrorIs;

namespace {

// Runs whatever is ready on the loop, including what becomes ready meanwhile.
void settle(boost::asio::io_context& io) {
  // poll() leaves the context stopped once it runs out of work, and a stopped context returns from
  // the next poll() at once. Without the restart, a second settle() on the same loop would run
  // nothing.
  io.restart();
  io.poll();
}

// Builds a lease with no extensions. The tests compare it by pointer, so its contents don't
// matter.
std::shared_ptr<ExtensionLease> some_lease(const std::string& session_id) {
  return std::make_shared<ExtensionLease>(session_id, std::nullopt,
                                          std::vector<std::shared_ptr<const ExtensionEntry>>{});
}

// An unknown id and an id that was already answered are refused with different messages, so a
// caller can tell a stale request from a repeated answer.
TEST(ToolConfirmationCoordinator, RequestsAreAnsweredOnceAndKeepTheirFirstAnswer) {
  auto coordinator = std::make_shared<ToolConfirmationCoordinator>();
  ASSERT_THAT(coordinator->answer("t1", Permission::AllowOnce), ErrorIs("tool confirmation request is no longer active"));
  EXPECT_FALSE(coordinator->is_pending("t1"));
  EXPECT_FALSE(coordinator->decision("t1"));  // never registered

  coordinator->register_request("t1");
  EXPECT_TRUE(coordinator->is_pending("t1"));
  EXPECT_FALSE(coordinator->decision("t1"));  // pending
  ASSERT_TRUE(coordinator->answer("t1", Permission::AlwaysAllow));
  // A second answer is refused, also when it repeats the first; a second registration changes nothing.
  for (auto again : {Permission::DenyOnce, Permission::AlwaysAllow}) {
    ASSERT_THAT(coordinator->answer("t1", again), ErrorIs("tool confirmation request was already answered"));
  }
  // If registering again reset the entry, the decision below would be empty instead of
  // AlwaysAllow.
  coordinator->register_request("t1");
  EXPECT_EQ(coordinator->decision("t1"), ConfirmationAnswered{Permission::AlwaysAllow});

  // Answered without a permission: still registered, with an empty inner decision.
  coordinator->register_request("t2");
  ASSERT_TRUE(coordinator->answer("t2", std::nullopt));
  // is_pending() reports that the id is registered, not that its answer is outstanding: it stays
  // true after the answer and turns false after clear().
  EXPECT_TRUE(coordinator->is_pending("t2"));
  // Two levels of optional: the outer one is empty until an answer comes, the inner permission is
  // empty when the answer carried none.
  ASSERT_TRUE(coordinator->decision("t2"));
  EXPECT_EQ(coordinator->decision("t2")->permission, std::nullopt);
  ASSERT_THAT(coordinator->answer("t2", Permission::AllowOnce), ErrorIs("tool confirmation request was already answered"));

  coordinator->clear();
  EXPECT_FALSE(coordinator->is_pending("t1"));
  ASSERT_THAT(coordinator->answer("t1", Permission::AllowOnce), ErrorIs("tool confirmation request is no longer active"));
}

// The wait gives true as soon as one of the answers carried a permission, and that includes
// DenyOnce and Cancel. It gives false when none did.
struct WaitCase {
  const char* name;
  std::vector<std::optional<Permission>> answers;  // for requests r0, r1, ... in order
  bool expected;
};

class WaitForAnswers : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForAnswers, ReturnsOnceNothingIsPending) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  auto coordinator = std::make_shared<ToolConfirmationCoordinator>();
  // The requests are registered before the wait is spawned, because a wait that finds nothing
  // registered doesn't return.
  for (std::size_t i = 0; i < c.answers.size(); ++i) coordinator->register_request("r" + std::to_string(i));
  std::optional<bool> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await coordinator->wait_for_answers({}); },
      boost::asio::detached);
  // With two answers the loop settles after zero and after one of them and must still find no
  // result; the settle after the loop sees the second answer and gets the value.
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    settle(io);
    EXPECT_FALSE(result) << "returned with r" << i << " still pending";
    ASSERT_TRUE(coordinator->answer("r" + std::to_string(i), c.answers[i]));
  }
  settle(io);
  EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WaitForAnswers,
    ::testing::Values(WaitCase{"OnePermission", {Permission::AllowOnce}, true},
                      WaitCase{"TwoPermissions", {Permission::DenyOnce, Permission::AlwaysAllow}, true},
                      WaitCase{"NoneWithAPermission", {std::nullopt, std::nullopt}, false},
                      WaitCase{"OneOfTwoWithAPermission", {std::nullopt, Permission::Cancel}, true}),
    [](const auto& info) { return info.param.name; });

TEST(ToolConfirmationCoordinator, WaitingWithNoRequestsLastsUntilOneIsRegisteredAndAnswered) {
  boost::asio::io_context io;
  auto coordinator = std::make_shared<ToolConfirmationCoordinator>();
  std::optional<bool> result;
  // The default token passed to the wait is cancelled by nobody, so an answer is the one thing
  // here that can end it.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await coordinator->wait_for_answers({}); },
      boost::asio::detached);
  settle(io);
  EXPECT_FALSE(result);
  coordinator->clear();  // wakes the waiter, which finds nothing registered and waits on
  settle(io);
  EXPECT_FALSE(result);
  coordinator->register_request("late");
  settle(io);
  EXPECT_FALSE(result);
  ASSERT_TRUE(coordinator->answer("late", Permission::AllowOnce));
  settle(io);
  EXPECT_EQ(result, true);
}

// True doesn't prove that a permission was given, since a cancelled wait gives it too. A caller
// has to look at its token to tell the two apart.
TEST(ToolConfirmationCoordinator, CancellationEndsTheWaitWithTrue) {
  for (const bool with_request : {false, true}) {
    boost::asio::io_context io;
    auto coordinator = std::make_shared<ToolConfirmationCoordinator>();
    if (with_request) coordinator->register_request("open");
    zelvo_common::CancellationToken cancel;
    std::optional<bool> result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result = co_await coordinator->wait_for_answers(cancel); },
        boost::asio::detached);
    settle(io);
    EXPECT_FALSE(result) << with_request;
    cancel.cancel();
    settle(io);
    EXPECT_EQ(result, true) << with_request;
    // Cancelling ends the wait but neither answers nor removes the request: "open" is still
    // registered if it was before.
    EXPECT_EQ(coordinator->is_pending("open"), with_request);
  }
}

TEST(ToolConfirmationCoordinator, OneTurnAtATimeAndEachStartsClean) {
  CoordinatorTable table;
  auto coordinator = table.for_session("a");
  EXPECT_EQ(coordinator, table.for_session("a"));
  EXPECT_FALSE(table.has_active_turn("a"));
  {
    // The guard stands for the running turn. Its destruction at the end of this block is what
    // frees the session.
    auto guard = coordinator->try_begin_turn();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(table.has_active_turn("a"));
    ASSERT_THAT(coordinator->try_begin_turn(), ErrorIs("session already has an active turn"));
    // The guard for "b" is a temporary and is released at the end of this statement.
    EXPECT_TRUE(table.for_session("b")->try_begin_turn());  // other sessions are free
    coordinator->register_request("left-over");
    coordinator->set_extension_lease(some_lease("a"));
    // Moving hands the turn over to the new guard. If the moved-from guard still released it, or
    // the move itself did, the session would be free too early.
    auto moved = std::move(*guard);
    EXPECT_TRUE(table.has_active_turn("a"));
  }
  EXPECT_FALSE(table.has_active_turn("a"));

  // The next admission resets what the last turn left.
  auto next = coordinator->try_begin_turn();
  ASSERT_TRUE(next);
  // The left-over request had kept the lease past the end of the last turn, so reset() has both of
  // them to remove.
  coordinator->reset();
  EXPECT_FALSE(coordinator->is_pending("left-over"));
  EXPECT_EQ(coordinator->extension_lease(), nullptr);
}

// A registered request keeps the lease in the coordinator after the guard is gone; with no request
// the release drops it. In both cases the next turn can begin.
TEST(ToolConfirmationCoordinator, ReleasingTheTurnKeepsTheLeaseOnlyWhileRequestsAreRegistered) {
  for (const bool registered : {false, true}) {
    auto coordinator = std::make_shared<ToolConfirmationCoordinator>();
    auto lease = some_lease("s");
    {
      auto guard = coordinator->try_begin_turn();
      ASSERT_TRUE(guard);
      coordinator->set_extension_lease(lease);
      if (registered) coordinator->register_request("r1");
    }
    EXPECT_EQ(coordinator->extension_lease(), registered ? lease : nullptr) << registered;
    EXPECT_TRUE(coordinator->try_begin_turn()) << registered;
  }
}

// Removing a session from the table drops the table's reference and ends nothing. The guard keeps
// the old coordinator usable, while the table builds a new one for the same id that shares no
// request and no turn with it.
TEST(ToolConfirmationCoordinator, ATurnOutlivesItsCoordinatorsTableEntry) {
  CoordinatorTable table;
  EXPECT_FALSE(table.has_active_turn("gone"));
  auto old = table.for_session("gone");
  auto guard = old->try_begin_turn();
  ASSERT_TRUE(guard);
  old->register_request("r1");

  table.remove_session("gone");
  table.remove_session("gone");  // a missing entry is no error
  EXPECT_FALSE(table.has_active_turn("gone"));
  auto fresh = table.for_session("gone");
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(fresh->is_pending("r1"));
  EXPECT_TRUE(fresh->try_begin_turn());

  // The turn still holding the old coordinator goes on with it.
  EXPECT_EQ(guard->coordinator(), old);
  EXPECT_TRUE(old->has_active_turn());
  // The answer reaches the old coordinator, where r1 was registered; the fresh one doesn't know
  // the id.
  EXPECT_TRUE(old->answer("r1", Permission::AllowOnce));
}

// These names are the stored and transmitted form of the values, so renaming one breaks the
// reading of JSON written earlier.
TEST(PermissionJson, EveryValueIsWrittenAsItsNameAndReadBack) {
  const std::vector<std::pair<Permission, std::string>> names{{Permission::AlwaysAllow, "always_allow"},
                                                              {Permission::AllowOnce, "allow_once"},
                                                              {Permission::Cancel, "cancel"},
                                                              {Permission::DenyOnce, "deny_once"},
                                                              {Permission::AlwaysDeny, "always_deny"}};
  for (const auto& [permission, name] : names) {
    zelvo_common::ValueJsonWriter writer;
    zelvo_provider_types::write_json(writer, permission);
    EXPECT_EQ(writer.take(), nlohmann::ordered_json(name));
    const auto node = zelvo_common::JsonNode::from_json(nlohmann::ordered_json(name));
    // The comparison holds only if the read succeeded and gave the same value, so a failed read
    // shows up here as well.
    EXPECT_EQ(zelvo_provider_types::read_permission(node), permission) << name;
  }
}

// Matching is exact: other case, camel case, the enumerator's own spelling and a shortened name
// are refused, and the message quotes the input and lists the accepted names.
TEST(PermissionJson, NamesOutsideTheFiveAreRefused) {
  for (const auto* text : {"Always_Allow", "alwaysAllow", "AllowOnce", "DENY_ONCE", "allow"}) {
    const auto node = zelvo_common::JsonNode::from_json(nlohmann::ordered_json(text));
    auto read = zelvo_provider_types::read_permission(node);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().message,
                ::testing::HasSubstr(std::string("unknown variant `") + text +
                                     "`, expected one of `always_allow`, `allow_once`, `cancel`, `deny_once`, "
                                     "`always_deny`"));
  }
  // A value that isn't a string is refused too.
  const auto number = zelvo_common::JsonNode::from_json(nlohmann::ordered_json(1));
  EXPECT_FALSE(zelvo_provider_types::read_permission(number));
}

}  // namespace
