/*
 * Checks Connection from the outside: request ids, matching of answers, errors, notification
 * order, unreadable input, shutdown and use from several threads. Pair joins two connections
 * through a memory transport, RawPeer leaves one end to the test so that exact wire text can be
 * sent and compared, and ScriptedTransport replays a fixed list of receive results. TestHandler
 * supplies the methods a connection serves and records its notifications. All tests but the last
 * run their coroutine through run_io; the last one uses a thread pool. Where a test needs proof
 * that something was ignored, it sends one more message and waits for the answer to that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-jsonrpc/tests/run_io.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"

using namespace zelvo_jsonrpc;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;

namespace {

using Executor = boost::asio::any_io_executor;

using zelvo_jsonrpc_testing::run_io;

// The timer runs on the caller's executor and lives in this coroutine's frame. If the wait is
// cancelled, as when the other side of a `||` finishes first, it throws instead of returning
// early.
awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Gives the other tasks turns until `done` holds (bounded, so that a fault fails instead of hanging).
awaitable<bool> wait_until(std::function<bool()> done) {
  // Up to 5000 sleeps of 1 ms, so a condition that stays false gives up after five seconds or a
  // little more. `done` is called again for the result, so it must be free of side effects.
  for (int i = 0; i < 5000 && !done(); ++i) co_await sleep(1ms);
  co_return done();
}

using RequestFn = std::function<awaitable<std::expected<Json, ErrorObject>>(Request, RequestContext)>;

// Serves requests from a table of functions keyed by method name and keeps every notification it
// is given. There is no lock here, so a test fills `methods` before the requests that use them are
// sent.
class TestHandler : public Handler {
 public:
  std::map<std::string, RequestFn> methods;
  std::vector<Notification> notifications;
  std::function<void(const Notification&)> on_notification;

  awaitable<std::expected<Json, ErrorObject>> handle_request(Request request, RequestContext context) override {
    auto it = methods.find(request.method);
    if (it == methods.end()) {
      // A method not in the table goes to the base class, whose refusal ErrorsReachTheCaller
      // expects to be -32601 with the method name as its message.
      auto refused = co_await Handler::handle_request(std::move(request), std::move(context));
      co_return refused;
    }
    // A lambda coroutine reads its captures from the closure stored in `methods`, not from its own
    // frame. The entry must therefore stay in place, neither replaced nor erased, until the answer
    // is ready.
    auto answer = co_await it->second(std::move(request), std::move(context));
    co_return answer;
  }
  awaitable<void> handle_notification(Notification notification) override {
    // The callback runs before the notification is moved into the list, so it sees the whole
    // message while `notifications` does not hold it yet.
    if (on_notification) on_notification(notification);
    notifications.push_back(std::move(notification));
    co_return;
  }
};

// Answers with the params it was given, or with JSON null when the request had none, so a caller
// can tell its own answer from another's.
RequestFn echo() {
  return [](Request r, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
    co_return r.params.value_or(Json(nullptr));
  };
}

// Two connections facing each other. The handlers are kept here as well, so a test can add methods
// after construction and can still read what a handler recorded once its connection is gone.
struct Pair {
  std::shared_ptr<TestHandler> client_handler = std::make_shared<TestHandler>();
  std::shared_ptr<TestHandler> server_handler = std::make_shared<TestHandler>();
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;

  explicit Pair(const Executor& ex) {
    auto [a, b] = make_memory_transport_pair(ex);
    client = std::make_shared<Connection>(ex, std::move(a), client_handler);
    server = std::make_shared<Connection>(ex, std::move(b), server_handler);
  }
};

// A connection whose peer is driven by hand through the other end of a memory pair.
struct RawPeer {
  // Kept apart from the connection, so a test can reset `connection` and still watch through
  // `peer` how the stream ends.
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Transport> peer;

  explicit RawPeer(const Executor& ex) {
    auto [a, b] = make_memory_transport_pair(ex);
    connection = std::make_shared<Connection>(ex, std::move(a), handler);
    peer = std::move(b);
  }
  awaitable<void> send(std::string text) {
    auto sent = co_await peer->send(std::move(text));
    EXPECT_THAT(sent, HasValue());
  }
  // Gives nullopt both at the end of the stream and on a transport error; only the failed
  // expectation tells the two apart.
  awaitable<std::optional<std::string>> receive() {
    auto received = co_await peer->receive();
    EXPECT_THAT(received, HasValue());
    co_return received ? *received : std::nullopt;
  }
  // If the stream has ended, the expectation fails and an empty Json comes back, so a caller that
  // goes on should check the type before it looks for members.
  awaitable<Json> receive_json() {
    auto text = co_await receive();
    EXPECT_TRUE(text.has_value());
    co_return text ? Json::parse(*text) : Json();
  }
};

// Sends a request and waits for its answer, holding the pending handle in this frame all the
// while. `c` is a reference, so the connection must outlive the call. A failed send is recorded as
// a test failure and gives a default AnswerError.
awaitable<Answer> call(Connection& c, std::string method, std::optional<Json> params) {
  auto pending = co_await c.send_request(std::move(method), std::move(params));
  EXPECT_THAT(pending, HasValue());
  if (!pending) co_return std::unexpected(AnswerError{});
  auto answer = co_await pending->answer();
  co_return answer;
}

TEST(Connection, RequestsGoBothWaysWithIdsCountingFromZero) {
  run_io([](Executor ex) -> awaitable<void> {
    Pair p(ex);
    p.server_handler->methods["add"] = [](Request r, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      co_return r.params->at("a").get<int>() + r.params->at("b").get<int>();
    };
    // Held weakly because the lambda is stored in the server's own handler: a shared_ptr there
    // would keep the server alive for as long as the handler lives.
    std::weak_ptr<Connection> server = p.server;
    // The server asks the client something before it answers.
    p.server_handler->methods["ask_back"] = [server](Request, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      auto s = server.lock();
      // The handler suspends here until the client has answered, so this works only if the server
      // goes on reading messages while one of its handlers is waiting.
      auto answer = co_await call(*s, "whoami", std::nullopt);
      if (!answer) co_return std::unexpected(ErrorObject::internal_error(answer.error().display()));
      co_return Json{{"client said", *answer}};
    };
    p.client_handler->methods["whoami"] = [](Request r, RequestContext c) -> awaitable<std::expected<Json, ErrorObject>> {
      // Each side counts its own ids: "ask_back" travels as the client's request 1, while the
      // "whoami" it causes is the server's request 0.
      EXPECT_EQ(c.id, r.id);
      EXPECT_EQ(c.id, RequestId(0));  // the server's first own request
      co_return Json("client");
    };

    Json add_params{{"a", 2}, {"b", 3}};
    auto first = co_await p.client->send_request("add", add_params);
    EXPECT_THAT(first, HasValue());
    EXPECT_EQ(first->id(), 0);
    {
      auto awaited = co_await first->answer();
      EXPECT_THAT(awaited, HasValue(Json(5)));
    }
    auto second = co_await p.client->send_request("ask_back", Json::object());
    EXPECT_EQ(second->id(), 1);
    Json expected{{"client said", "client"}};
    {
      auto awaited = co_await second->answer();
      EXPECT_THAT(awaited, HasValue(expected));
    }
    {
      // The answer was handed out by the wait above, so a second wait reports "connection closed"
      // even though the connection is still open.
      auto awaited = co_await second->answer();
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }  // taken once
  });
}

// Three requests wait at once, each behind its own gate, and are released in an order different
// from the one they were sent in. This fails if the server handles one request at a time or if
// answers are matched by order instead of by id.
TEST(Connection, ConcurrentRequestsAreAnsweredOutOfOrder) {
  run_io([](Executor ex) -> awaitable<void> {
    Pair p(ex);
    auto gates = std::make_shared<std::map<int, zelvo_common::CancellationToken>>();
    // Every gate exists before the first request, so the lookups with [] in the method and in the
    // callback find an entry and do not insert one.
    for (int n = 0; n < 3; ++n) (*gates)[n] = {};
    std::atomic<int> waiting = 0;
    p.server_handler->methods["wait"] = [gates, &waiting](Request r, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      int n = r.params->at("n").get<int>();
      ++waiting;
      co_await (*gates)[n].cancelled();
      co_return n * 10;
    };
    // Opening a gate comes as a notification, which the server reads while all three wait.
    p.server_handler->on_notification = [gates](const Notification& n) {
      if (n.method == "open") (*gates)[n.params->at("n").get<int>()].cancel();
    };
    std::vector<PendingRequest> pending;
    for (int n = 0; n < 3; ++n) {
      Json params{{"n", n}};
      // The handle is moved out of the result and stored at index n, so pending[n] belongs to the
      // request whose params carry n.
      pending.push_back(std::move(*co_await p.client->send_request("wait", params)));
    }
    // Gate 2 opens first, so the answer 20 has to arrive while requests 0 and 1 are still waiting.
    for (int n : {2, 0, 1}) {
      Json params{{"n", n}};
      {
      auto awaited = co_await p.client->notify("open", params);
      EXPECT_THAT(awaited, HasValue());
    }
      {
      auto awaited = co_await pending[n].answer();
      EXPECT_THAT(awaited, HasValue(Json(n * 10)));
    }
      // Holds from the first round on: all three handlers had started before any gate was opened,
      // since the notifications were sent after the requests.
      EXPECT_EQ(waiting.load(), 3);
    }
  });
}

// Covers three ways for a request to fail on the other side: no such method, an error returned by
// the handler, and an exception thrown by it. Each must come back as a Peer error and not as a
// closed connection.
TEST(Connection, ErrorsReachTheCaller) {
  run_io([](Executor ex) -> awaitable<void> {
    Pair p(ex);
    p.server_handler->methods["refuse"] = [](Request, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      co_return std::unexpected(ErrorObject{error_code::invalid_params, "bad", Json{{"field", "x"}}});
    };
    p.server_handler->methods["throw"] = [](Request, RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself instead of coming out when the result is awaited.
      co_return Json();
    };
    struct Case {
      std::string method;
      ErrorObject expected;
    };
    // The expected message of an unknown method is its name, and that of an exception is its
    // what() text. Only "refuse" supplies data, so the other two expect none.
    std::vector<Case> cases = {
        {"unknown/method", ErrorObject{-32601, "unknown/method", std::nullopt}},
        {"refuse", ErrorObject{-32602, "bad", Json{{"field", "x"}}}},
        {"throw", ErrorObject{-32603, "boom", std::nullopt}},
    };
    for (const auto& c : cases) {
      auto answer = co_await call(*p.client, c.method, std::nullopt);
      EXPECT_THAT(answer, HasError(testing::Field(&AnswerError::kind, AnswerError::Kind::Peer))) << c.method;
      if (!answer) {
        EXPECT_EQ(answer.error().peer, c.expected) << c.method;
      }
    }
    // The readable form of an error holds the code, the message and then the data as compact JSON
    // in parentheses.
    auto shown = co_await call(*p.client, "refuse", std::nullopt);
    EXPECT_THAT(shown, ErrorIs(R"(peer error -32602: bad ({"field":"x"}))"));

    // Without a handler every request is one this side does not serve.
    auto [a, b] = make_memory_transport_pair(ex);
    Connection bare(ex, std::move(b), nullptr);
    Connection caller(ex, std::move(a), nullptr);
    auto answer = co_await call(caller, "ping", std::nullopt);
    EXPECT_THAT(answer, HasError(testing::Field(&AnswerError::peer, ErrorObject{-32601, "ping", std::nullopt})));
  });
}

TEST(Connection, NotificationsArriveInOrderBeforeLaterMessages) {
  run_io([](Executor ex) -> awaitable<void> {
    Pair p(ex);
    // The handler owns its methods, so the method holds it weakly.
    std::weak_ptr seen_handler = p.server_handler;
    // Answers with the names of the notifications recorded at the moment the request is handled,
    // so the answer itself shows what arrived before it.
    p.server_handler->methods["seen"] = [seen_handler](Request,
                                                       RequestContext) -> awaitable<std::expected<Json, ErrorObject>> {
      auto seen = seen_handler.lock();
      Json methods = Json::array();
      for (auto& n : seen->notifications) methods.push_back(n.method);
      co_return methods;
    };
    Json expected = Json::array();
    for (int i = 0; i < 20; ++i) {
      std::string method = "n" + std::to_string(i);
      expected.push_back(method);
      // Started without waiting: their order of starting is the order on the wire.
      boost::asio::co_spawn(ex, p.client->notify(method, Json{{"i", i}}), boost::asio::detached);
    }
    {
      auto awaited = co_await call(*p.client, "seen", std::nullopt);
      EXPECT_THAT(awaited, HasValue(expected));
    }
    // Index 3 is the fourth notification, "n3"; checking its params shows that they stayed with
    // their method.
    EXPECT_EQ(p.server_handler->notifications[3].params, (Json{{"i", 3}}));

    {
      auto awaited = co_await p.server->notify("from_server", std::nullopt);
      EXPECT_THAT(awaited, HasValue());
    }
    auto handler = p.client_handler;
    // A notification has no answer to wait for, and a finished notify() does not show that the
    // client has handled it, so the handler's list is polled.
    std::function<bool()> condition1 = [handler] { return !handler->notifications.empty(); };
    EXPECT_TRUE(co_await wait_until(condition1));
    EXPECT_THAT(p.client_handler->notifications, testing::ElementsAre(Notification{"from_server", std::nullopt}));
  });
}

TEST(Connection, WritesRequestsAndDropsAnswersToUnknownIds) {
  // Captured at debug level, since that is where the connection logs the answers it drops.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_jsonrpc::connection"), spdlog::level::debug);
  run_io([](Executor ex) -> awaitable<void> {
    RawPeer r(ex);
    // "z" comes before "a" on purpose: the text on the wire must keep the order in which the
    // params were built.
    Json params{{"z", 1}, {"a", 2}};
    auto pending = co_await r.connection->send_request("m", params);
    {
      auto awaited = co_await r.receive();
      EXPECT_EQ(awaited, R"({"jsonrpc":"2.0","id":0,"method":"m","params":{"z":1,"a":2}})");
    }
    // Two answers that must not complete the request come first: an id that was never used, and
    // the string "0", which is not the number 0. Only the third, with the numeric id 0, may end
    // the wait.
    co_await r.send(R"({"jsonrpc":"2.0","id":99,"result":1})");
    co_await r.send(R"({"jsonrpc":"2.0","id":"0","result":1})");
    co_await r.send(R"({"jsonrpc":"2.0","id":0,"result":"right"})");
    {
      auto awaited = co_await pending->answer();
      EXPECT_THAT(awaited, HasValue(Json("right")));
    }
    // Id 0 was completed above, so a second answer to it counts as unknown and is dropped as well.
    co_await r.send(R"({"jsonrpc":"2.0","id":0,"result":"again"})");
    // Without params the member is left out of the text altogether instead of being written as
    // null.
    auto next = co_await r.connection->send_request("n", std::nullopt);
    {
      auto awaited = co_await r.receive();
      EXPECT_EQ(awaited, R"({"jsonrpc":"2.0","id":1,"method":"n"})");
    }
    co_await r.send(R"({"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"no"}})");
    {
      auto awaited = co_await next->answer();
      EXPECT_THAT(awaited, HasError(testing::Field(&AnswerError::peer, ErrorObject{5, "no", std::nullopt})));
    }
  });
  // A superset check, because the connection may log other debug lines besides these three.
  EXPECT_THAT(log.at("debug"), testing::IsSupersetOf({"dropping an answer to unknown request id 99",
                                                      "dropping an answer to unknown request id \"0\"",
                                                      "dropping an answer to unknown request id 0"}));
}

TEST(Connection, AbandonedRequestsDropTheirLateAnswers) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_jsonrpc::connection"), spdlog::level::debug);
  run_io([](Executor ex) -> awaitable<void> {
    using boost::asio::experimental::awaitable_operators::operator||;
    RawPeer r(ex);
    {
      // The handle is destroyed at the end of this block without a wait, which gives the request
      // up. Its text has already been sent, so the peer can still answer it.
      auto dropped = co_await r.connection->send_request("slow", std::nullopt);
      EXPECT_EQ(dropped->id(), 0);
    }
    co_await r.receive();
    co_await r.send(R"({"jsonrpc":"2.0","id":0,"result":"late"})");

    // A wait given up by a race keeps the request: the answer is there for the next wait.
    auto raced = co_await r.connection->send_request("raced", std::nullopt);
    co_await r.receive();
    // Nobody has answered yet, so the sleep wins: index 1 is the second operand of `||`, and the
    // wait for the answer is cancelled.
    auto outcome = co_await (raced->answer() || sleep(5ms));
    EXPECT_EQ(outcome.index(), 1u);
    co_await r.send(R"({"jsonrpc":"2.0","id":1,"result":"kept"})");
    {
      auto awaited = co_await raced->answer();
      EXPECT_THAT(awaited, HasValue(Json("kept")));
    }

    auto explicit_abandon = co_await r.connection->send_request("x", std::nullopt);
    co_await r.receive();
    // Same effect as dropping the handle, but the handle stays usable: a wait on it ends with
    // "connection closed", and the late answer is dropped.
    explicit_abandon->abandon();
    co_await r.send(R"({"jsonrpc":"2.0","id":2,"result":"late too"})");
    {
      auto awaited = co_await explicit_abandon->answer();
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }
    // Messages are taken in order: once this answer is in, the late one has been dropped.
    auto sync = co_await r.connection->send_request("sync", std::nullopt);
    co_await r.receive();
    co_await r.send(R"({"jsonrpc":"2.0","id":3,"result":"synced"})");
    {
      auto awaited = co_await sync->answer();
      EXPECT_THAT(awaited, HasValue(Json("synced")));
    }
  });
  auto debug = log.at("debug");
  // Exactly one dropped answer each for ids 0 and 2. The raced request 1 is not among them, since
  // its answer was delivered.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "dropping an answer to unknown request id 0"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "dropping an answer to unknown request id 2"), 1);
}

// Each unreadable message gets an error answer and the connection reads on, which the next case in
// the loop depends on. Malformed responses are only logged, since an answer to an answer would
// make no sense to the peer.
TEST(Connection, AnswersWhatItCannotReadAndReadsOn) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_jsonrpc::connection"), spdlog::level::debug);
  run_io([](Executor ex) -> awaitable<void> {
    RawPeer r(ex);
    r.handler->methods["echo"] = echo();
    struct Case {
      std::string sent;
      Json answer;
    };
    // The error carries the id only in the wrong-version case; a method of the wrong type is
    // answered with a null id although id 4 is present. An empty array is answered with a single
    // error object, not with an array.
    std::vector<Case> cases = {
        {"{bad", Json{{"id", nullptr}, {"code", -32700}}},
        {R"({"jsonrpc":"2.0","id":4,"method":7})", Json{{"id", nullptr}, {"code", -32600}}},
        {R"({"jsonrpc":"1.0","id":4,"method":"echo"})", Json{{"id", 4}, {"code", -32600}}},
        {R"({"jsonrpc":"2.0","method":"echo","params":1})", Json{{"id", nullptr}, {"code", -32600}}},
        {"[]", Json{{"id", nullptr}, {"code", -32600}}},
        {R"("just a string")", Json{{"id", nullptr}, {"code", -32600}}},
    };
    for (const auto& c : cases) {
      co_await r.send(c.sent);
      Json answer = co_await r.receive_json();
      EXPECT_TRUE(answer.is_object()) << c.sent;
      // A reply that is not an object has no members to compare; the failure is already recorded,
      // so the loop moves on to the next case.
      if (!answer.is_object()) continue;
      EXPECT_EQ(answer["jsonrpc"], "2.0");
      EXPECT_EQ(answer["id"], c.answer["id"]) << c.sent;
      EXPECT_EQ(answer["error"]["code"], c.answer["code"]) << c.sent;
    }

    // A batch is answered with one array holding an answer per request and per invalid element.
    co_await r.send(
        R"([{"jsonrpc":"2.0","id":"b","method":"echo","params":[2]},{"jsonrpc":"2.0","method":"note"},5,)"
        R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"k":1}}])");
    // Four elements give three entries: the notification "note" adds none, and the bare 5 gets an
    // error with a null id. The comparison includes the order, so the entries must follow the
    // order of the elements in the batch.
    Json batch = co_await r.receive_json();
    EXPECT_EQ(batch, Json::parse(R"([{"jsonrpc":"2.0","id":"b","result":[2]},)"
                                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be an object"}},)"
                                 R"({"jsonrpc":"2.0","id":1,"result":{"k":1}}])"));
    EXPECT_EQ(r.handler->notifications.size(), 1u);

    // Nothing answers a batch of notifications, nor a malformed response.
    co_await r.send(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])");
    co_await r.send(R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":1,"message":"m"}})");
    co_await r.send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // The next text received must be the answer to this request, which shows that the three
    // messages before it produced no reply.
    co_await r.send(R"({"jsonrpc":"2.0","id":"last","method":"echo","params":["ok"]})");
    {
      auto awaited = co_await r.receive();
      EXPECT_EQ(awaited, R"({"jsonrpc":"2.0","id":"last","result":["ok"]})");
    }
    // One notification from the mixed batch and two from the batch of notifications.
    EXPECT_EQ(r.handler->notifications.size(), 3u);
  });
  // An exact list: only the two odd responses are logged as warnings, not the requests that were
  // answered with an error.
  EXPECT_THAT(log.at("warning"),
              testing::ElementsAre("dropping a malformed response: Invalid Request: a response has both `result` and `error`",
                                   "the peer could not read a message: -32700: Parse error"));
}

// Closing from this side must release a waiting request, turn away new requests and notifications,
// and let the peer see an orderly end.
TEST(Connection, CloseCompletesPendingRequestsAndRefusesNewOnes) {
  run_io([](Executor ex) -> awaitable<void> {
    RawPeer r(ex);
    auto pending = co_await r.connection->send_request("never", std::nullopt);
    // Taken off the stream here, so that the receive at the end of the test finds the end and not
    // this request.
    co_await r.receive();
    EXPECT_FALSE(r.connection->is_closed());
    co_await r.connection->close();
    EXPECT_TRUE(r.connection->is_closed());
    {
      auto awaited = co_await pending->answer();
      EXPECT_THAT(awaited,
                HasError(testing::Field(&AnswerError::kind, AnswerError::Kind::Closed)));
    }
    {
      auto awaited = co_await r.connection->send_request("late", std::nullopt);
      EXPECT_THAT(awaited,
                HasError(testing::Field(&TransportError::kind, TransportError::Kind::Closed)));
    }
    {
      auto awaited = co_await r.connection->notify("late", std::nullopt);
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }
    // Waiting for the end of a connection that is already closed must return and not hang.
    co_await r.connection->closed();
    co_await r.connection->close();  // again: nothing happens
    {
      auto awaited = co_await r.receive();
      EXPECT_EQ(awaited, std::nullopt);
    }  // the peer sees the end
    // A close asked for by this side is not a failure, so no reason is recorded.
    EXPECT_EQ(r.connection->end_reason(), std::nullopt);
  });
}

TEST(Connection, EndsWhenThePeerGoesAway) {
  run_io([](Executor ex) -> awaitable<void> {
    Pair p(ex);
    // Shared and captured by value, so the handlers can still write to them whatever happens to
    // this coroutine's own variables.
    auto handler_saw_end = std::make_shared<bool>(false);
    auto started = std::make_shared<int>(0);
    p.server_handler->methods["hang"] = [handler_saw_end, started](Request, RequestContext c) -> awaitable<std::expected<Json, ErrorObject>> {
      ++*started;
      // Suspends until the connection ends or the wait is given up. The flag set after it shows
      // that a handler left waiting is resumed and not forgotten.
      co_await c.connection_ended.cancelled_or_abandoned();
      *handler_saw_end = true;
      co_return Json("too late");
    };
    // Both sides get a copy of the same function with the same counter and flag, so `started`
    // reaches 2 only when each side is serving a request.
    p.client_handler->methods["hang"] = p.server_handler->methods["hang"];
    auto from_client = co_await p.client->send_request("hang", std::nullopt);
    auto from_server = co_await p.server->send_request("hang", std::nullopt);
    std::function<bool()> condition2 = [started] { return *started == 2; };
    // Both handlers must be running before the server goes away; otherwise the test might only
    // cover requests that never reached a handler.
    EXPECT_TRUE(co_await wait_until(condition2));
    // The last owner of the server lets go while requests are pending on both sides.
    p.server.reset();
    {
      auto awaited = co_await from_server->answer();
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }
    {
      auto awaited = co_await from_client->answer();
      EXPECT_THAT(awaited, ErrorIs("connection closed"));
    }
    // The client was not closed by the test; it ends by itself when its transport reports the end,
    // and that counts as an orderly end without a reason.
    co_await p.client->closed();
    EXPECT_TRUE(p.client->is_closed());
    EXPECT_EQ(p.client->end_reason(), std::nullopt);
    // The flag is shared by the two handlers, so this shows that at least one of them was
    // released.
    std::function<bool()> condition3 = [handler_saw_end] { return *handler_saw_end; };
    EXPECT_TRUE(co_await wait_until(condition3));
  });
}

TEST(Connection, DroppingTheConnectionWhileATaskAwaitsAnAnswerIsSafe) {
  run_io([](Executor ex) -> awaitable<void> {
    RawPeer r(ex);
    auto outcome = std::make_shared<std::optional<Answer>>();
    // The lambda captures nothing and gets its values as parameters, which are copied into the
    // coroutine frame. Captures would be lost with the temporary closure while the task is still
    // running.
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<Connection> c, std::shared_ptr<std::optional<Answer>> out) -> awaitable<void> {
          auto pending = co_await c->send_request("wait", std::nullopt);
          c.reset();  // this task holds only the handle now
          *out = co_await pending->answer();
        }(r.connection, outcome),
        boost::asio::detached);
    // Waits until the request is on the wire, so the connection is dropped with an answer
    // outstanding.
    co_await r.receive();
    r.connection.reset();
    {
      auto awaited = co_await r.receive();
      EXPECT_EQ(awaited, std::nullopt);
    }
    std::function<bool()> condition4 = [outcome] { return outcome->has_value(); };
    EXPECT_TRUE(co_await wait_until(condition4));
    // Guards the dereference below: if the task never finished, the expectation above has already
    // failed and there is no answer to look at.
    if (*outcome) {
      EXPECT_THAT(**outcome, ErrorIs("connection closed"));
    }
  });
}

// Receives what it is given, in order; records what is sent.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::deque<std::expected<std::optional<std::string>, TransportError>> script)
      : script_(std::move(script)) {}
  awaitable<std::expected<void, TransportError>> send(std::string message) override {
    sent->push_back(std::move(message));
    co_return std::expected<void, TransportError>{};
  }
  awaitable<std::expected<std::optional<std::string>, TransportError>> receive() override {
    // Gives the connection's other tasks a turn between two messages.
    co_await sleep(1ms);
    // Once the script is used up, every further receive reports an orderly end.
    if (script_.empty()) co_return std::optional<std::string>{};
    // A read failure comes only once everything answered so far has been sent.
    auto sent_so_far = sent;
    // Without this wait the read failure could end the connection before the reply to the request
    // ahead of it was sent, and the check on `sent` would depend on timing.
    if (!script_.front() && script_.front().error().kind == TransportError::Kind::Io) {
      std::function<bool()> condition6 = [sent_so_far] { return !sent_so_far->empty(); };
      co_await wait_until(condition6);
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }
  awaitable<void> close() override {
    *closed = true;
    co_return;
  }
  // Shared pointers, because the transport itself is moved into the connection; the test keeps
  // copies and reads them afterwards.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  std::deque<std::expected<std::optional<std::string>, TransportError>> script_;
};

TEST(Connection, ProtocolErrorsAreSkippedAndReadFailuresEndTheConnection) {
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_jsonrpc::connection"), spdlog::level::debug);
  run_io([](Executor ex) -> awaitable<void> {
    using K = TransportError::Kind;
    // The four entries are taken in order: the Protocol error is logged and skipped, request 1 is
    // answered, and the Io error ends the connection. Request 2 must never be served, so just one
    // reply is expected.
    auto transport = std::make_unique<ScriptedTransport>(std::deque<std::expected<std::optional<std::string>, TransportError>>{
        std::unexpected(TransportError{K::Protocol, "a line from the peer is longer than 8 bytes"}),
        std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"method":"m"})"),
        std::unexpected(TransportError{K::Io, "read failed"}),
        std::optional<std::string>(R"({"jsonrpc":"2.0","id":2,"method":"m"})"),
    });
    auto sent = transport->sent;
    auto closed = transport->closed;
    Connection c(ex, std::move(transport), nullptr);
    co_await c.closed();
    // The end of closed() is not taken as proof that the transport's own close() has run, so the
    // flag is polled.
    std::function<bool()> condition5 = [closed] { return *closed; };
    EXPECT_TRUE(co_await wait_until(condition5));
    EXPECT_THAT(c.end_reason(), testing::Optional(testing::Field(&TransportError::message, "read failed")));
    EXPECT_THAT(*sent, testing::ElementsAre(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m"}})"));
    EXPECT_TRUE(*closed);
  });
  EXPECT_THAT(log.at("warning"), testing::Contains("dropping what the peer sent: a line from the peer is longer than 8 bytes"));
}

// Eight tasks on a pool of four threads send 50 requests each, from both sides at once, which
// makes 400 answers. Each task compares the answer with its own params, so answers that were mixed
// up or lost lower the count.
TEST(Connection, ManyRequestsFromManyThreads) {
  boost::asio::thread_pool pool(4);
  auto ex = pool.get_executor();
  auto [a, b] = make_memory_transport_pair(ex);
  auto server_handler = std::make_shared<TestHandler>();
  server_handler->methods["echo"] = echo();
  auto client_handler = std::make_shared<TestHandler>();
  client_handler->methods["echo"] = echo();
  auto client = std::make_shared<Connection>(ex, std::move(a), client_handler);
  auto server = std::make_shared<Connection>(ex, std::move(b), server_handler);
  constexpr int tasks = 8;
  constexpr int per_task = 50;
  std::atomic<int> right = 0;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    // Half the tasks call from the server's side.
    auto caller = t % 2 ? server : client;
    // The shared_ptr is copied into the coroutine, while `right` is passed by reference; that
    // holds because every future is waited for before `right` goes out of scope.
    done.push_back(boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<Connection> c, int t, std::atomic<int>& right) -> awaitable<void> {
          for (int i = 0; i < per_task; ++i) {
            Json params{{"t", t}, {"i", i}};
            auto answer = co_await call(*c, "echo", params);
            if (answer && *answer == params) ++right;
          }
        }(caller, t, right),
        boost::asio::use_future));
  }
  // get() blocks until the task is done and rethrows an exception that escaped from it, so a
  // failed task is not overlooked.
  for (auto& f : done) f.get();
  EXPECT_EQ(right.load(), tasks * per_task);
  // Both connections are let go before join(), which returns only when the pool has no outstanding
  // work left.
  client.reset();
  server.reset();
  pool.join();
}

}  // namespace
