/*
 * Drives session/prompt and the retry request through a served agent and checks the order of what
 * the client reads: a notice with the run's id, where the path has one a notice with null, then
 * the answer. Served::call returns the next message whatever its kind, so tests that expect
 * notices use send and receive instead. The sessions have no provider, so a turn that starts ends
 * in a known error. Tests prepare runs and messages directly in the shared runtime and store, and
 * look there again after the answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using zelvo_testing::run_io;

Json prompt_params(const std::string& session_id) {
  return Json{{"sessionId", session_id}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hello"}}})}};
}

Json request(int id, std::string method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// The active-run id a session_info_update notice carries (null when the run ended).
Json active_run_of(const Json& notice) {
  EXPECT_EQ(notice["method"], "session/update") << notice.dump();
  EXPECT_EQ(notice["params"]["update"]["sessionUpdate"], "session_info_update") << notice.dump();
  return notice["params"]["update"]["_meta"]["zelvo"]["activeRunId"];
}

awaitable<void> add_text(SharedServices& shared, const std::string& session_id, zelvo_provider_types::Message message,
                         std::string text) {
  // The caller's message decides the role, user or assistant; the text is put in before the store
  // sees it.
  message = zelvo_provider_types::with_text(std::move(message), text);
  auto added = co_await session::add_message(*shared.services->store, session_id, message);
  EXPECT_TRUE(added.has_value());
}

TEST(RunWork, APromptForASessionNobodyCanServeIsRefusedWithoutANotice) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    Served served(ex, shared.services);
    co_await served.initialize();
    // The store in the fresh directory holds no sessions, so this id cannot be found.
    Json params = prompt_params("20260101_404");
    Json answer = co_await served.call(1, "session/prompt", params);
    // A notice has no error member, so one sent ahead of the answer would fail this check.
    EXPECT_EQ(answer["error"]["code"], -32002) << answer.dump();
    EXPECT_EQ(answer["error"]["data"], "Session not found: 20260101_404");
    co_await served.close();
  });
}

TEST(RunWork, ASecondPromptIsToldToSteerAndTheRunningOneIsUndisturbed) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    auto& runs = *shared.services->runtime->active_runs();
    zelvo_common::CancellationToken running;
    // The run is entered directly, under an id the agent did not make, so the refusal text can be
    // matched to it. The test keeps the token to see whether the refused prompt cancels anything.
    EXPECT_TRUE(runs.begin(stored.id, "run_elsewhere", running).has_value());
    Served served(ex, shared.services);
    co_await served.initialize();
    // The refusal is the first thing the client hears: no active-run notice comes before it.
    Json params = prompt_params(stored.id);
    Json answer = co_await served.call(1, "session/prompt", params);
    EXPECT_EQ(answer["id"], 1) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32602);
    EXPECT_EQ(answer["error"]["data"], "session already has active run `run_elsewhere`; use _zelvo/unstable/session/steer");
    EXPECT_EQ(runs.current_id(stored.id), "run_elsewhere");
    EXPECT_FALSE(running.is_cancelled());
    // The refused prompt must not have removed the entry, so it can still be finished under its
    // own id.
    EXPECT_TRUE(runs.finish(stored.id, "run_elsewhere"));
    co_await served.close();
  });
}

TEST(RunWork, AFailedPromptTellsTheClientOfItsRunAndThenThatNoneIsActive) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    Served served(ex, shared.services);
    co_await served.initialize();
    Json prompt = request(1, "session/prompt", prompt_params(stored.id));
    // One request yields three messages here, read one by one: the run's id, null, then the answer
    // with id 1.
    co_await served.send(prompt);
    Json started = co_await served.receive();
    Json run_id = active_run_of(started);
    // The rest of the id is not fixed, so only its prefix is checked.
    EXPECT_TRUE(run_id.is_string() && run_id.get<std::string>().starts_with("run_")) << started.dump();
    Json ended = co_await served.receive();
    EXPECT_TRUE(active_run_of(ended).is_null()) << ended.dump();
    Json answer = co_await served.receive();
    EXPECT_EQ(answer["id"], 1) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
    // A session without a provider: the turn's stream fails, and the answer says so.
    EXPECT_EQ(answer["error"]["data"], "Error in agent response stream: Could not configure agent: missing provider");
    // The run is over: the session takes a new one.
    EXPECT_FALSE(shared.services->runtime->active_runs()->is_active(stored.id));
    co_await served.close();
  });
}

TEST(RunWork, ARetryNeedsAConversationThatEndsWithAnError) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    auto stored = co_await shared.new_session(dir.path());
    // The conversation ends with a plain answer, not an error, so the first retry has nothing to
    // remove.
    co_await add_text(shared, stored.id, zelvo_provider_types::new_user_message(), "question");
    co_await add_text(shared, stored.id, zelvo_provider_types::new_assistant_message(), "answer");
    Served served(ex, shared.services);
    co_await served.initialize();

    Json retry = Json::object();
    // This method takes session_id, while session/prompt takes sessionId.
    retry["session_id"] = stored.id;
    Json first_retry = request(1, "_zelvo/unstable/session/retry", retry);
    co_await served.send(first_retry);
    Json started = co_await served.receive();
    // The notice comes before the refusal, so the client hears of an active run even for a retry
    // that is turned down.
    EXPECT_TRUE(active_run_of(started).is_string());
    // No clearing notice on this path: the answer follows.
    Json answer = co_await served.receive();
    EXPECT_EQ(answer["id"], 1) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32602);
    EXPECT_EQ(answer["error"]["data"],
              "Failed to start retry: Session " + stored.id + " does not end with an error; nothing to retry");
    // The refused retry must leave both the question and the answer in place.
    auto kept = co_await session::get_session(*shared.services->store, stored.id, true);
    EXPECT_TRUE(kept && kept->conversation && kept->conversation->size() == 2u);
    // The client got no clearing notice, yet the runtime must have let the run go.
    EXPECT_FALSE(shared.services->runtime->active_runs()->is_active(stored.id));

    // With an error at the end, exactly that message goes before the turn runs again.
    auto failed = zelvo_provider_types::message_with_content(
        zelvo_provider_types::new_assistant_message(),
        zelvo_provider_types::ErrorContent{zelvo_provider_types::MessageErrorKind::Other, "provider failed"});
    auto added = co_await session::add_message(*shared.services->store, stored.id, failed);
    EXPECT_TRUE(added.has_value());
    Json second_retry = request(2, "_zelvo/unstable/session/retry", retry);
    co_await served.send(second_retry);
    Json again = co_await served.receive();
    EXPECT_TRUE(active_run_of(again).is_string());
    // This retry gets as far as the turn, so its end is announced, unlike the refusal above.
    Json cleared = co_await served.receive();
    EXPECT_TRUE(active_run_of(cleared).is_null()) << cleared.dump();
    Json second = co_await served.receive();
    EXPECT_EQ(second["id"], 2) << second.dump();
    EXPECT_EQ(second["error"]["data"], "Error in agent response stream: Could not configure agent: missing provider");
    auto after = co_await session::get_session(*shared.services->store, stored.id, true);
    // The error made it 3 messages. The retry drops that one and the failing turn leaves no new
    // one behind, so 3 - 1 = 2.
    EXPECT_TRUE(after && after->conversation && after->conversation->size() == 2u);
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
