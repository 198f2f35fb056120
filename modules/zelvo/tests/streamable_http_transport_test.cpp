/*
 * Runs StreamableHttpTransport against local HTTP servers with scripted replies and checks what
 * send() and receive() give back and what the server saw. Server handlers note each request in a
 * Recorder while the client side runs as a coroutine under run_async. The recordings are compared
 * once that coroutine has ended, or polled with eventually() when the transport works in the
 * background. SessionServer supplies the session handshake, and tests that need a session call
 * initialize() before anything else. Further tests cover the checks on configured headers and a
 * JSON-RPC connection on top of the transport.
 */
#include "zelvo/agents/extension/streamable_http_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/http_test_server.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/agents/extension/extension_http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zelvo::agents::extension;
using asio::awaitable;
using zelvo_jsonrpc::TransportError;
using zelvo_testing::ErrorIs;
using zelvo_testing::Exchange;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;
using zelvo_testing::TestServer;
using Kind = TransportError::Kind;
using Received = std::expected<std::optional<std::string>, TransportError>;

// What the server saw of one request.
struct Seen {
  // A header that was not sent reads as an empty string here.
  std::string method, target, body, session, protocol, accept, content_type, last_event_id, authorization, api_key;
  // A list, so that a configured User-Agent sent beside the default one would show up as two
  // entries.
  std::vector<std::string> user_agents;
  // Tells a missing session header from one that was sent empty, which `session` alone can't.
  bool has_session = false;
};

// Shared between the server's handlers, which add requests, and the test, which may poll while
// requests still arrive. Both sides go through the lock, and readers get copies.
class Recorder {
 public:
  Seen record(const Exchange& ex) {
    // The values are matched to the fields of Seen by position. Nearly all are strings, so a
    // changed order would still compile and quietly mix up the headers.
    Seen seen{std::string(ex.request.method_string()), std::string(ex.request.target()), ex.request.body(),
              ex.header("Mcp-Session-Id"), ex.header("MCP-Protocol-Version"), ex.header("Accept"),
              ex.header("Content-Type"), ex.header("Last-Event-ID"), ex.header("Authorization"),
              ex.header("X-Api-Key"), ex.headers("User-Agent"), ex.has_header("Mcp-Session-Id")};
    // Taken after the request has been copied, so the lock is held just for the append.
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    return seen;
  }
  std::vector<Seen> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> of(std::string_view method) const {
    std::vector<Seen> out;
    // Reads through all() and takes no lock of its own: the mutex is not recursive, so holding it
    // across that call would deadlock.
    for (auto& s : all()) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }

 private:
  // Mutable because the const readers have to lock it as well.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

std::string method_of(const std::string& body) {
  // The last argument turns parse exceptions off. An empty or broken body then gives a discarded
  // value, which is not an object, and the function returns an empty string.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("method")) return json["method"].get<std::string>();
  return {};
}

std::string event(std::string_view data, std::string_view id = {}) {
  // event("x", "e1") gives "id: e1", "data: x" and the blank line that ends an event. Without an
  // id there is nothing a client could resume from. The data has to fit on one line, because a
  // single "data:" prefix is written.
  std::string out;
  if (!id.empty()) out += "id: " + std::string(id) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{},"clientInfo":{"name":"zelvo","version":"1.34.0"}}})";
// Its id 0 pairs with kInitialize, and its protocolVersion is the value later requests are
// expected to carry in MCP-Protocol-Version.
constexpr std::string_view kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"example","version":"1"}}})";
// This and kListChanged have no id, so they are notifications: the server accepts them with a 202
// and no answer is received for them.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr std::string_view kListChanged = R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})";
constexpr std::string_view kListTools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kToolsAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";

StreamableHttpOptions test_options() {
  StreamableHttpOptions options;
  // Short enough that tests with a reconnection end quickly, and well below the 20 ms pauses that
  // give an unwanted reconnection time to show itself.
  options.reconnect_delay = 5ms;
  options.request_timeout = 10s;
  options.control_timeout = 10s;
  return options;
}

// Builds the HTTP client and the transport on top of it. Either failure is thrown, so a broken
// setup ends the test at once and does not look like a transport result.
std::unique_ptr<StreamableHttpTransport> make_transport(const asio::any_io_executor& ex, const std::string& uri,
                                                        StreamableHttpOptions options = test_options(),
                                                        const zelvo::config::TextMap& headers = {}) {
  auto client = build_extension_http_client(headers, uri);
  if (!client) throw std::runtime_error(client.error().display());
  // Overwrites whatever uri the caller's options held, so the client and the transport are built
  // for the same one.
  options.uri = uri;
  auto transport = StreamableHttpTransport::create(ex, std::move(*client), std::move(options));
  if (!transport) throw std::runtime_error(transport.error().message);
  return std::move(*transport);
}

// Waits for one message, but no longer than `limit`, so a message that never comes fails an
// expectation and does not hang the run. The transport is held by reference and has to outlive the
// wait.
awaitable<Received> receive_within(zelvo_jsonrpc::Transport& transport, std::chrono::milliseconds limit = 10s) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to finish cancels the other. A transport error is a returned value and
  // not an exception, so it counts as finished and comes back through index 0.
  auto outcome = co_await (transport.receive() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(TransportError{Kind::Io, "nothing arrived in time"});
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, up to a deadline, until `done` holds; whether it does.
awaitable<bool> eventually(const std::function<bool()>& done) {
  // Between checks the loop sleeps for 5 ms, which hands the executor over to the transport's
  // background work. The condition is evaluated once more after the loop, so one that turns true
  // right at the deadline still counts.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(5ms);
  co_return done();
}

// A server that answers initialize with a session, the initialized notification with 202 and the
// GET stream with 405; `more` answers everything else (it returns false for what it leaves to
// this default: 202).
struct SessionServer {
  using More = std::function<awaitable<bool>(Exchange&, const Seen&)>;
  // The handler keeps `this`, so the object must stay where it was built. `more` may be null, in
  // which case the defaults answer everything.
  explicit SessionServer(More more, std::string session = "sess-1")
      : server([this, more = std::move(more), session](Exchange& ex) -> awaitable<void> {
          // Recorded before any reply goes out, so by the time the client has its answer the
          // request is already in the list.
          Seen seen = recorder.record(ex);
          if (seen.method == "POST" && method_of(seen.body) == "initialize") {
            std::string answer(kInitializeAnswer);
            // Numbers the sessions: the first initialize finds the counter at 0 and gets "sess-1",
            // the second finds 1, reads 2 after the increment and gets "sess-1-2".
            std::string id = session + (initializes++ ? "-" + std::to_string(initializes.load()) : "");
            ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", id}}, answer);
            co_return;
          }
          // Asked after initialize has been dealt with, so a script never sees that request and
          // can't disturb the handshake.
          if (more && co_await more(ex, seen)) co_return;
          if (seen.method == "GET") {
            ZELVO_TEST_RESPOND(ex, 405, {}, "");
          } else {
            ZELVO_TEST_RESPOND(ex, 202, {}, "");
          }
        }) {}
  Recorder recorder;
  std::atomic<int> initializes{0};
  // Declared last so that it is built after, and destroyed before, the recorder and the counter
  // its handler uses.
  TestServer server;
};

awaitable<void> answer_tools(Exchange& ex) {
  std::string answer(kToolsAnswer);
  ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "application/json"}}, answer);
}

// The session's start as the MCP client makes it: initialize, its answer, then initialized.
awaitable<void> initialize(StreamableHttpTransport& transport) {
  // The session id arrives with the answer to this message, so the notification below is the first
  // request that can carry it. The transport also opens its GET stream in the course of this
  // handshake, and tests that care about it wait for it with eventually().
  auto sent = co_await transport.send(std::string(kInitialize));
  // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine may not
  // have.
  EXPECT_THAT(sent, HasValue());
  auto answer = co_await receive_within(transport);
  EXPECT_THAT(answer, HasValue(testing::Optional(std::string(kInitializeAnswer))));
  auto initialized = co_await transport.send(std::string(kInitialized));
  EXPECT_THAT(initialized, HasValue());
}

TEST(StreamableHttpTransport, AJsonAnswerIsReceivedAndEveryPostCarriesTheHeaders) {
  Recorder recorder;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    recorder.record(ex);
    std::string answer(kToolsAnswer);
    // The charset parameter must not keep the answer from being recognised as JSON.
    ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "application/json; charset=utf-8"}}, answer);
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, server.url("/mcp"), test_options(), {{"X-Api-Key", "k-123"}});
    auto sent = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(sent, HasValue());
    auto answer = co_await receive_within(*transport);
    EXPECT_THAT(answer, HasValue(testing::Optional(std::string(kToolsAnswer))));
    co_await transport->close();
  }());
  auto seen = recorder.all();
  // One request in all: without a session, closing the transport sends no DELETE.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mcp");
  EXPECT_EQ(seen[0].body, kListTools);
  EXPECT_EQ(seen[0].accept, "application/json, text/event-stream");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agents, std::vector<std::string>{"zelvo/1.34.0"});
  EXPECT_EQ(seen[0].api_key, "k-123");
  EXPECT_FALSE(seen[0].has_session);
}

TEST(StreamableHttpTransport, AnEventStreamAnswerBringsEveryEventInOrderAndIsDroppedAfterTheAnswer) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})";
  std::atomic<bool> client_hung_up{false};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    co_await ex.chunk(event(progress, "e1"));
    // An event cut across two chunks.
    co_await ex.chunk("data: " + ping.substr(0, 10));
    // The comment block carries no data and must not come out as a message, which is why three
    // receives are enough below.
    co_await ex.chunk(ping.substr(10) + "\n\n: a comment\n\n");
    co_await ex.chunk(event(kToolsAnswer, "e2"));
    // No end of stream: the client leaves once it has its answer.
    co_await ex.wait_for_close();
    client_hung_up = true;
    // Leaves the handler without ending the chunked body, since the other side is already gone.
    throw std::runtime_error("closed");
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, server.url("/mcp"));
    auto sent = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(sent, HasValue());
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto next = co_await receive_within(*transport);
      EXPECT_THAT(next, HasValue(testing::Ne(std::nullopt)));
      // Both layers have to hold something before the double dereference below, and the EXPECT
      // above does not stop the loop.
      if (!next || !*next) break;
      got.push_back(**next);
    }
    EXPECT_THAT(got, testing::ElementsAre(progress, ping, std::string(kToolsAnswer)));
    // The server never ends its stream, so this turns true only if the client drops the connection
    // by itself after the answer.
    EXPECT_TRUE(co_await eventually([&] { return client_hung_up.load(); }));
    co_await transport->close();
  }());
}

TEST(StreamableHttpTransport, TheSessionAndProtocolOfTheInitializeAnswerGoWithEveryLaterRequest) {
  SessionServer fake([](Exchange& ex, const Seen& seen) -> awaitable<bool> {
    // Handles tools/list alone; the notification, the GET and the DELETE are left to the defaults.
    if (seen.method != "POST" || method_of(seen.body) != "tools/list") co_return false;
    co_await answer_tools(ex);
    co_return true;
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, fake.server.url("/mcp"));
    EXPECT_EQ(transport->session_id(), std::nullopt);
    co_await initialize(*transport);
    EXPECT_EQ(transport->session_id(), "sess-1");
    auto sent = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(sent, HasValue());
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(std::string(kToolsAnswer))));
    co_await transport->close();
  }());
  auto seen = fake.recorder.all();
  // Initialize, the notification, tools/list and the DELETE make four. The GET stream is opened in
  // the background, so the number is a lower bound.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_FALSE(seen[0].has_session);  // initialize
  EXPECT_EQ(seen[0].protocol, "");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].method + " " + seen[i].body);
    EXPECT_EQ(seen[i].session, "sess-1");
    EXPECT_EQ(seen[i].protocol, "2026-07-28");
  }
}

TEST(StreamableHttpTransport, A404OnTheSessionExpiresItAndAFreshInitializeStartsAnother) {
  std::atomic<bool> expire{true};
  SessionServer fake([&](Exchange& ex, const Seen& seen) -> awaitable<bool> {
    if (seen.method != "POST" || method_of(seen.body) != "tools/list") co_return false;
    // exchange() returns the old value, so the first tools/list gets the 404 and every later one
    // is answered.
    if (expire.exchange(false)) {
      ZELVO_TEST_RESPOND(ex, 404, {}, "no such session");
    } else {
      co_await answer_tools(ex);
    }
    co_return true;
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, fake.server.url("/mcp"));
    co_await initialize(*transport);
    auto refused = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(refused, HasError(testing::Field(&TransportError::kind, Kind::SessionExpired)));
    EXPECT_THAT(refused, ErrorIs("Session expired (HTTP 404)"));
    // The expired id has to be forgotten, or the next initialize would still carry it.
    EXPECT_EQ(transport->session_id(), std::nullopt);

    co_await initialize(*transport);
    EXPECT_EQ(transport->session_id(), "sess-1-2");
    auto sent = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(sent, HasValue());
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(std::string(kToolsAnswer))));
    co_await transport->close();
  }());
  auto lists = fake.recorder.all();
  std::vector<std::string> sessions;
  for (auto& s : lists) {
    // GET and DELETE are left out because the timing of the GET varies. An entry such as
    // "initialize@", with nothing after the sign, is a request without a session id.
    if (s.method == "POST") sessions.push_back(method_of(s.body) + "@" + s.session);
  }
  EXPECT_THAT(sessions, testing::ElementsAre("initialize@", "notifications/initialized@sess-1", "tools/list@sess-1",
                                             "initialize@", "notifications/initialized@sess-1-2",
                                             "tools/list@sess-1-2"));
}

TEST(StreamableHttpTransport, RefusalsAndOddAnswersFailTheSendWithTheirTexts) {
  struct Case {
    std::string name;
    // The status, headers and body are what the server sends for this row; the kind, message and
    // challenge are what send() has to report for it.
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Kind kind;
    std::string message;
    std::optional<std::string> challenge;
  };
  const std::string bearer = R"(Bearer resource_metadata="http://127.0.0.1/.well-known/oauth-protected-resource")";
  const std::string scope = R"(Bearer error="insufficient_scope", scope="files:write")";
  // Some rows differ by a detail. A 403 is an auth refusal just with the insufficient_scope
  // challenge, a 404 without a session is an ordinary failure, the line end of "boom" is trimmed,
  // and an empty body leaves no colon after the status. The "huge" body is valid JSON of 202
  // bytes, so its size is the one thing wrong with it.
  const std::vector<Case> cases = {
      {"401", 401, {{"WWW-Authenticate", bearer}}, "", Kind::AuthRequired, "Auth required", bearer},
      {"401-bare", 401, {}, "", Kind::AuthRequired, "Auth required", std::nullopt},
      {"403-scope", 403, {{"WWW-Authenticate", scope}}, "", Kind::AuthRequired, "Insufficient scope", scope},
      {"403", 403, {}, "forbidden", Kind::Io, "unexpected server response: HTTP 403: forbidden", std::nullopt},
      {"404-no-session", 404, {}, "not here", Kind::Io, "unexpected server response: HTTP 404: not here", std::nullopt},
      {"500", 500, {}, "boom\n", Kind::Io, "unexpected server response: HTTP 500: boom", std::nullopt},
      {"302", 302, {{"Location", "/elsewhere"}}, "", Kind::Io, "unexpected server response: HTTP 302", std::nullopt},
      {"html", 200, {{"Content-Type", "text/html"}}, "<p>hi</p>", Kind::Protocol, "Unexpected content type: text/html",
       std::nullopt},
      {"huge", 200, {{"Content-Type", "application/json"}}, std::string(200, ' ') + "{}", Kind::Protocol,
       "HTTP response body exceeded the maximum size of 128 bytes", std::nullopt},
      {"not-json", 200, {{"Content-Type", "application/json"}}, "{oops", Kind::Protocol,
       "Deserialize error: the answer is not JSON", std::nullopt},
  };
  Recorder recorder;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    Seen seen = recorder.record(ex);
    for (const auto& c : cases) {
      // Each row has its own path, which lets one server play all of them.
      if (seen.target == "/" + c.name) {
        ZELVO_TEST_RESPOND(ex, c.status, c.headers, c.body);
        co_return;
      }
    }
    ZELVO_TEST_RESPOND(ex, 200, {}, "");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is carried out of the coroutine, so the expectations run with the row's trace and
    // after the transport has been closed.
    auto sent = run_async([&]() -> awaitable<std::expected<void, TransportError>> {
      auto ex = co_await asio::this_coro::executor;
      auto options = test_options();
      // Low enough for the 202 bytes of the "huge" row to pass it, while the other bodies stay
      // below.
      options.max_message_bytes = 128;
      auto transport = make_transport(ex, server.url("/" + c.name), options);
      auto result = co_await transport->send(std::string(kListTools));
      co_await transport->close();
      co_return result;
    }());
    EXPECT_THAT(sent, HasError(testing::Field(&TransportError::kind, c.kind)));
    EXPECT_THAT(sent, ErrorIs(c.message));
    EXPECT_THAT(sent, HasError(testing::Field(&TransportError::challenge, c.challenge)));
  }
  // The redirect was not followed.
  EXPECT_TRUE(recorder.of("POST").size() == cases.size());
}

TEST(StreamableHttpTransport, AServerWithoutAGetStreamIsAskedOnce) {
  // With no script, the GET gets the default 405, which means the server offers no stream.
  SessionServer fake(nullptr);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, fake.server.url("/mcp"));
    co_await initialize(*transport);
    // Without this wait the test could end before the first GET, and the later count would say
    // nothing about a second one.
    EXPECT_TRUE(co_await eventually([&] { return !fake.recorder.of("GET").empty(); }));
    // A few more round trips, each far longer than the reconnection delay.
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await transport->send(std::string(kListChanged));
      EXPECT_THAT(sent, HasValue());
      // Three rounds make at least 60 ms, twelve times the 5 ms delay, so a transport that kept
      // asking would be seen.
      co_await sleep_for(20ms);
    }
    co_await transport->close();
  }());
  auto gets = fake.recorder.of("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].accept, "text/event-stream");
  EXPECT_EQ(gets[0].session, "sess-1");
  // A first request for the stream has no event to continue from, so it goes without
  // Last-Event-ID.
  EXPECT_EQ(gets[0].last_event_id, "");
}

TEST(StreamableHttpTransport, TheGetStreamBringsServerRequestsAndIsReopenedFromItsLastEvent) {
  const std::string roots = R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})";
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  const std::string reply = R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})";
  // Picks the reply by the number of the GET: two streams that end after one event each, then a
  // 405 that stops the reopening.
  std::atomic<int> gets{0};
  SessionServer fake([&](Exchange& ex, const Seen& seen) -> awaitable<bool> {
    if (seen.method != "GET") co_return false;
    const int n = ++gets;
    if (n == 1) {
      co_await ex.start_chunked("text/event-stream");
      // The retry field comes in an event block of its own, without data, so it sets the delay and
      // produces no message.
      co_await ex.chunk("retry: 5\n\n" + event(roots, "g1"));
      co_await ex.end_chunks();
    } else if (n == 2) {
      co_await ex.start_chunked("text/event-stream");
      co_await ex.chunk(event(changed, "g2"));
      co_await ex.end_chunks();
    } else {
      ZELVO_TEST_RESPOND(ex, 405, {}, "");
    }
    co_return true;
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = test_options();
    options.reconnect_delay = 60s;  // the server's retry of 5 ms applies
    auto transport = make_transport(ex, fake.server.url("/mcp"), options);
    co_await initialize(*transport);
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(roots)));
    // A reply to a server request goes out as a POST of its own, not over the stream the request
    // came from.
    auto sent = co_await transport->send(reply);
    EXPECT_THAT(sent, HasValue());
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(changed)));
    // The second stream sends no retry field, so the 5 ms of the first must still hold. Falling
    // back to 60 s would miss the 10 s deadline here.
    EXPECT_TRUE(co_await eventually([&] { return gets.load() >= 3; }));
    co_await transport->close();
  }());
  auto seen = fake.recorder.of("GET");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].last_event_id, "");
  // Each reopening names the last event seen, g1 and then g2, so the id is carried from one stream
  // to the next.
  EXPECT_EQ(seen[1].last_event_id, "g1");
  EXPECT_EQ(seen[2].last_event_id, "g2");
  bool replied = false;
  for (auto& s : fake.recorder.of("POST")) {
    if (s.body == reply) {
      replied = true;
      EXPECT_EQ(s.session, "sess-1");
    }
  }
  EXPECT_TRUE(replied);
}

TEST(StreamableHttpTransport, ABrokenAnswerStreamIsResumedWithLastEventId) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  Recorder recorder;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    Seen seen = recorder.record(ex);
    if (seen.method == "POST") {
      co_await ex.start_chunked("text/event-stream");
      // The id lets the client resume and the retry field keeps the wait short. The exception that
      // follows cuts the connection while the request is still unanswered.
      co_await ex.chunk("retry: 5\n\n" + event(progress, "e1"));
      // Gone before the answer.
      throw std::runtime_error("dropped");
    }
    co_await ex.start_chunked("text/event-stream");
    co_await ex.chunk(event(kToolsAnswer, "e2"));
    co_await ex.end_chunks();
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = test_options();
    // Longer than the 10 s that receive_within allows, so the test passes only if the server's 5
    // ms replaces it.
    options.reconnect_delay = 60s;
    auto transport = make_transport(ex, server.url("/mcp"), options);
    auto sent = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(sent, HasValue());
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(progress)));
    // Arrives over the GET although the request was a POST; the caller of receive() can't tell the
    // difference.
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(std::string(kToolsAnswer))));
    co_await transport->close();
  }());
  auto gets = recorder.of("GET");
  // The resumed stream brought the answer, so its end leads to no further GET.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].last_event_id, "e1");
  EXPECT_EQ(gets[0].accept, "text/event-stream");
}

TEST(StreamableHttpTransport, AStreamThatCannotBeResumedAnswersItsRequestsWithAnError) {
  struct Case {
    std::string name;
    bool silent;                 // the stream ends without a single event
    std::string first_event_id;  // none: the server cannot replay
    // Has no effect in the rows without an event id, because the client then makes no GET.
    int get_status;
    // The "empty sse stream" ending belongs to a stream without any event. The start tests use
    // that text to recognise a failed revision negotiation, so the wording matters outside the
    // transport.
    std::string error;
  };
  const Case cases[] = {
      {"empty", true, "", 200, "unexpected end of stream: empty sse stream"},
      {"no-ids", false, "", 200, "unexpected end of stream"},
      {"get-refused", false, "e1", 405, "unexpected end of stream"},
      {"get-fails", false, "e1", 500, "unexpected end of stream"},
  };
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server([&](Exchange& ex) -> awaitable<void> {
      Seen seen = recorder.record(ex);
      if (seen.method == "POST") {
        co_await ex.start_chunked("text/event-stream");
        if (!c.silent) co_await ex.chunk(event(note, c.first_event_id));
        co_await ex.end_chunks();
      } else {
        ZELVO_TEST_RESPOND(ex, c.get_status, {}, "");
      }
    });
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto transport = make_transport(ex, server.url("/mcp"));
      // The id 3 has to come back in the error the transport makes up, so that the failure can be
      // matched to its request.
      auto sent = co_await transport->send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})");
      EXPECT_THAT(sent, HasValue());
      if (!c.silent) {
        EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(note)));
      }
      // The transport writes this error itself, as if the server had answered with code -32603.
      // Without it a caller would wait for an answer that can no longer come.
      const std::string failed = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":")" + c.error + R"("}})";
      EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Optional(failed)));
      co_await transport->close();
    }());
    // A refusal ends the attempts at once; a failure is tried again up to the limit.
    const std::size_t expected_gets = c.first_event_id.empty() ? 0 : c.get_status == 405 ? 1 : 3;
    EXPECT_EQ(recorder.of("GET").size(), expected_gets);
  }
}

TEST(StreamableHttpTransport, CloseEndsTheSessionWithADeleteAndEndsTheTransport) {
  SessionServer fake(nullptr);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, fake.server.url("/mcp"));
    co_await initialize(*transport);
    co_await transport->close();
    // The second call must do nothing, which the single DELETE below confirms.
    co_await transport->close();
    EXPECT_THAT(co_await transport->send(std::string(kListTools)),
                HasError(testing::Field(&TransportError::kind, Kind::Closed)));
    // After a close, the end is reported as an empty value and not as an error.
    EXPECT_THAT(co_await receive_within(*transport), HasValue(testing::Eq(std::nullopt)));
  }());
  auto deletes = fake.recorder.of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].session, "sess-1");
  EXPECT_EQ(deletes[0].protocol, "2026-07-28");

  // Dropping the transport without closing it ends the session all the same, without waiting.
  SessionServer dropped(nullptr);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, dropped.server.url("/mcp"));
    co_await initialize(*transport);
    // The DELETE has to outlive the transport object. The wait below keeps the executor running
    // long enough for it to reach the server.
    transport.reset();
    EXPECT_TRUE(co_await eventually([&] { return !dropped.recorder.of("DELETE").empty(); }));
  }());
  EXPECT_EQ(dropped.recorder.of("DELETE").at(0).session, "sess-1");

  // Without a session there is nothing to end.
  Recorder recorder;
  TestServer plain([&](Exchange& ex) -> awaitable<void> {
    recorder.record(ex);
    ZELVO_TEST_RESPOND(ex, 202, {}, "");
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, plain.url("/mcp"));
    EXPECT_THAT(co_await transport->send(std::string(kListChanged)), HasValue());
    co_await transport->close();
  }());
  EXPECT_TRUE(recorder.of("DELETE").empty());
}

awaitable<void> close_soon(StreamableHttpTransport& transport) {
  // The pause lets the receive in the other branch start and suspend first, so the close meets a
  // receive that is really waiting.
  co_await sleep_for(20ms);
  co_await transport.close();
}

TEST(StreamableHttpTransport, APendingReceiveEndsAtClose) {
  TestServer server([&](Exchange& ex) -> awaitable<void> { ZELVO_TEST_RESPOND(ex, 202, {}, ""); });
  run_async([&]() -> awaitable<void> {
    using asio::experimental::awaitable_operators::operator&&;
    auto ex = co_await asio::this_coro::executor;
    auto transport = make_transport(ex, server.url("/mcp"));
    // Both run together and the result is that of the receive. If the close failed to wake it, the
    // 10 s limit would end the wait with an error and not with the empty value expected below.
    auto received = co_await (receive_within(*transport) && close_soon(*transport));
    EXPECT_THAT(received, HasValue(testing::Eq(std::nullopt)));
  }());
}

TEST(StreamableHttpTransport, AServerThatNeverAnswersRunsIntoTheTimeOuts) {
  std::atomic<bool> release{false};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    // Holds every reply back until the client side is done, so the time-outs are the one way out
    // of both sends.
    co_await ex.wait_until([&] { return release.load(); });
    ZELVO_TEST_RESPOND(ex, 202, {}, "");
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = test_options();
    // The two limits have the same length here, so the message text is what tells which one ended
    // a send: the request one for messages with an id, the control one for notifications.
    options.request_timeout = 100ms;
    options.control_timeout = 100ms;
    auto transport = make_transport(ex, server.url("/mcp"), options);
    auto request = co_await transport->send(std::string(kListTools));
    EXPECT_THAT(request, ErrorIs("Client error: no answer from the server within 100 ms"));
    auto control = co_await transport->send(std::string(kListChanged));
    EXPECT_THAT(control, ErrorIs("Control POST timed out"));
    EXPECT_THAT(control, HasError(testing::Field(&TransportError::kind, Kind::Io)));
    co_await transport->close();
  }());
  // Lets the waiting handlers finish before the server goes out of scope.
  release = true;
}

TEST(StreamableHttpTransport, AnOversizedEventIsRefusedAndFailsItsRequest) {
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    // This chunk alone is over the limit of 256 bytes and has no end of event yet, so the size has
    // to be checked while an event is still being collected.
    co_await ex.chunk("data: " + std::string(300, 'x'));
    co_await ex.chunk(std::string(300, 'y') + "\n\n");
    co_await ex.wait_for_close();
    throw std::runtime_error("closed");
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = test_options();
    options.max_message_bytes = 256;
    auto transport = make_transport(ex, server.url("/mcp"), options);
    // The send succeeds because the response has started as a proper event stream. The trouble
    // shows up later, through receive().
    EXPECT_THAT(co_await transport->send(std::string(kListTools)), HasValue());
    auto refused = co_await receive_within(*transport);
    EXPECT_THAT(refused, HasError(testing::Field(&TransportError::kind, Kind::Protocol)));
    EXPECT_THAT(refused, ErrorIs("HTTP response body exceeded the maximum size of 256 bytes"));
    // The refusal is followed by an error answer for id 1, so the waiting request ends as well.
    auto failed = co_await receive_within(*transport);
    EXPECT_THAT(failed, HasValue(testing::Optional(testing::HasSubstr(R"("id":1,"error")"))));
    co_await transport->close();
  }());
}

// Gives a new token on every call, which makes visible how often, and for which request, the
// transport asks for one.
class CountingTokens final : public AccessTokenSource {
 public:
  awaitable<std::expected<std::string, std::string>> access_token() override {
    // Counts failed calls too, so a failure uses up a number and leaves a gap in the tokens the
    // server sees.
    const int n = ++calls;
    if (fail) co_return std::unexpected(std::string("no refresh token"));
    co_return "tok-" + std::to_string(n);
  }
  std::atomic<int> calls{0};
  // Switched by the test between requests to make a single lookup fail.
  std::atomic<bool> fail{false};
};

TEST(StreamableHttpTransport, EveryRequestCarriesTheCurrentAccessToken) {
  SessionServer fake(nullptr);
  auto tokens = std::make_shared<CountingTokens>();
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = test_options();
    options.access_tokens = tokens;
    auto transport = make_transport(ex, fake.server.url("/mcp"), options);
    co_await initialize(*transport);
    // The GET runs in the background. Waiting for it fixes its place in the order, so that it gets
    // the third token and the failing call is the fourth.
    EXPECT_TRUE(co_await eventually([&] { return !fake.recorder.of("GET").empty(); }));
    tokens->fail = true;
    EXPECT_THAT(co_await transport->send(std::string(kListTools)), ErrorIs("Auth error: no refresh token"));
    // Restored before the close, because the DELETE needs a token as well.
    tokens->fail = false;
    co_await transport->close();
  }());
  std::vector<std::string> seen;
  for (auto& s : fake.recorder.all()) seen.push_back(s.method + " " + s.authorization);
  // There is no tok-4: the lookup for tools/list failed, so that request was not sent at all.
  EXPECT_THAT(seen, testing::ElementsAre("POST Bearer tok-1", "POST Bearer tok-2", "GET Bearer tok-3",
                                         "DELETE Bearer tok-5"));
}

TEST(StreamableHttpTransport, HeadersTheTransportSetsItselfCannotBeConfigured) {
  // The mixed spellings show that reserved names are matched without regard to case.
  for (std::string name : {"Mcp-Session-Id", "mcp-protocol-version", "LAST-EVENT-ID"}) {
    auto client = build_extension_http_client({{name, "x"}}, "http://127.0.0.1:1/mcp");
    // The client builder accepts these names. It is the transport's create() that refuses them.
    ASSERT_THAT(client, HasValue());
    StreamableHttpOptions options;
    options.uri = "http://127.0.0.1:1/mcp";
    // Never run, which is enough here because create() reports the conflict directly.
    asio::io_context io;
    auto transport = StreamableHttpTransport::create(io.get_executor(), std::move(*client), options);
    EXPECT_THAT(transport, ErrorIs("Header name '" + name + "' is reserved and conflicts with default headers"));
  }
}

TEST(ExtensionHttpClient, ConfiguredHeadersAreCheckedAndAConfiguredUserAgentReplacesTheDefault) {
  struct Case {
    zelvo::config::TextMap headers;
    std::string error;  // empty: the client is built
  };
  // A line feed, a NUL and a DEL are refused in a value, while a tab is allowed. The error names
  // the header but leaves its value out, as with "break-secret". The row with the NUL passes a
  // length of 5, since the literal would otherwise be cut off at that byte.
  const Case cases[] = {
      {{{"X-Key", "secret-value"}}, ""},
      {{{"bad name", "v"}}, "invalid config: invalid header: bad name"},
      {{{"", "v"}}, "invalid config: invalid header: "},
      {{{"X-Key", "line\nbreak-secret"}}, "invalid config: invalid header value: X-Key"},
      {{{"X-Key", std::string("nul\0x", 5)}}, "invalid config: invalid header value: X-Key"},
      {{{"X-Key", "del\x7f"}}, "invalid config: invalid header value: X-Key"},
      {{{"X-Key", "tab\tis fine"}}, ""},
  };
  for (const auto& c : cases) {
    auto client = build_extension_http_client(c.headers, "http://127.0.0.1:1/mcp");
    if (c.error.empty()) {
      EXPECT_THAT(client, HasValue());
    } else {
      // Has to end the test on failure, because error() is read in the next line.
      ASSERT_THAT(client, HasError(testing::Property(&ExtensionError::display, c.error)));
      EXPECT_TRUE(client.error().is<ExtensionError::ConfigError>());
    }
  }

  Recorder recorder;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    recorder.record(ex);
    ZELVO_TEST_RESPOND(ex, 202, {}, "");
  });
  for (std::string name : {"User-Agent", "user-agent"}) {
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto transport = make_transport(ex, server.url("/mcp"), test_options(), {{name, "custom/2"}});
      EXPECT_THAT(co_await transport->send(std::string(kListChanged)), HasValue());
      co_await transport->close();
    }());
  }
  auto seen = recorder.all();
  // One notification for each spelling. There is no session, so the closes add no DELETE.
  ASSERT_EQ(seen.size(), 2u);
  for (auto& s : seen) EXPECT_EQ(s.user_agents, std::vector<std::string>{"custom/2"});
}

// The transport under a JSON-RPC connection, as the MCP client uses it: an answer arrives, and a
// refusal reaches the caller with its challenge.
TEST(StreamableHttpTransport, AConnectionOverTheTransportGetsAnswersAndRefusals) {
  // Flipped halfway through, so the same connection first gets an answer and then a refusal.
  std::atomic<bool> refuse{false};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    if (refuse) {
      ZELVO_TEST_RESPOND(ex, 401, {{"WWW-Authenticate", "Bearer realm=\"x\""}}, "");
      co_return;
    }
    auto request = nlohmann::json::parse(ex.request.body());
    // The request's own id is copied back, because the connection matches answers to waiting
    // requests by it.
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"tools", nlohmann::json::array()}}}};
    co_await ex.start_chunked("text/event-stream");
    co_await ex.chunk(event(answer.dump()));
    co_await ex.end_chunks();
  });
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The connection takes over the transport, so the test reaches it through the connection from
    // here on.
    zelvo_jsonrpc::Connection connection(ex, make_transport(ex, server.url("/mcp")), nullptr);
    auto pending = co_await connection.send_request("tools/list", std::nullopt);
    EXPECT_THAT(pending, HasValue());
    // The EXPECT above does not stop the coroutine, so the dereference needs its own check.
    if (pending) {
      auto answer = co_await pending->answer();
      EXPECT_THAT(answer, HasValue(zelvo_jsonrpc::Json::parse(R"({"tools":[]})")));
    }
    refuse = true;
    // The refusal comes out of send_request() itself, so there is no pending request left to wait
    // on.
    auto refused = co_await connection.send_request("tools/list", std::nullopt);
    EXPECT_THAT(refused, HasError(testing::Field(&TransportError::kind, Kind::AuthRequired)));
    EXPECT_THAT(refused, HasError(testing::Field(&TransportError::challenge, testing::Optional(std::string("Bearer realm=\"x\"")))));
    // One refused request must not take the connection down with it.
    EXPECT_FALSE(connection.is_closed());
    co_await connection.close();
  }());
}

}  // namespace
