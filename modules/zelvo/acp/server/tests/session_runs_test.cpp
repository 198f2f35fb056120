/*
 * Checks that a session has at most one active run in the runtime shared by connections, and that
 * a run ends only under its own id. start_prompt_run registers a run and attaches the session to
 * the caller's connection, finish_prompt_run or an ActiveRunGuard ends it, and the registry from
 * active_runs shows the outcome. Two Served objects over the same SharedServices stand for two
 * clients. The last tests check the form of run ids and how service errors map to client errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "served_agent.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_errors.hpp"
#include "zelvo/acp/server/session_runs.hpp"
#include "zelvo/agents/active_runs.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using zelvo_testing::run_io;

TEST(SessionRuns, ASessionHasOneRunAcrossConnectionsAndTheSecondIsToldToSteer) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    auto& runs = *shared.services->runtime->active_runs();
    Served first(ex, shared.services);
    Served second(ex, shared.services);
    co_await first.initialize();
    co_await second.initialize();

    zelvo_common::CancellationToken one_cancel;
    auto one = co_await start_prompt_run(first.agent, stored.id, "run_one", one_cancel);
    EXPECT_TRUE(one.has_value());
    EXPECT_EQ(runs.current_id(stored.id), "run_one");
    // A successful start also attaches the session to this connection, which entry_matches looks
    // up by the connection's key.
    EXPECT_TRUE(shared.services->runtime->entry_matches(stored.id, first.agent->connection_key()));

    // The second connection is refused, and the refusal leaves its attachment as it was.
    auto two = co_await start_prompt_run(second.agent, stored.id, "run_two", zelvo_common::CancellationToken());
    EXPECT_FALSE(two.has_value());
    if (!two) {
      EXPECT_EQ(two.error().code, -32602);
      EXPECT_EQ(two.error().data, Json("session already has active run `run_one`; use _zelvo/unstable/session/steer"));
    }
    EXPECT_FALSE(shared.services->runtime->entry_matches(stored.id, second.agent->connection_key()));
    EXPECT_EQ(runs.current_id(stored.id), "run_one");

    // A stale finish changes nothing; the run's own finish frees the session.
    co_await finish_prompt_run(second.agent, stored.id, "run_two");
    EXPECT_EQ(runs.current_id(stored.id), "run_one");
    co_await finish_prompt_run(first.agent, stored.id, "run_one");
    EXPECT_EQ(runs.current_id(stored.id), std::nullopt);
    // An ordinary finish ends the run without cancelling its token, unlike the guard's destructor.
    EXPECT_FALSE(one_cancel.is_cancelled());
    auto three = co_await start_prompt_run(second.agent, stored.id, "run_three", zelvo_common::CancellationToken());
    EXPECT_TRUE(three.has_value());
    co_await finish_prompt_run(second.agent, stored.id, "run_three");
    co_await first.close();
    co_await second.close();
  });
}

TEST(SessionRuns, RefusedStartsRegisterNothing) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    auto& runs = *shared.services->runtime->active_runs();
    Served served(ex, shared.services);
    co_await served.initialize();

    // A reservation blocks a start although it has no run id, which is why current_id stays empty
    // below.
    EXPECT_TRUE(runs.reserve(stored.id));
    auto live = co_await start_prompt_run(served.agent, stored.id, "run_a", zelvo_common::CancellationToken());
    EXPECT_FALSE(live.has_value());
    if (!live) {
      EXPECT_EQ(live.error().data, Json("session already has an active Live run"));
    }
    EXPECT_EQ(runs.current_id(stored.id), std::nullopt);
    // Released so that the next refusal can come only from the closed mark.
    runs.release_reservation(stored.id);

    {
      auto guard = co_await served.agent->sessions_mutex.lock();
      served.agent->closed_sessions.insert(stored.id);
    }
    auto closed = co_await start_prompt_run(served.agent, stored.id, "run_b", zelvo_common::CancellationToken());
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_EQ(closed.error().code, -32002);
      EXPECT_EQ(closed.error().data, Json("Session not found: " + stored.id));
    }
    EXPECT_FALSE(runs.is_active(stored.id));
    co_await served.close();
  });
}

TEST(SessionRuns, TheRunGuardCancelsAndEndsOnlyItsOwnRun) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto& runs = *shared.services->runtime->active_runs();
    zelvo_common::CancellationToken first;
    EXPECT_TRUE(runs.begin("s1", "run_first", first).has_value());
    {
      // Nothing happens inside the block; the destructor at its end cancels the token and ends the
      // run.
      ActiveRunGuard guard("s1", "run_first", shared.services, first);
    }
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_EQ(runs.current_id("s1"), std::nullopt);

    // A late guard of an earlier run leaves the newer run alone.
    zelvo_common::CancellationToken newer;
    EXPECT_TRUE(runs.begin("s1", "run_newer", newer).has_value());
    {
      // Same session, older run id: the id has to match as well, so run_newer stays registered and
      // its token untouched.
      ActiveRunGuard late("s1", "run_first", shared.services, zelvo_common::CancellationToken());
    }
    EXPECT_EQ(runs.current_id("s1"), "run_newer");
    EXPECT_FALSE(newer.is_cancelled());
    EXPECT_TRUE(runs.finish("s1", "run_newer"));
    // With no co_await in the body, this makes the lambda a coroutine that yields the
    // awaitable<void> it declares.
    co_return;
  });
}

TEST(SessionRuns, ARunIdIsRunAndAUuid) {
  auto id = new_run_id();
  // Four characters of prefix and 36 of UUID. ASSERT_ stops here on a wrong size, before the
  // indexing below.
  ASSERT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("run_"));
  // The UUID's first hyphen is at its index 8, so 4 + 8 = 12.
  EXPECT_EQ(id[12], '-');
  // The version digit is at UUID index 14, so 4 + 14 = 18.
  EXPECT_EQ(id[18], '4');
  EXPECT_NE(new_run_id(), id);
}

TEST(SessionRuns, ServiceFailuresBecomeTheClientsErrors) {
  using Kind = agents::AgentError::Kind;
  // AuthRequired wins over the requested InvalidParams, and neither the context text nor "token
  // expired" is passed on.
  auto sign_in = map_session_error(agents::AgentError("token expired", Kind::AuthRequired), "Failed to start retry",
                                   SessionErrorKind::InvalidParams);
  EXPECT_EQ(sign_in.code, -32000);
  EXPECT_EQ(sign_in.message, "Authentication required");
  EXPECT_EQ(sign_in.data, std::nullopt);
  auto plain = map_session_error(agents::AgentError("session already has an active turn", Kind::ActiveTurn),
                                 "Failed to start retry", SessionErrorKind::InvalidParams);
  EXPECT_EQ(plain.code, -32602);
  EXPECT_EQ(plain.data, Json("Failed to start retry: session already has an active turn"));
  // Without a kind, the third argument picks the code, and data joins the context and the message
  // with a colon.
  auto internal = map_session_error(agents::AgentError("disk full"), "Failed to update", SessionErrorKind::Internal);
  EXPECT_EQ(internal.code, -32603);
  EXPECT_EQ(internal.data, Json("Failed to update: disk full"));
}

}  // namespace
}  // namespace zelvo::acp
