/*
 * Tests the manager that puts a tool call's question on that call's stream and brings the answer
 * back to the coroutine that asked. On the usual path a stream is registered, ask() posts a
 * question and waits, question_id() reads it from the guard, and submit_async() stores the answer
 * and wakes the asker. Asker and answerer run as coroutines on one io_context in one thread, so
 * they take turns only where one of them awaits. Other tests use the channels or the forwarded ids
 * alone, without a store. A stream must be registered before a question is asked, or the question
 * is refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/services/reply_event.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using namespace std::chrono_literals;
using session::test_support::OpenedStore;
using session::test_support::run_async;
using session::test_support::TempDir;
using Answered = std::expected<ElicitationAnswer, std::string>;

// Gives null unless the message holds exactly one content item and that item is a question. The
// pointer leads into the message, so the message must outlive its use.
const pt::ElicitationData* elicitation_of(const pt::Message& message) {
  if (message.content.size() != 1) return nullptr;
  const auto* action = std::get_if<pt::ActionRequired>(&message.content[0]);
  return action ? std::get_if<pt::ElicitationData>(&action->data) : nullptr;
}

// Builds the message that is stored for an answer. An answer without content is written as JSON
// null, so a decline is recorded with null user data here.
pt::Message answer_message(const std::string& request_id, const ElicitationAnswer& answer) {
  return pt::message_with_content(
      pt::new_user_message(),
      pt::ActionRequired{pt::ElicitationResponseData{request_id, answer.content.value_or(nullptr), answer.action}});
}

// Suspends only the coroutine that awaits it. Sleeping the thread would also stop the other side,
// which runs on the same io_context.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

const ElicitationAnswer kAccepted{pt::ElicitationAction::Accept, nlohmann::ordered_json{{"name", "x"}}};
const ElicitationAnswer kDeclined{pt::ElicitationAction::Decline, std::nullopt};

// Runs a task on `io` and puts its result into `out`, which must outlive the run because the
// callback holds a reference to it. Until the task has ended `out` stays empty, so tests also read
// it as a sign that the task is still going.
template <class T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::optional<T>& out) {
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    ASSERT_FALSE(e);
    out.emplace(std::move(value));
  });
}

// The coroutine function is kept alive by the spawn for as long as its coroutine runs.
template <class F, class T>
  requires std::invocable<F&>
void spawn_into(boost::asio::io_context& io, F function, std::optional<T>& out) {
  // Hands over the function itself and not the awaitable it would return. A lambda coroutine reads
  // its captures from the lambda object, so calling it here would leave them dangling once this
  // function returned.
  boost::asio::co_spawn(io, std::move(function), [&out](std::exception_ptr e, T value) {
    ASSERT_FALSE(e);
    out.emplace(std::move(value));
  });
}

// What one question and its answerer came to: the asking side's answer and the answerer's last
// submission.
struct Exchange {
  // An empty optional means that side never finished; the expected inside tells an answer from an
  // error text such as a time-out.
  std::optional<Answered> answered;
  std::optional<AgentResult<void>> submitted;
};

class ElicitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* id : {&session_a, &session_b}) {
      auto created = run_async(
          session::create_session(opened.store, work.path(), "s", session::SessionType::User, config::ZelvoMode::Auto));
      ASSERT_THAT(created, HasValue());
      *id = created->id;
    }
  }

  // The caller has to keep the returned guard for as long as the stream is needed, because
  // dropping it ends the registration. ASSERT cannot be used in a function that returns a value,
  // so a failure is only reported.
  ToolCallChannelGuard registered(const std::string& session_id, const std::string& tool_call_id) {
    auto guard = manager->register_tool_call_channel(session_id, tool_call_id);
    EXPECT_TRUE(guard) << session_id << " " << tool_call_id;
    return std::move(*guard);
  }

  boost::asio::awaitable<Answered> ask(std::string session_id, std::string tool_call_id,
                                       std::chrono::milliseconds timeout = 10s) {
    return manager->request_elicitation(std::move(session_id), std::move(tool_call_id), "Your name?",
                                        nlohmann::ordered_json{{"type", "object"}}, timeout);
  }

  boost::asio::awaitable<AgentResult<void>> submit_async(std::string session_id, std::string request_id,
                                                         ElicitationAnswer answer) {
    // Built before the id and the answer are moved into the call, since it needs both. It stays in
    // this coroutine's frame until the awaited call has ended.
    const auto message = answer_message(request_id, answer);
    co_return co_await manager->submit_elicitation_response(opened.store, std::move(session_id),
                                                            std::move(request_id), std::move(answer), message);
  }

  // For use outside a running io_context, such as a late answer after the question has ended;
  // inside a coroutine submit_async is awaited.
  AgentResult<void> submit(const std::string& session_id, const std::string& request_id, ElicitationAnswer answer) {
    return run_async(submit_async(session_id, request_id, std::move(answer)));
  }

  // The id of the next question on the guard.
  boost::asio::awaitable<std::string> question_id(ToolCallChannelGuard& guard) {
    // next() waits for a message and gives none once the stream has ended. Either that or a
    // message of another kind fails the check and yields an empty id.
    auto question = co_await guard.next();
    const auto* data = question ? elicitation_of(*question) : nullptr;
    EXPECT_TRUE(data);
    co_return data ? data->id : std::string();
  }

  // Runs a question and its answerer side by side until both are done. `answerer` is a coroutine
  // function giving the result of its last submission; it is kept alive while it runs.
  template <class Answerer>
  Exchange exchange(boost::asio::awaitable<Answered> question, Answerer answerer) {
    boost::asio::io_context io;
    Exchange out;
    spawn_into(io, std::move(question), out.answered);
    spawn_into(io, std::move(answerer), out.submitted);
    // Returns when both coroutines have nothing left to do, so both results are set by then. If
    // the answerer gives no valid answer, the question ends by its own time-out, 10 s unless the
    // caller chose another.
    io.run();
    return out;
  }

  // An answerer that takes the next question on `guard` and submits `answer` for it in `session_id`.
  auto answers_with(ToolCallChannelGuard& guard, std::string session_id, ElicitationAnswer answer) {
    // The guard is held by reference and must outlive the exchange, while the session id and the
    // answer are owned by the lambda. The lambda is a coroutine function, so nothing is read from
    // the stream before it is spawned.
    return [this, &guard, session_id = std::move(session_id),
            answer = std::move(answer)]() -> boost::asio::awaitable<AgentResult<void>> {
      auto id = co_await question_id(guard);
      auto submitted = co_await submit_async(session_id, id, answer);
      co_return submitted;
    };
  }

  // Counts from a fresh read of the store, so a refused or failed answer that had left a message
  // behind would be seen.
  std::size_t stored_messages(const std::string& session_id) {
    auto s = run_async(session::get_session(opened.store, session_id, true));
    EXPECT_TRUE(s);
    return s && s->conversation ? s->conversation->size() : 0;
  }

  OpenedStore opened;
  TempDir work;
  std::shared_ptr<ActionRequiredManager> manager = std::make_shared<ActionRequiredManager>();
  std::string session_a, session_b;
};


TEST(ToolCallChannels, EachPairIsRegisteredOnceUntilItsGuardGoesAway) {
  ActionRequiredManager manager;
  auto first = manager.register_tool_call_channel("s1", "tc1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id(), "s1");
  EXPECT_EQ(first->tool_call_request_id(), "tc1");
  EXPECT_FALSE(manager.register_tool_call_channel("s1", "tc1"));
  // Other pairs are independent; the ids are compared exactly.
  for (const auto& [session, call] : std::vector<std::pair<std::string, std::string>>{
           {"s1", "tc2"}, {"s2", "tc1"}, {"S1", "tc1"}, {"s1", "tc1 "}}) {
    // The guard is a temporary and goes away at the end of the statement, so each of these pairs
    // is free again before the next one is tried.
    EXPECT_TRUE(manager.register_tool_call_channel(session, call)) << session << "/" << call;
  }
  auto moved = std::move(*first);
  first.reset();  // the moved-from guard owns nothing
  // Still refused: the registration went along with the move, and resetting the old guard did not
  // end it.
  EXPECT_FALSE(manager.register_tool_call_channel("s1", "tc1"));
  { auto gone = std::move(moved); }
  // Works because `gone` left its scope on the line above and took the registration with it.
  auto again = manager.register_tool_call_channel("s1", "tc1");
  ASSERT_TRUE(again);
  // Ends the registration by hand while `again` is still alive. That leaves an old guard and a new
  // registration for the same pair, the state the last check needs.
  manager.unregister_tool_call_channel("s1", "tc1");
  auto newer = manager.register_tool_call_channel("s1", "tc1");
  ASSERT_TRUE(newer);
  // The older guard going away leaves the newer registration alone.
  again.reset();
  EXPECT_FALSE(manager.register_tool_call_channel("s1", "tc1"));
}

TEST(ToolCallChannels, ASenderNeverWaitsAndSeesFullAndClosedStreams) {
  auto channels = std::make_shared<ToolCallChannels>();
  auto guard = channels->register_channel("s", "tc");
  ASSERT_TRUE(guard);
  auto sender = channels->sender_for("s", "tc");
  ASSERT_TRUE(sender);
  EXPECT_FALSE(channels->sender_for("s", "other"));
  // Fills the queue exactly to its capacity with nobody reading. Each message carries its number,
  // so the order can be checked afterwards.
  for (std::size_t i = 0; i < kToolCallQueueCapacity; ++i) {
    EXPECT_TRUE(sender->try_send(pt::with_text(pt::new_assistant_message(), std::to_string(i))));
  }
  // One message more than fits is refused at once; try_send neither waits nor pushes out an older
  // message.
  auto full = sender->try_send(pt::new_assistant_message());
  ASSERT_FALSE(full);
  EXPECT_EQ(tool_call_send_error_text(full.error()), "stream is full");
  // Read in order; reading makes room again.
  auto oldest = guard->try_next();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(message_text(*oldest), "0");
  EXPECT_TRUE(sender->try_send(pt::new_assistant_message()));

  // The sender outlives the guard on purpose. It must report a closed stream, not a full one,
  // although unread messages were left in the queue.
  guard.reset();
  EXPECT_FALSE(channels->is_registered("s", "tc"));
  auto closed = sender->try_send(pt::new_assistant_message());
  ASSERT_FALSE(closed);
  EXPECT_EQ(tool_call_send_error_text(closed.error()), "stream closed");
}

TEST(ToolCallChannels, AWaitingReaderGetsTheNextMessageAndTheEndOfTheStream) {
  auto channels = std::make_shared<ToolCallChannels>();
  auto guard = channels->register_channel("s", "tc");
  ASSERT_TRUE(guard);
  boost::asio::io_context io;
  std::vector<std::string> read;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto message = co_await guard->next()) read.push_back(message_text(*message));
        // Reached only when next() gives no message, so this tells a real end of the stream from a
        // reader that is still waiting.
        ended = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto sender = channels->sender_for("s", "tc");
        // The pause lets the reader reach its wait first, so the message has to wake it and is not
        // simply found in the queue.
        co_await sleep_for(5ms);
        sender->try_send(pt::with_text(pt::new_assistant_message(), "one"));
        co_await sleep_for(5ms);
        sender->try_send(pt::with_text(pt::new_assistant_message(), "two"));
        // With the registration's own sender gone too, the reader sees the end.
        channels->unregister_channel("s", "tc");
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(ended);
}

TEST_F(ElicitationTest, TheQuestionReachesTheStreamOfItsToolCallAndTheAnswerComesBack) {
  // The question goes to session_a and "tc2". The other two streams each share one half of that
  // pair, so matching on the session or the call id alone would send it astray.
  auto wanted = registered(session_a, "tc2");
  auto other_call = registered(session_a, "tc1");
  auto other_session = registered(session_b, "tc2");
  auto [answered, submitted] =
      exchange(ask(session_a, "tc2"), [&]() -> boost::asio::awaitable<AgentResult<void>> {
        auto question = co_await wanted.next();
        // ASSERT returns with a plain return statement, which a coroutine may not contain. Checks
        // in here therefore use EXPECT, followed by a co_return with an error where going on would
        // read a null.
        EXPECT_TRUE(question);
        if (!question) co_return std::unexpected(AgentError{"no question"});
        EXPECT_EQ(question->role, pt::Role::Assistant);
        const auto* data = elicitation_of(*question);
        EXPECT_TRUE(data);
        if (!data) co_return std::unexpected(AgentError{"not an elicitation"});
        EXPECT_EQ(data->id.size(), 36u);
        EXPECT_EQ(data->message, "Your name?");
        EXPECT_EQ(data->requested_schema, (nlohmann::ordered_json{{"type", "object"}}));
        // The request is already on record when its question can be read, so an answerer may
        // submit as soon as it has the id.
        EXPECT_TRUE(manager->has_pending_request(data->id));
        auto result = co_await submit_async(session_a, data->id, kAccepted);
        co_return result;
      });
  ASSERT_THAT(*submitted, HasValue());
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error() : "");
  EXPECT_EQ(**answered, kAccepted);
  EXPECT_FALSE(other_call.try_next());
  EXPECT_FALSE(other_session.try_next());
  // The asker removes its record once it has taken the answer.
  EXPECT_EQ(manager->pending_request_count(), 0u);
  EXPECT_EQ(stored_messages(session_a), 1u);
  EXPECT_EQ(stored_messages(session_b), 0u);
}

// Joins the store and manager fixture with a parameter, so each answer below runs as a test of its
// own with new sessions.
class EveryAnswer : public ElicitationTest, public ::testing::WithParamInterface<ElicitationAnswer> {};

TEST_P(EveryAnswer, IsReturnedAsGiven) {
  auto guard = registered(session_a, "tc");
  auto [answered, submitted] = exchange(ask(session_a, "tc"), answers_with(guard, session_a, GetParam()));
  ASSERT_THAT(*submitted, HasValue());
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered, GetParam());
}

// Covers an object with fields, a bare number, an empty object, and both refusals without content.
// The number and the empty object would show an answer path that expects fields or treats empty
// content as missing.
INSTANTIATE_TEST_SUITE_P(
    Answers, EveryAnswer,
    ::testing::Values(kAccepted, ElicitationAnswer{pt::ElicitationAction::Accept, nlohmann::ordered_json(7)},
                      ElicitationAnswer{pt::ElicitationAction::Accept, nlohmann::ordered_json::object()}, kDeclined,
                      ElicitationAnswer{pt::ElicitationAction::Cancel, std::nullopt}));

TEST_F(ElicitationTest, WithoutAStreamForTheToolCallNothingIsAsked) {
  auto guard = registered(session_a, "tc1");
  struct Case {
    std::string session;
    std::string call;
  };
  // The first case has the right session with an unknown call, the second a known call in the
  // wrong session.
  for (const auto& c : std::vector<Case>{{session_a, "tc9"}, {session_b, "tc1"}}) {
    auto refused = run_async(ask(c.session, c.call));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Tool call request not found for elicitation: " + c.call);
  }
  // A refusal must come before the request is put on record, or the count would stay above zero
  // with nobody left to remove it.
  EXPECT_EQ(manager->pending_request_count(), 0u);
  EXPECT_FALSE(guard.try_next());

  // The MCP client asks through its port, in whole seconds.
  zelvo_mcp::ElicitationPort& port = *manager;
  auto through_port = run_async(port.request_elicitation(session_a, "tc9", "q", nlohmann::ordered_json::object(), 300s));
  ASSERT_FALSE(through_port);
  EXPECT_EQ(through_port.error(), "Tool call request not found for elicitation: tc9");
}

TEST_F(ElicitationTest, TheMcpClientsPortWaitsForTheAnswer) {
  auto guard = registered(session_a, "tc");
  zelvo_mcp::ElicitationPort& port = *manager;
  // Asks through the interface while the answer goes in through the manager. Both are the same
  // object, so the answer finds the request.
  auto [answered, submitted] =
      exchange(port.request_elicitation(session_a, "tc", "q", nlohmann::ordered_json::object(), 300s),
               answers_with(guard, session_a, kDeclined));
  ASSERT_THAT(*submitted, HasValue());
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered, kDeclined);
}

TEST_F(ElicitationTest, AFullStreamRefusesTheQuestionAtOnce) {
  auto guard = registered(session_a, "tc1");
  boost::asio::io_context io;
  // Sized once before anything is spawned, because each callback keeps a reference to its slot and
  // growing the vector would move the slots.
  std::vector<std::optional<Answered>> waiting(kToolCallQueueCapacity);
  // Nobody reads or answers these questions, so each ends by its time-out. The 500 ms keep the
  // test short yet leave the questions waiting while the extra one is refused.
  for (auto& slot : waiting) spawn_into(io, ask(session_a, "tc1", 500ms), slot);
  std::optional<Answered> refused;
  std::size_t pending_at_refusal = 0;
  // Spawned last, so its turn comes when the questions before it have filled the queue.
  spawn_into(io,
             [&]() -> boost::asio::awaitable<Answered> {
               auto answer = co_await ask(session_a, "tc1");
               // Read right after the refusal, while the queued questions still wait. After
               // io.run() the count would be zero and show nothing.
               pending_at_refusal = manager->pending_request_count();
               co_return answer;
             },
             refused);
  io.run();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Tool call action-required stream is full: tc1");
  // The eight that were queued were waiting; the refused one left nothing behind.
  EXPECT_EQ(pending_at_refusal, kToolCallQueueCapacity);
  for (const auto& slot : waiting) EXPECT_THAT(*slot, ErrorIs("Timeout waiting for user response"));
  EXPECT_EQ(manager->pending_request_count(), 0u);
}

TEST_F(ElicitationTest, NoAnswerWithinTheTimeOut) {
  zelvo_testing::LogCapture capture(*zelvo_common::log_target("zelvo::action_required_manager"), spdlog::level::warn);
  auto guard = registered(session_a, "tc");
  auto answered = run_async(ask(session_a, "tc", 20ms));
  ASSERT_THAT(answered, ErrorIs("Timeout waiting for user response"));
  // The time-out removes the request but not the message on the stream, so the id can still be
  // read from there.
  auto question = guard.try_next();
  ASSERT_TRUE(question);
  const auto id = elicitation_of(*question)->id;
  EXPECT_EQ(capture.at("warning"), std::vector<std::string>{"Timeout waiting for response: " + id});
  // An answer that comes too late is refused as unknown, and the check below shows that it is not
  // stored either.
  ASSERT_THAT(submit(session_a, id, kAccepted), ErrorIs("Request not found: " + id));
  EXPECT_EQ(stored_messages(session_a), 0u);
}

TEST_F(ElicitationTest, AnAnswerFromAnotherSessionIsRefusedAndTheRequestStaysOpen) {
  auto guard = registered(session_a, "tc");
  auto [answered, submitted] = exchange(ask(session_a, "tc"), [&]() -> boost::asio::awaitable<AgentResult<void>> {
    auto id = co_await question_id(guard);
    // Both failed attempts carry a decline and the last one an accept, so an attempt that had
    // wrongly got through would show in the asker's result.
    auto wrong = co_await submit_async(session_b, id, kDeclined);
    EXPECT_THAT(wrong, ErrorIs("Request " + id + " belongs to session " + session_a + ", not " + session_b));
    auto unknown = co_await submit_async(session_a, "nope", kDeclined);
    EXPECT_THAT(unknown, ErrorIs("Request not found: nope"));
    auto result = co_await submit_async(session_a, id, kAccepted);
    co_return result;
  });
  ASSERT_THAT(*submitted, HasValue());
  EXPECT_EQ(*answered, kAccepted);
  EXPECT_EQ(stored_messages(session_a), 1u);
  EXPECT_EQ(stored_messages(session_b), 0u);
}

TEST_F(ElicitationTest, ASecondAnswerIsRefused) {
  auto guard = registered(session_a, "tc");
  // Kept outside the lambda because the checks after the exchange still need it.
  std::string id;
  auto [answered, submitted] = exchange(ask(session_a, "tc"), [&]() -> boost::asio::awaitable<AgentResult<void>> {
    id = co_await question_id(guard);
    auto first = co_await submit_async(session_a, id, kAccepted);
    EXPECT_THAT(first, HasValue());
    // Before the waiting side has taken the answer and removed its record.
    auto second = co_await submit_async(session_a, id, kDeclined);
    co_return second;
  });
  // "Already completed" and "not found" are two stages: the first while the answered request is
  // still on record, the second after the asker has taken the answer and removed it.
  ASSERT_THAT(*submitted, ErrorIs("Request already completed: " + id));
  EXPECT_EQ(*answered, kAccepted);
  // Once it has, the id is unknown.
  ASSERT_THAT(submit(session_a, id, kDeclined), ErrorIs("Request not found: " + id));
  // Neither the second nor the third answer wrote anything.
  EXPECT_EQ(stored_messages(session_a), 1u);
}

TEST_F(ElicitationTest, AFailedStoreWriteLeavesTheRequestOpen) {
  auto guard = registered(session_a, "tc");
  auto [answered, submitted] = exchange(ask(session_a, "tc"), [&]() -> boost::asio::awaitable<AgentResult<void>> {
    auto id = co_await question_id(guard);
    // The trigger makes inserts into messages fail with this text, so the submission gets as far
    // as its store write and fails there.
    opened.run("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    auto failed = co_await submit_async(session_a, id, kAccepted);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_THAT(failed.error().message, ::testing::HasSubstr("disk says no"));
    }
    // The asker must not be woken by an answer that was not stored, so the request has to stay
    // open for another try.
    EXPECT_TRUE(manager->has_pending_request(id));
    opened.run("DROP TRIGGER refuse;");
    // A different answer from the failed one, so the final checks can tell which of the two
    // reached the asker.
    auto result = co_await submit_async(session_a, id, kDeclined);
    co_return result;
  });
  ASSERT_THAT(*submitted, HasValue());
  EXPECT_EQ(*answered, kDeclined);
  EXPECT_EQ(stored_messages(session_a), 1u);
}

TEST_F(ElicitationTest, AnAnswerBeingDeliveredWhenTheTimeOutPassesWins) {
  auto guard = registered(session_a, "tc");
  boost::asio::io_context io;
  std::optional<Answered> answered;
  std::optional<AgentResult<void>> submitted;
  // The time-out of 30 ms is far shorter than the 150 ms the answer is held up below.
  spawn_into(io, ask(session_a, "tc", 30ms), answered);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto id = co_await question_id(guard);
        // Another connection holds the write lock, so the answer's store write waits (holding
        // the request) until after the time-out has passed.
        opened.run("BEGIN IMMEDIATE;");
        // Spawned and not awaited: the write can end only after the COMMIT, which this same
        // coroutine has to run, so awaiting it here would block the way to it.
        spawn_into(io, submit_async(session_a, id, kAccepted), submitted);
        co_await sleep_for(150ms);
        // The time-out passed about 120 ms ago, yet the asker has not given up, because an answer
        // is already being delivered.
        EXPECT_FALSE(answered);
        opened.run("COMMIT;");
      },
      boost::asio::detached);
  io.run();
  ASSERT_THAT(*submitted, HasValue());
  EXPECT_EQ(*answered, kAccepted);
}

TEST_F(ElicitationTest, AnAbandonedRequestIsForgotten) {
  auto guard = registered(session_a, "tc");
  boost::asio::io_context io;
  zelvo_common::CancellationToken cancel;
  bool finished = false;
  std::string id;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Cancelling drops the question while it waits, so it ends with neither an answer nor a
        // time-out, and the outcome is empty.
        auto outcome = co_await zelvo_common::run_unless_cancelled(cancel, ask(session_a, "tc"));
        EXPECT_FALSE(outcome);
        finished = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Waiting for the question first makes sure the cancellation hits a request that is
        // already on record.
        id = co_await question_id(guard);
        EXPECT_TRUE(manager->has_pending_request(id));
        cancel.cancel();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  // The record must go away with the dropped coroutine. No time-out takes part in this, as the
  // question was given the default 10 s.
  EXPECT_EQ(manager->pending_request_count(), 0u);
  ASSERT_THAT(submit(session_a, id, kAccepted), ErrorIs("Request not found: " + id));
  EXPECT_EQ(stored_messages(session_a), 0u);
}

TEST_F(ElicitationTest, AForwardedQuestionIsAnsweredInTheParentAndRecordedInItsOwnSession) {
  // session_b plays the sub-agent, session_a its parent.
  auto guard = registered(session_b, "tc");
  auto [answered, submitted] = exchange(ask(session_b, "tc"), [&]() -> boost::asio::awaitable<AgentResult<void>> {
    auto id = co_await question_id(guard);
    // The target session comes first, then the session that asked. The returned id is a new one,
    // for use in the target session only.
    const auto shown = manager->forward_request(session_a, session_b, id);
    EXPECT_NE(shown, id);
    // Even the session that asked may not use the forwarded id; it answers under the original one.
    auto elsewhere = co_await submit_async(session_b, shown, kAccepted);
    EXPECT_THAT(elsewhere, ErrorIs("Request " + shown + " was not forwarded to session " + session_b));
    auto result = co_await submit_async(session_a, shown, kAccepted);
    co_return result;
  });
  ASSERT_THAT(*submitted, HasValue());
  EXPECT_EQ(*answered, kAccepted);
  // The answer came in through the parent but belongs to the conversation that holds the question,
  // so the parent's stays empty.
  EXPECT_EQ(stored_messages(session_b), 1u);
  EXPECT_EQ(stored_messages(session_a), 0u);
}

TEST(ForwardedRequests, ResolveToTheirOriginOnlyInTheirTargetSession) {
  ActionRequiredManager manager;
  // "child" is the origin of the first two and the target of the third, which lets the dropping at
  // the end tell the two roles apart.
  const auto to_parent = manager.forward_request("parent", "child", "r1");
  const auto to_other = manager.forward_request("other", "child", "r2");
  const auto from_grandchild = manager.forward_request("child", "grandchild", "r3");
  EXPECT_EQ(to_parent.size(), 36u);
  EXPECT_NE(to_parent, to_other);
  EXPECT_TRUE(manager.is_forwarded(to_parent));
  EXPECT_FALSE(manager.is_forwarded("r1"));

  struct Case {
    std::string session;
    std::string request;
    std::optional<std::pair<std::string, std::string>> resolved;  // none: refused
  };
  const std::vector<Case> cases{
      {"parent", to_parent, std::pair{std::string("child"), std::string("r1")}},
      {"child", to_parent, std::nullopt},
      {"other", to_other, std::pair{std::string("child"), std::string("r2")}},
      {"parent", "never-forwarded", std::pair{std::string("parent"), std::string("never-forwarded")}},
  };
  for (const auto& c : cases) {
    // An id that was never forwarded comes back unchanged with the session it was asked for, so a
    // caller can send each id through this look-up without testing it first.
    auto found = manager.lookup_forwarded(c.session, c.request);
    if (c.resolved) {
      ASSERT_TRUE(found) << c.request;
      EXPECT_EQ(*found, *c.resolved);
    } else {
      ASSERT_THAT(found, ErrorIs("Request " + c.request + " was not forwarded to session " + c.session));
    }
  }
  // Answering leaves the mapping in place.
  EXPECT_TRUE(manager.lookup_forwarded("parent", to_parent));
  // Asked twice because a look-up that used up the mapping would still pass the first time.
  EXPECT_TRUE(manager.lookup_forwarded("parent", to_parent));

  // Dropping the child forgets what it forwarded, not what was forwarded to it.
  manager.drop_session_requests("child");
  // "r1" and "r2" came from the dropped session, so their mappings go; "r3" only points to it and
  // stays.
  EXPECT_FALSE(manager.is_forwarded(to_parent));
  EXPECT_FALSE(manager.is_forwarded(to_other));
  EXPECT_TRUE(manager.is_forwarded(from_grandchild));
  // With its mapping gone the id counts as never forwarded, so it resolves to itself and is not
  // refused here.
  EXPECT_EQ(manager.lookup_forwarded("parent", to_parent),
            (std::pair{std::string("parent"), to_parent}));
}

}  // namespace
}  // namespace zelvo::agents
