/*
 * Drives the /acp routes through real sockets on the loopback interface, with a scripted agent
 * behind them, and checks posts, event streams, deletes and WebSockets from the client's side. The
 * fixture gives each test a server of its own and a record shared with the agents, which holds the
 * texts they received and counts how many were opened and ended. Delivery and shutdown go on after
 * a reply has been sent, so the tests poll for such effects instead of expecting them at once.
 * HTTP tests usually begin with an initialize post, whose reply carries the connection id that
 * later requests must present.
 */
#include "zelvo/acp/transport/acp_http_transport.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/acp/transport/request_checks.hpp"
#include "zelvo/acp/transport/tests/endpoint_test_support.hpp"

using namespace zelvo::acp;
using namespace zelvo::acp::testing;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

class AcpHttpTransportTest : public ::testing::Test {
 protected:
  // Every connection, its agent and its streams must end once the agents do.
  void TearDown() override {
    // Comes before wind_down, because a test may leave a connection open and its agent has to be
    // told to stop before the server is expected to have no tasks left.
    record->stop.cancel();
    EXPECT_TRUE(server.wind_down()) << "the transport left tasks running";
  }

  // Declared before server, whose set-up function reads it; members are built in this order and
  // destroyed in reverse, so the record also outlives the server.
  std::shared_ptr<ScriptedAgentFactory::Record> record = std::make_shared<ScriptedAgentFactory::Record>();
  LoopbackServer server{[this](asio::any_io_executor executor) {
    auto factory = std::make_shared<ScriptedAgentFactory>(executor, record);
    AcpTransportConfig config;
    // The routes are mounted bare, without the secret and origin checks in front, so the origin
    // tests meet the transport's own rule.
    config.websocket_origins = {std::string(INTERNAL_ORIGIN)};
    return acp_http_transport_routes(executor, std::move(factory), std::move(config)).into_handler();
  }};

  // Always adds the JSON content type. Tests that need another one, or none, build the request
  // themselves and call exchange.
  asio::awaitable<Reply> post(std::string body, Headers with = {}) {
    with.emplace_back("Content-Type", "application/json");
    const Reply reply = co_await exchange(server.port(), make_request(http::verb::post, "/acp", with, std::move(body)));
    co_return reply;
  }

  // Opens a connection; its id.
  asio::awaitable<std::string> open_connection() {
    const Reply reply = co_await post(request_text(1, "initialize", R"({"protocolVersion":1})"));
    // EXPECT and not ASSERT: a failing ASSERT leaves by a plain return, which a coroutine may not
    // contain. The steps after a failure therefore still run.
    EXPECT_EQ(reply.result_int(), 200u);
    co_return header_of(reply, "acp-connection-id");
  }

  // Opens the stream of one session when session is given, else the connection's main stream. The
  // client is returned whatever the status, so a refusal can be examined too. id is held by
  // reference, so the caller's string must live until the await is over.
  asio::awaitable<std::unique_ptr<EventStreamClient>> subscribe(const std::string& id,
                                                                std::optional<std::string> session = {},
                                                                unsigned expected_status = 200) {
    beast::tcp_stream stream = co_await connect_to(server.port());
    auto events = std::make_unique<EventStreamClient>(std::move(stream));
    std::string lines = "Accept: text/event-stream\nAcp-Connection-Id: " + id;
    if (session) lines += "\nAcp-Session-Id: " + *session;
    const unsigned status = co_await events->open(make_request(http::verb::get, "/acp", headers(lines)));
    EXPECT_EQ(status, expected_status);
    co_return events;
  }

  std::vector<std::string> received() {
    // Returns a copy made under the lock, since an agent may add a text while the test is looking
    // at the earlier ones.
    std::lock_guard lock(record->mutex);
    return record->received;
  }
};

// A stream that has ended gives a null value, so the comparison with the expected message fails in
// the ordinary way; text that is not JSON makes parse throw.
Json parsed(const std::optional<std::string>& text) {
  if (!text) return Json();
  return Json::parse(*text);
}

bool is_lowercase_v4_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14, right after the second dash, is the version digit. Index 19, right after the third,
  // carries the variant, whose top bits 10 leave 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

}  // namespace

// The request has no connection id, and its content type carries a charset parameter, which must
// not get it refused.
TEST_F(AcpHttpTransportTest, InitializeWithoutConnectionIdOpensAConnection) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const Reply reply = co_await exchange(
        server.port(), make_request(http::verb::post, "/acp", headers("Content-Type: application/json; charset=utf-8"),
                                    request_text(7, "initialize")));
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(header_of(reply, "content-type"), "application/json");
    // Both sides are parsed first, so key order and spacing do not matter.
    EXPECT_EQ(Json::parse(reply.body()), Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":1}})"));
    const std::string first = header_of(reply, "acp-connection-id");
    EXPECT_TRUE(is_lowercase_v4_uuid(first)) << first;

    const std::string second = co_await open_connection();
    EXPECT_TRUE(is_lowercase_v4_uuid(second)) << second;
    EXPECT_NE(first, second);
    // Each of the two initialize posts got an agent of its own, not a shared one.
    EXPECT_EQ(record->opened.load(), 2);
  });
}

TEST_F(AcpHttpTransportTest, PostsAreRefusedOrDeliveredByTheWireContract) {
  // Unknown stands for a well-formed id that the server did not issue, so the row tests the lookup
  // and not the format.
  enum class Connection { None, Open, Unknown };
  struct Case {
    std::string name;
    // None leaves the header out altogether, which differs from sending it empty; session below
    // works the same way.
    std::optional<std::string> content_type;
    Connection connection;
    std::optional<std::string> session;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string echo = request_text(2, "echo", R"({"n":1})");
  // The row with garbage and no id breaks two rules and pins their order: the missing id is
  // reported, not the bad body. In the UTF-8 row the bytes {"a":" take positions 0 to 5, so the
  // stray 0xFF is at byte 6.
  const std::vector<Case> cases = {
      {"text content", "text/plain", Connection::Open, {}, echo, 415, "Content-Type must be application/json"},
      {"no content type", std::nullopt, Connection::Open, {}, echo, 415, "Content-Type must be application/json"},
      {"invalid utf-8", "application/json", Connection::Open, {}, "{\"a\":\"\xff\"}", 400,
       "Invalid JSON-RPC: invalid utf-8 sequence at byte 6"},
      {"no connection id", "application/json", Connection::None, {}, echo, 400, "Acp-Connection-Id header required"},
      {"garbage without id", "application/json", Connection::None, {}, "{nope", 400,
       "Acp-Connection-Id header required"},
      {"unknown id", "application/json", Connection::Unknown, {}, echo, 404, ""},
      {"session with array params", "application/json", Connection::Open, "s1", request_text(3, "echo", "[1]"),
       400, "Acp-Session-Id header requires object params"},
      {"session id missing", "application/json", Connection::Open, "s1", request_text(3, "echo"), 400,
       "params.sessionId must be a string"},
      {"session id a number", "application/json", Connection::Open, "s1", request_text(3, "echo", R"({"sessionId":5})"),
       400, "params.sessionId must be a string"},
      {"session id differs", "application/json", Connection::Open, "s1",
       request_text(3, "echo", R"({"sessionId":"s2"})"), 400, "Acp-Session-Id header does not match params.sessionId"},
      {"notification", "application/json", Connection::Open, {}, notification_text("ping"), 202, ""},
      {"session agrees", "application/json", Connection::Open, "s1", request_text(4, "echo", R"({"sessionId":"s1"})"),
       202, ""},
  };
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // The rows share one connection, so the accepted ones at the end also show that the refusals
    // before them did it no harm.
    const std::string id = co_await open_connection();
    for (const auto& c : cases) {
      Headers headers;
      if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
      if (c.connection == Connection::Open) headers.emplace_back("acp-connection-id", id);
      if (c.connection == Connection::Unknown) headers.emplace_back("acp-connection-id", zelvo_common::new_uuid_v4());
      if (c.session) headers.emplace_back("Acp-Session-Id", *c.session);
      const Reply reply = co_await exchange(server.port(), make_request(http::verb::post, "/acp", headers, c.body));
      EXPECT_EQ(reply.result_int(), c.status) << c.name;
      EXPECT_EQ(reply.body(), c.answer) << c.name;
    }
    // Only the initialize and the two accepted messages reached the agent.
    const auto three = [&] { return received().size() == 3; };
    // A 202 does not show that the agent has the message yet, hence the wait before the texts are
    // compared.
    const bool delivered = co_await eventually(three);
    EXPECT_TRUE(delivered);
    const auto texts = received();
    // Index 0 is the initialize from open_connection; the accepted rows follow in table order with
    // their text unchanged.
    EXPECT_EQ(texts.at(1), notification_text("ping"));
    EXPECT_EQ(texts.at(2), request_text(4, "echo", R"({"sessionId":"s1"})"));
  });
}

TEST_F(AcpHttpTransportTest, EventStreamCarriesTheAgentsMessagesIncludingThoseSentBeforeIt) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string id = co_await open_connection();
    // Posted while no stream is open, so the agent's answer has to be kept until a subscriber
    // comes.
    const Reply early = co_await post(request_text(2, "echo", R"({"n":1})"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(early.result_int(), 202u);

    struct Refusal {
      Headers headers;
      unsigned status;
      std::string answer;
    };
    std::vector<Refusal> refusals;
    refusals.push_back(Refusal{headers("Acp-Connection-Id: " + id), 406, "client must accept text/event-stream"});
    refusals.push_back(
        Refusal{headers("Accept: application/json\nAcp-Connection-Id: " + id), 406, "client must accept text/event-stream"});
    refusals.push_back(Refusal{headers("Accept: text/event-stream"), 400, "Acp-Connection-Id header required"});
    refusals.push_back(
        Refusal{headers("Accept: text/event-stream\nAcp-Connection-Id: " + zelvo_common::new_uuid_v4()), 404, ""});
    // These refused requests must neither take the stream nor use up the kept answer; the
    // subscription below still gets both.
    for (const auto& refusal : refusals) {
      const Reply reply = co_await exchange(server.port(), make_request(http::verb::get, "/acp", refusal.headers));
      EXPECT_EQ(reply.result_int(), refusal.status);
      EXPECT_EQ(reply.body(), refusal.answer);
    }

    beast::tcp_stream stream = co_await connect_to(server.port());
    EventStreamClient events(std::move(stream));
    // The event-stream type may stand anywhere in the Accept list; here it comes second, after
    // JSON.
    const Headers accept_both = headers("Accept: application/json, text/event-stream\nAcp-Connection-Id: " + id);
    const unsigned status = co_await events.open(make_request(http::verb::get, "/acp", accept_both));
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(std::string(events.head()[http::field::content_type]), "text/event-stream");
    EXPECT_EQ(std::string(events.head()[http::field::cache_control]), "no-cache");
    // The first event is the answer to id 2, which was posted before this stream existed.
    const auto kept = co_await events.next();
    EXPECT_EQ(parsed(kept), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"n":1}})"));

    // A connection's main stream has one subscriber at a time: while events is open, another
    // request for it gets 409 and no event.
    auto second = co_await subscribe(id, std::nullopt, 409);
    const auto busy = co_await second->next();
    EXPECT_EQ(busy, std::optional<std::string>());

    // The session s9 has no stream of its own, so its messages arrive on the main one: first the
    // update, then the answer to id 3.
    const Reply notify = co_await post(request_text(3, "notify", R"({"sessionId":"s9"})"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(notify.result_int(), 202u);
    const auto update = co_await events.next();
    EXPECT_EQ(parsed(update), Json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s9","update":"working"}})"));
    const auto answered = co_await events.next();
    EXPECT_EQ(parsed(answered)["id"], 3);

    // Once the subscriber has gone, the stream can be taken again.
    events.close();
    std::unique_ptr<EventStreamClient> again;
    // The server may notice the closed client late and answer 409 until then. 200 attempts with
    // pauses of 10 ms allow about two seconds before the test fails.
    for (int attempt = 0; attempt < 200; ++attempt) {
      beast::tcp_stream retry = co_await connect_to(server.port());
      auto candidate = std::make_unique<EventStreamClient>(std::move(retry));
      const unsigned retry_status = co_await candidate->open(make_request(http::verb::get, "/acp", accept_both));
      if (retry_status == 200) {
        again = std::move(candidate);
        break;
      }
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(again != nullptr);
    if (again) again->close();
  });
}

TEST_F(AcpHttpTransportTest, SessionStreamTakesOnlyItsSessionsMessages) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string id = co_await open_connection();
    // Both streams are opened before anything is posted, so a message has two places to go and the
    // test can tell which was chosen.
    auto session = co_await subscribe(id, "s1");
    auto main = co_await subscribe(id);

    // With a stream open for s1, a post that names s1 in its params must also name it in the
    // header. The session "other" below has no stream and is accepted without one.
    const Reply unmarked = co_await post(request_text(5, "notify", R"({"sessionId":"s1"})"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(unmarked.result_int(), 400u);
    EXPECT_EQ(unmarked.body(), "Acp-Session-Id header required");

    const Reply marked = co_await post(request_text(5, "notify", R"({"sessionId":"s1"})"),
                                       headers("Acp-Connection-Id: " + id + "\nAcp-Session-Id: s1"));
    EXPECT_EQ(marked.result_int(), 202u);
    const Reply elsewhere = co_await post(request_text(6, "echo", R"({"sessionId":"other"})"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(elsewhere.result_int(), 202u);

    const auto update = co_await session->next();
    EXPECT_EQ(parsed(update)["method"], "session/update");
    const auto answer = co_await session->next();
    EXPECT_EQ(parsed(answer)["id"], 5);
    // By now the update and the answer to id 5 have been read from the session stream. Had they
    // gone to the main stream as well, one of them would come out here before id 6.
    const auto other = co_await main->next();
    EXPECT_EQ(parsed(other)["id"], 6);
    session->close();
    main->close();
  });
}

TEST_F(AcpHttpTransportTest, DeleteEndsTheConnectionAndItsAgent) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Without an id the delete is a bad request; with an id that was not issued, as in the next
    // request, nothing is found.
    const Reply no_id = co_await exchange(server.port(), make_request(http::verb::delete_, "/acp"));
    EXPECT_EQ(no_id.result_int(), 400u);
    EXPECT_EQ(no_id.body(), "Acp-Connection-Id header required");
    const Reply unknown = co_await exchange(
        server.port(), make_request(http::verb::delete_, "/acp", headers("Acp-Connection-Id: " + zelvo_common::new_uuid_v4())));
    EXPECT_EQ(unknown.result_int(), 404u);

    const std::string id = co_await open_connection();
    // Opened before the delete so that the test can see what happens to a stream still in use.
    auto events = co_await subscribe(id);
    const Reply deleted =
        co_await exchange(server.port(), make_request(http::verb::delete_, "/acp", headers("Acp-Connection-Id: " + id)));
    EXPECT_EQ(deleted.result_int(), 202u);
    // One connection was opened in this test, so a count of 1 means that its agent has ended.
    const auto agent_ended = [&] { return record->ended.load() == 1; };
    const bool ended = co_await eventually(agent_ended);
    EXPECT_TRUE(ended);
    // The open stream ends without a further event: next gives none, not an empty message.
    const auto after = co_await events->next();
    EXPECT_EQ(after, std::optional<std::string>());
    // A deleted id is treated like one that never existed.
    const Reply gone = co_await post(request_text(2, "echo"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(gone.result_int(), 404u);
  });
}

TEST_F(AcpHttpTransportTest, ConnectionIsForgottenWhenItsAgentEnds) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string id = co_await open_connection();
    // The scripted agent finishes on this method, so here the connection ends from the agent's
    // side, without a delete.
    const Reply end = co_await post(request_text(2, "end"), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(end.result_int(), 202u);
    unsigned status = 0;
    // Posts sent before the server has noticed the end may still be accepted, so the status is
    // asked for until it becomes 404, for about two seconds at most.
    for (int attempt = 0; attempt < 200 && status != 404; ++attempt) {
      const Reply reply = co_await post(request_text(3, "echo"), headers("Acp-Connection-Id: " + id));
      status = reply.result_int();
      if (status != 404) co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 404u);
    EXPECT_EQ(record->ended.load(), 1);
  });
}

TEST_F(AcpHttpTransportTest, AgentThatEndsBeforeAnsweringInitializeGives500) {
  // Must be set before the request below, because that request starts the agent that reads it.
  record->answer_initialize = false;
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const Reply reply = co_await post(request_text(1, "initialize"));
    EXPECT_EQ(reply.result_int(), 500u);
    EXPECT_EQ(reply.body(), "agent closed before initialize response");
    // The failed connection's id is not given out, so the client holds nothing that it could go on
    // using.
    EXPECT_FALSE(has_header(reply, "acp-connection-id"));
  });
}

TEST_F(AcpHttpTransportTest, TextThatIsNotJsonRpcReachesTheAgentAsItIs) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string id = co_await open_connection();
    auto events = co_await subscribe(id);
    // Valid UTF-8 but not JSON. Only the encoding is the transport's concern here: invalid UTF-8
    // is refused with 400 in the table of posts, while this text is passed on.
    const std::string garbage = "{this is \"not\" json";
    const Reply reply = co_await post(garbage, headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(reply.result_int(), 202u);
    const auto answer = co_await events->next();
    const Json error = parsed(answer);
    // The error comes from the agent, over the event stream: -32700 is JSON-RPC's parse error, and
    // its id is null because none could be read from the text.
    EXPECT_EQ(error["error"]["code"], -32700);
    EXPECT_TRUE(error["id"].is_null());
    EXPECT_EQ(received().back(), garbage);
    events->close();
  });
}

TEST_F(AcpHttpTransportTest, PostBodyOverSixteenMebibytesIsRefusedWithoutBeingRead) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string id = co_await open_connection();
    // Only the head goes out: the answer must not wait for the body.
    beast::tcp_stream stream = co_await connect_to(server.port());
    // Announces 16 * 1048576 + 1 = 16777217 bytes, one more than the limit, and sends none of
    // them.
    const std::string head = "POST /acp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAcp-Connection-Id: " +
                             id + "\r\nContent-Length: " + std::to_string(16 * MIB + 1) + "\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    Reply refused;
    // If the server waited for the announced body, this read would not finish, so getting an
    // answer at all is part of the check.
    co_await http::async_read(stream, buffer, refused, asio::use_awaitable);
    EXPECT_EQ(refused.result_int(), 413u);
    EXPECT_EQ(refused.body(), "POST body too large");

    // Exactly at the limit is accepted (and, not being JSON-RPC, answered by the agent).
    const Reply at_limit = co_await post(std::string(16 * MIB, ' '), headers("Acp-Connection-Id: " + id));
    EXPECT_EQ(at_limit.result_int(), 202u);
    // Two texts: the initialize and the message of blanks.
    const auto both = [&] { return received().size() == 2; };
    const bool delivered = co_await eventually(both);
    EXPECT_TRUE(delivered);
    // All 16777216 blanks arrive; the body is neither trimmed nor cut short.
    EXPECT_EQ(received().back().size(), 16 * MIB);
  });
}

TEST_F(AcpHttpTransportTest, WebSocketCarriesOneConnectionAndIgnoresBinaryFrames) {
  // Set up before the exchange and read after run_io returns, so warnings logged at any point in
  // between are caught.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::transport"), spdlog::level::warn);
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    WebSocket ws(executor);
    const auto [status, body] = co_await websocket_handshake(ws, server.port(), "/acp");
    EXPECT_EQ(status, 101u);
    co_await websocket_write(ws, request_text(1, "initialize"));
    const auto initialized = co_await websocket_read(ws);
    EXPECT_EQ(parsed(initialized)["result"]["protocolVersion"], 1);
    // The last argument makes this a binary frame. It gets no answer, so the next message read
    // must be the one for id 3, not id 2.
    co_await websocket_write(ws, request_text(2, "echo", R"({"n":2})"), true);
    co_await websocket_write(ws, request_text(3, "echo", R"({"n":3})"));
    const auto echoed = co_await websocket_read(ws);
    EXPECT_EQ(parsed(echoed), Json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"n":3}})"));
    // A batch is one frame, answered one message at a time by this agent.
    co_await websocket_write(ws, "[" + request_text(4, "echo") + "," + request_text(5, "echo") + "]");
    const auto four = co_await websocket_read(ws);
    const auto five = co_await websocket_read(ws);
    EXPECT_EQ(parsed(four)["id"], 4);
    EXPECT_EQ(parsed(five)["id"], 5);
    // The initialize, the echo with id 3 and the batch, which counts once although it holds two
    // requests. The binary frame is not among them.
    EXPECT_EQ(received().size(), 3u);

    // Closing the socket is enough to end the agent: a WebSocket connection needs no delete
    // request.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    const auto agent_ended = [&] { return record->ended.load() == 1; };
    const bool ended = co_await eventually(agent_ended);
    EXPECT_TRUE(ended);
  });
  // Compares the whole list, so a second warning would fail the test as well.
  EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Ignoring binary message (ACP uses text)"});
}

// The case without an Origin is covered by the other WebSocket tests, whose handshakes send none.
TEST_F(AcpHttpTransportTest, WebSocketOriginMustBeAbsentOrTheInternalOne) {
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    WebSocket internal(executor);
    const auto [internal_status, internal_body] =
        co_await websocket_handshake(internal, server.port(), "/acp", headers("Origin: " + std::string(INTERNAL_ORIGIN)));
    EXPECT_EQ(internal_status, 101u);
    co_await internal.async_close(websocket::close_code::normal, asio::use_awaitable);

    WebSocket foreign(executor);
    // A loopback origin that is_origin_allowed could admit is still refused here, because the
    // transport compares with its configured list, which holds just the internal origin.
    const auto [foreign_status, foreign_body] =
        co_await websocket_handshake(foreign, server.port(), "/acp", headers("Origin: http://localhost:3000"));
    EXPECT_EQ(foreign_status, 403u);
    EXPECT_EQ(foreign_body, "WebSocket origin not allowed");
    // Only the first handshake started an agent; the refusal came before one was opened.
    EXPECT_EQ(record->opened.load(), 1);
  });
}

TEST_F(AcpHttpTransportTest, SocketClosesWhenTheAgentEnds) {
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    WebSocket ws(executor);
    co_await websocket_handshake(ws, server.port(), "/acp");
    // The agent answers this request before it ends, so the answer must still reach the client
    // ahead of the close.
    co_await websocket_write(ws, request_text(1, "end"));
    const auto answer = co_await websocket_read(ws);
    EXPECT_EQ(parsed(answer)["id"], 1);
    const auto after = co_await websocket_read(ws);
    // None shows that the server closed the socket; the client has not asked for it.
    EXPECT_EQ(after, std::optional<std::string>());
    EXPECT_FALSE(ws.is_open());
  });
}

TEST_F(AcpHttpTransportTest, ClientsAreServedIndependentlyAndAnOversizedMessageEndsOnlyItsOwn) {
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // Two sockets and one HTTP connection run side by side, and their requests share the id 1, so
    // the "who" value alone shows whether an answer went to the right client.
    WebSocket first(executor);
    WebSocket second(executor);
    co_await websocket_handshake(first, server.port(), "/acp");
    co_await websocket_handshake(second, server.port(), "/acp");
    const std::string http_id = co_await open_connection();
    auto events = co_await subscribe(http_id);

    co_await websocket_write(first, request_text(1, "echo", R"({"who":"first"})"));
    co_await websocket_write(second, request_text(1, "echo", R"({"who":"second"})"));
    const Reply posted = co_await post(request_text(1, "echo", R"({"who":"http"})"), headers("Acp-Connection-Id: " + http_id));
    EXPECT_EQ(posted.result_int(), 202u);
    // Read in the opposite order to the writes: one client's answer must not depend on another's
    // having been collected.
    const auto to_second = co_await websocket_read(second);
    const auto to_first = co_await websocket_read(first);
    const auto to_http = co_await events->next();
    EXPECT_EQ(parsed(to_first)["result"]["who"], "first");
    EXPECT_EQ(parsed(to_second)["result"]["who"], "second");
    EXPECT_EQ(parsed(to_http)["result"]["who"], "http");

    // The server may drop the socket while the message is still going out.
    co_await websocket_write(first, std::string(16 * MIB + 1, 'x'));
    // The message was one byte over 16 MiB, so this socket is closed without an answer.
    const auto refused = co_await websocket_read(first);
    EXPECT_EQ(refused, std::optional<std::string>());

    // Sent after the first socket was dropped, to show that the second is still served by its
    // agent.
    co_await websocket_write(second, request_text(2, "echo", R"({"still":true})"));
    const auto still = co_await websocket_read(second);
    EXPECT_EQ(parsed(still)["result"]["still"], true);
    co_await second.async_close(websocket::close_code::normal, asio::use_awaitable);
    events->close();
    // The two are the sockets' agents. Closing the event stream is not expected to end the HTTP
    // connection's agent, which is left for TearDown to stop.
    const auto both_ended = [&] { return record->ended.load() == 2; };
    const bool ended = co_await eventually(both_ended);
    EXPECT_TRUE(ended);
  });
}
