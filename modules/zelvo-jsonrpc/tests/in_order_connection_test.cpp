/*
 * These tests run a connection over an in-memory transport pair: the connection owns one end and
 * hands what it reads to a scripted dispatcher, while the test writes raw JSON texts to the other
 * end and reads the replies there. A handler either answers inside its dispatch, which holds back
 * the next message, or moves its responder into queued work, which lets the dispatch end first.
 * Cancellation tokens serve as gates that fix when queued work may go on. The dispatcher's log
 * gives the order of dispatches and the peer's end gives the order of answers, and the two can
 * differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo-jsonrpc/tests/run_io.hpp"

using namespace zelvo_jsonrpc;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using zelvo_jsonrpc_testing::run_io;
using zelvo_testing::HasValue;

namespace {

using Executor = boost::asio::any_io_executor;
using Outcome = std::expected<void, ErrorObject>;

// Suspends the calling coroutine instead of blocking the thread, so the connection's own
// coroutines on the same executor keep running during the wait.
awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// The text is both the log entry and the source of the lookup key in `dispatch`. A response to an
// unknown id has an empty method, which leaves two spaces: "response  ok".
std::string describe(const IncomingMessage& m) {
  if (auto* r = std::get_if<IncomingRequest>(&m)) return "request " + r->method;
  if (auto* n = std::get_if<Notification>(&m)) return "notification " + n->method;
  const auto& r = std::get<IncomingResponse>(m);
  return "response " + r.method() + (r.ok() ? " ok" : " error");
}

// Methods by name; each gets the message and the context. The log records every dispatch as it
// starts and as it ends, so that overlapping dispatches would show.
class ScriptedDispatcher : public Dispatcher {
 public:
  using Fn = std::function<awaitable<Outcome>(IncomingMessage&, ConnectionContext)>;
  // A name without an entry is no error here: `dispatch` then succeeds without answering, which is
  // how the tests produce a forgotten request.
  std::map<std::string, Fn> methods;
  std::vector<std::string> log;

  // The message is a parameter of this coroutine, so a responder that the handler has not moved
  // out is destroyed with it, unanswered. A handler that throws skips the "end" entry, because the
  // exception leaves at the `co_await`.
  awaitable<Outcome> dispatch(IncomingMessage message, ConnectionContext context) override {
    std::string what = describe(message);
    log.push_back("begin " + what);
    // "request long" gives "long". For "response fs/read ok" the cut would give "fs/read ok",
    // status included, so responses share the fixed key "response" instead.
    std::string name = what.substr(what.find(' ') + 1);
    if (std::holds_alternative<IncomingResponse>(message)) name = "response";
    Outcome outcome;
    auto it = methods.find(name);
    if (it != methods.end()) outcome = co_await it->second(message, context);
    log.push_back("end " + what);
    co_return outcome;
  }
};

// Holds both ends of one link. The dispatcher is shared with the connection so that a test can
// still add methods and read the log after the connection has been built.
struct Peer {
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Transport> peer;

  // The default initializer of `dispatcher` has run before this body, so the connection receives a
  // ready dispatcher, still without methods. Tests fill in the methods before they send anything.
  explicit Peer(const Executor& ex) {
    auto [a, b] = make_memory_transport_pair(ex);
    connection = std::make_shared<Connection>(ex, std::move(a), dispatcher);
    peer = std::move(b);
  }
  awaitable<void> send(std::string text) {
    auto sent = co_await peer->send(std::move(text));
    EXPECT_THAT(sent, HasValue());
  }
  // The result has two layers: the outer one fails on a transport error, the inner one is empty at
  // the end of the stream. In both cases the check fails and a null Json comes back, so the caller
  // never dereferences a missing text.
  awaitable<Json> receive() {
    auto received = co_await peer->receive();
    EXPECT_TRUE(received && *received);
    co_return (received && *received) ? Json::parse(**received) : Json();
  }
};

awaitable<std::expected<void, TransportError>> nothing_to_do() { co_return std::expected<void, TransportError>{}; }

// Only for handlers registered under a request's name: `std::get` throws if the message is a
// notification or a response. The reference lets the caller move the responder out of the message.
IncomingRequest& request_of(IncomingMessage& m) { return std::get<IncomingRequest>(m); }

// Answers from a queued work item once `gate` opens.
ScriptedDispatcher::Fn queued_answer(zelvo_common::CancellationToken gate, Json result) {
  // The handler returns as soon as the work is queued, so the next message can be dispatched while
  // this request is still open.
  return [gate, result](IncomingMessage& m, ConnectionContext context) -> awaitable<Outcome> {
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine's frame. Captures would live in `work`, which is gone once the handler
    // returns, while the queued coroutine is still waiting on the gate.
    auto work = [](Responder responder, zelvo_common::CancellationToken gate,
                   Json result) -> awaitable<std::expected<void, TransportError>> {
      co_await gate.cancelled();
      auto sent = responder.respond(result);
      co_return sent;
    };
    // Moving the responder out keeps the request answerable after the message is destroyed. Left
    // in the message, it would be dropped at the end of the dispatch and the request answered with
    // an error.
    auto queued = context.queue_work(work(std::move(request_of(m).responder), gate, result));
    EXPECT_TRUE(queued.has_value());
    co_return Outcome{};
  };
}

TEST(InOrderConnection, DispatchesOneMessageAtATimeAndQueuedWorkAnswersWhenItFinishes) {
  run_io([](Executor ex) -> awaitable<void> {
    Peer p(ex);
    // `long_gate` stays shut until the "open" notification is dispatched. `open_gate` is cancelled
    // up front, so the work of "quick" does not have to wait.
    zelvo_common::CancellationToken long_gate;
    zelvo_common::CancellationToken open_gate;
    open_gate.cancel();
    p.dispatcher->methods["long"] = queued_answer(long_gate, "long done");
    p.dispatcher->methods["quick"] = queued_answer(open_gate, "quick done");
    // Answered inside the dispatch, after a wait that holds up the next message.
    p.dispatcher->methods["slow"] = [](IncomingMessage& m, ConnectionContext) -> awaitable<Outcome> {
      co_await sleep(20ms);
      EXPECT_TRUE(request_of(m).responder.respond(Json("slow done")).has_value());
      co_return Outcome{};
    };
    // The captured token is a copy, yet cancelling it releases the work waiting on another copy:
    // copies share one state.
    p.dispatcher->methods["open"] = [long_gate](IncomingMessage&, ConnectionContext) mutable -> awaitable<Outcome> {
      long_gate.cancel();
      co_return Outcome{};
    };

    // All four texts go out before any answer is read. Request 1 queues its work and waits,
    // request 2 is answered within its 20 ms dispatch, request 3 is answered from work whose gate
    // is open, and the notification then releases request 1. The answers therefore arrive as 2, 3,
    // 1.
    co_await p.send(R"({"jsonrpc":"2.0","id":1,"method":"long"})");
    co_await p.send(R"({"jsonrpc":"2.0","id":2,"method":"slow"})");
    co_await p.send(R"({"jsonrpc":"2.0","id":3,"method":"quick"})");
    co_await p.send(R"({"jsonrpc":"2.0","method":"open"})");

    std::vector<Json> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(co_await p.receive());
    EXPECT_EQ(answers[0], Json::parse(R"({"jsonrpc":"2.0","id":2,"result":"slow done"})"));
    EXPECT_EQ(answers[1], Json::parse(R"({"jsonrpc":"2.0","id":3,"result":"quick done"})"));
    EXPECT_EQ(answers[2], Json::parse(R"({"jsonrpc":"2.0","id":1,"result":"long done"})"));
    // Every "begin" is followed directly by its own "end", so no dispatches overlap, even though
    // request 1 is answered last.
    std::vector<std::string> expected = {
        "begin request long", "end request long",   "begin request slow",  "end request slow",
        "begin request quick", "end request quick", "begin notification open", "end notification open"};
    EXPECT_EQ(p.dispatcher->log, expected);
  });
}

TEST(InOrderConnection, AFailedOrForgottenRequestIsAnsweredAndTheNextMessageIsServed) {
  run_io([](Executor ex) -> awaitable<void> {
    Peer p(ex);
    p.dispatcher->methods["refuse"] = [](IncomingMessage&, ConnectionContext) -> awaitable<Outcome> {
      co_return std::unexpected(ErrorObject{error_code::invalid_params, "Invalid params", Json{{"phase", "x"}}});
    };
    // The exception's text becomes the message of an internal error sent to the peer.
    p.dispatcher->methods["throw"] = [](IncomingMessage&, ConnectionContext) -> awaitable<Outcome> {
      throw std::runtime_error("boom");
      // Never reached, but a `co_return` in the body is what makes the lambda a coroutine. Without
      // it the exception would be thrown by the call itself and not while the result is awaited.
      co_return Outcome{};
    };
    // Answers, then fails: the failure is only logged, the answer stands.
    p.dispatcher->methods["answer_then_fail"] = [](IncomingMessage& m, ConnectionContext) -> awaitable<Outcome> {
      EXPECT_TRUE(request_of(m).responder.respond(Json(1)).has_value());
      // A responder takes one answer. The second attempt reports failure and sends nothing, so the
      // peer sees only the result 1.
      EXPECT_FALSE(request_of(m).responder.respond(Json(2)).has_value());
      co_return std::unexpected(ErrorObject::internal_error("late"));
    };
    // A notification has no id to answer to. If its error were sent anyway, the next `receive`
    // would return it in place of the expected answer.
    p.dispatcher->methods["note_fails"] = [](IncomingMessage&, ConnectionContext) -> awaitable<Outcome> {
      co_return std::unexpected(ErrorObject::internal_error("no one to tell"));
    };

    struct Case {
      std::string sent;
      std::string answer;
    };
    std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"refuse"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"phase":"x"}}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"throw"})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"boom"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"nobody"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"the request was dropped without an answer"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"answer_then_fail"})", R"({"jsonrpc":"2.0","id":4,"result":1})"},
    };
    // The failing notification goes first in each round, so every case also shows that the
    // connection still serves the message after a failure.
    for (const auto& c : cases) {
      co_await p.send(R"({"jsonrpc":"2.0","method":"note_fails"})");
      co_await p.send(c.sent);
      Json answer = co_await p.receive();
      EXPECT_EQ(answer, Json::parse(c.answer)) << c.sent;
    }
    // A malformed text is answered by the connection itself and never dispatched.
    co_await p.send("{nope");
    Json parse_error = co_await p.receive();
    EXPECT_EQ(parse_error["error"]["code"], -32700);
    // Four rounds of two messages make 8 dispatches. Counting "begin" matters, since the throwing
    // handler leaves no "end" and there are only 7 of those.
    auto begun = std::count_if(p.dispatcher->log.begin(), p.dispatcher->log.end(),
                               [](const std::string& line) { return line.starts_with("begin"); });
    EXPECT_EQ(begun, 8);
  });
}

TEST(InOrderConnection, AnswersToOwnRequestsGoThroughTheDispatcher) {
  run_io([](Executor ex) -> awaitable<void> {
    Peer p(ex);
    auto delivered = std::make_shared<std::vector<std::string>>();
    // `deliver` passes the answer to whoever awaits the matching request. Without this handler the
    // answers would be dispatched but not handed over.
    p.dispatcher->methods["response"] = [delivered](IncomingMessage& m, ConnectionContext) -> awaitable<Outcome> {
      auto& response = std::get<IncomingResponse>(m);
      auto handed = response.deliver();
      delivered->push_back(response.method() + (handed ? " handed" : " lost"));
      co_return handed;
    };
    auto context = p.connection->context();
    Json question{{"q", 1}};
    // This returns once the request is sent. The answer is awaited separately through `answer()`,
    // so both requests can be open at once.
    auto asked = co_await context.send_request("session/request_permission", question);
    EXPECT_THAT(asked, HasValue());
    auto refused = co_await context.send_request("fs/read", Json::object());
    Json first = co_await p.receive();
    Json second = co_await p.receive();
    EXPECT_EQ(first["method"], "session/request_permission");
    // The ids are copied from the received requests, so the test does not depend on how the
    // connection numbers them.
    co_await p.send(R"({"jsonrpc":"2.0","id":)" + first["id"].dump() + R"(,"result":{"ok":true}})");
    co_await p.send(R"({"jsonrpc":"2.0","id":)" + second["id"].dump() +
                    R"(,"error":{"code":-32601,"message":"Method not found"}})");
    // An answer that no request waits for: routed, then its hand-over fails.
    co_await p.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");

    auto answer = co_await asked->answer();
    Json granted{{"ok", true}};
    EXPECT_THAT(answer, HasValue(granted));
    auto error = co_await refused->answer();
    EXPECT_FALSE(error.has_value());
    if (!error) {
      EXPECT_EQ(error.error().kind, AnswerError::Kind::Peer);
      EXPECT_EQ(error.error().peer.code, -32601);
    }
    // Nobody awaits the answer with id 99, so the test polls for its delivery. The limit of 50
    // rounds turns a missing delivery into a failed comparison instead of a hang.
    for (int i = 0; i < 50 && delivered->size() < 3; ++i) co_await sleep(1ms);
    std::vector<std::string> expected = {"session/request_permission handed", "fs/read handed", " lost"};
    EXPECT_EQ(*delivered, expected);
    std::vector<std::string> log = {"begin response session/request_permission ok",
                                    "end response session/request_permission ok", "begin response fs/read error",
                                    "end response fs/read error", "begin response  ok", "end response  ok"};
    EXPECT_EQ(p.dispatcher->log, log);
  });
}

TEST(InOrderConnection, WorkThatCannotDeliverItsAnswerEndsTheConnectionAndTheOtherWork) {
  run_io([](Executor ex) -> awaitable<void> {
    Peer p(ex);
    auto abandoned_finished = std::make_shared<bool>(false);
    // No code cancels this token, so the work waiting on it can end only by being dropped.
    zelvo_common::CancellationToken never;
    p.dispatcher->methods["wait_forever"] = [abandoned_finished, never](IncomingMessage& m,
                                                                        ConnectionContext context) -> awaitable<Outcome> {
      auto work = [](Responder responder, zelvo_common::CancellationToken never,
                     std::shared_ptr<bool> finished) -> awaitable<std::expected<void, TransportError>> {
        co_await never.cancelled();
        *finished = true;
        auto sent = responder.respond(Json(0));
        co_return sent;
      };
      EXPECT_TRUE(context.queue_work(work(std::move(request_of(m).responder), never, abandoned_finished)).has_value());
      co_return Outcome{};
    };
    // The dispatch itself succeeds. It is the transport error returned by the queued work that
    // closes the connection.
    p.dispatcher->methods["undeliverable"] = [](IncomingMessage&, ConnectionContext context) -> awaitable<Outcome> {
      auto work = []() -> awaitable<std::expected<void, TransportError>> {
        co_return std::unexpected(TransportError{TransportError::Kind::Io, "the peer went away"});
      };
      EXPECT_TRUE(context.queue_work(work()).has_value());
      co_return Outcome{};
    };
    auto context = p.connection->context();
    co_await p.send(R"({"jsonrpc":"2.0","id":1,"method":"wait_forever"})");
    co_await p.send(R"({"jsonrpc":"2.0","method":"undeliverable"})");
    // The end reason is dereferenced below, so the test first waits until the connection has
    // closed.
    co_await p.connection->closed();
    // Reads the transport directly, because `Peer::receive` treats the end of the stream as a
    // failure and here it is the expected result.
    auto end = co_await p.peer->receive();
    EXPECT_TRUE(end.has_value() && !*end);  // no answer to request 1, then the end
    EXPECT_FALSE(*abandoned_finished);
    EXPECT_EQ(p.connection->end_reason()->message, "the peer went away");
    // The context was taken while the connection was open and stays usable afterwards: it refuses
    // new work with an error.
    auto late = context.queue_work(nothing_to_do());
    EXPECT_FALSE(late.has_value());
    EXPECT_TRUE(context.is_closed());
  });
}

TEST(InOrderConnection, ABatchIsAnsweredTogetherOnceItsQueuedWorkHasAnswered) {
  run_io([](Executor ex) -> awaitable<void> {
    Peer p(ex);
    zelvo_common::CancellationToken gate;
    p.dispatcher->methods["later"] = queued_answer(gate, "later");
    // Answers at once, yet the answer is held back until "a", the other request of the batch, has
    // one too.
    p.dispatcher->methods["now"] = [](IncomingMessage& m, ConnectionContext) -> awaitable<Outcome> {
      EXPECT_TRUE(request_of(m).responder.respond(Json("now")).has_value());
      co_return Outcome{};
    };
    p.dispatcher->methods["open"] = [gate](IncomingMessage&, ConnectionContext) mutable -> awaitable<Outcome> {
      gate.cancel();
      co_return Outcome{};
    };
    co_await p.send(R"([{"jsonrpc":"2.0","id":"a","method":"later"},{"jsonrpc":"2.0","method":"x"},
                        {"jsonrpc":"2.0","id":"b","method":"now"}])");
    // Leaves time for "b" to be answered while "a" still waits. Had that answer been sent alone,
    // the `receive` below would get it instead of the array.
    co_await sleep(10ms);
    co_await p.send(R"({"jsonrpc":"2.0","method":"open"})");
    Json batch = co_await p.receive();
    // The array follows the order of the requests, "a" before "b", although "b" was answered
    // first. The notification "x" adds no element.
    EXPECT_EQ(batch, Json::parse(R"([{"jsonrpc":"2.0","id":"a","result":"later"},
                                     {"jsonrpc":"2.0","id":"b","result":"now"}])"));
  });
}

}  // namespace
