/*
 * Drives the HTTP client against in-process servers and checks what arrives on both sides. A test
 * gives TestServer a coroutine that plays the server, builds a client with make_client and runs
 * its own coroutine to the end through run_async. What the handler saw comes back through captured
 * locals, which are declared before the server so that they outlive it. Inside coroutines the
 * checks are EXPECT followed by co_return, because the ASSERT macros contain a plain return, which
 * a coroutine may not have.
 */
#include "zelvo-http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/http_test_server.hpp"
#include "zelvo-common/zstd.hpp"
#include "zelvo-http/sse.hpp"

namespace zelvo_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using zelvo_testing::Exchange;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

using zelvo_testing::TestServer;

// Throws when the options are refused, so a test with a bad setup fails with the client's own
// message instead of reading an empty result.
HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// Waits on the calling coroutine's executor without blocking its thread, so tasks spawned there,
// such as cancel_after, keep running meanwhile.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Waits (up to a few seconds) until `done` holds.
awaitable<bool> eventually(const std::function<bool()>& done) {
  // 500 rounds of 10 ms make about 5 seconds at most.
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await sleep_for(10ms);
  }
  // One more look, for a condition that came true during the last sleep.
  co_return done();
}

// Takes the token by value because it is spawned detached and runs on after the spawning
// statement. Copies of a token share one state, so cancelling this copy cancels the request that
// holds another.
awaitable<void> cancel_after(zelvo_common::CancellationToken token, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  token.cancel();
}

// Matches an error by its kind alone, for use inside HasError.
auto kind_is(HttpError::Kind kind) { return ::testing::Field(&HttpError::kind, kind); }

TEST(HttpClientTest, GetAndPostCarryHeadersBothWays) {
  std::mutex mutex;
  struct Seen {
    std::string method, body, user_agent, content_type, replaced_count, replaced;
    std::vector<std::string> multi;
  } seen;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    {
      // The lock ends with this block, before the reply is sent, so it is not held while the
      // handler is suspended.
      std::lock_guard lock(mutex);
      seen.method = std::string(ex.request.method_string());
      seen.body = ex.request.body();
      seen.user_agent = ex.header("user-agent");
      seen.content_type = ex.header("content-type");
      seen.replaced = ex.header("x-replaced");
      seen.replaced_count = std::to_string(ex.headers("x-replaced").size());
      seen.multi = ex.headers("x-multi");
    }
    ZELVO_TEST_RESPOND(ex, 200,
                        {{"X-Method", std::string(ex.request.method_string())},
                         {"Set-Cookie", "a=1"},
                         {"set-cookie", "b=2"},
                         {"Content-Type", "application/json"}},
                        "echo:" + ex.request.body());
  });
  HttpClientOptions options;
  options.default_headers.add("User-Agent", "zelvo-test/1");
  // The request below sends the same name in other letter case. The server must then see one field
  // with the value "new", which shows that a request header replaces a default instead of joining
  // it.
  options.default_headers.add("X-Replaced", "old");
  auto client = make_client(options);

  struct Case {
    std::string method, body, content_type;
  };
  // The POST with an empty body and no content type must reach the server without a Content-Type,
  // so the client may not fill in one of its own.
  const Case cases[] = {{"GET", "", ""}, {"POST", R"({"jsonrpc":"2.0"})", "application/json"}, {"POST", "", ""},
                        {"PUT", "x", "text/plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/echo");
    request.body = c.body;
    request.headers.add("x-replaced", "new");
    // Two fields of one name within the same request are both sent, in this order, unlike a
    // default that the request overrides.
    request.headers.add("X-Multi", "1");
    request.headers.add("X-Multi", "2");
    if (!c.content_type.empty()) request.headers.add("Content-Type", c.content_type);
    auto [status, method, cookies, body] = run_async([&]() -> awaitable<std::tuple<int, std::string, std::vector<std::string>, std::string>> {
      auto response = co_await client.request(request);
      EXPECT_THAT(response, HasValue());
      // The zero status makes the checks after the run fail without touching the missing response.
      if (!response) co_return std::tuple{0, std::string(), std::vector<std::string>(), std::string()};
      std::vector<std::string> cookies;
      // The values are copied because get_all returns views, which must not be used once the
      // response is gone.
      for (auto v : response->headers.get_all("SET-COOKIE")) cookies.emplace_back(v);
      auto body = co_await response->read_body(1 << 20);
      EXPECT_THAT(body, HasValue());
      co_return std::tuple{response->status, std::string(response->headers.get("x-method").value_or("")), cookies,
                           body.value_or("")};
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(body, "echo:" + c.body);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.user_agent, "zelvo-test/1");
    EXPECT_EQ(seen.content_type, c.content_type);
    EXPECT_EQ(seen.replaced, "new");
    EXPECT_EQ(seen.replaced_count, "1");
    EXPECT_EQ(seen.multi, (std::vector<std::string>{"1", "2"}));
  }
}

// The server holds back part i+1 until the client reports part i as received. A client that
// collected the body before handing it out would leave the server waiting until its limit, which
// sets server_waited_in_vain.
TEST(HttpClientTest, StreamedEventsArriveChunkByChunkBeforeTheResponseEnds) {
  std::atomic<int> received{0};
  std::atomic<bool> server_waited_in_vain{false};
  // The second event is split over two parts, so the parser has to keep its state between feeds
  // and join both data lines into "2a\n2b".
  const std::vector<std::string> parts = {"data: one\n\n", "event: two\ndata: 2a\n", "data: 2b\n\n", "id: 3\ndata: three\n\n"};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked("text/event-stream");
    for (int i = 0; i < static_cast<int>(parts.size()); ++i) {
      co_await ex.chunk(parts[i]);
      // The next part goes only once the client has seen this one.
      int waited = 0;
      while (received.load() <= i && waited++ < 500) co_await ex.sleep(10ms);
      // Reached after 500 waits of 10 ms, about 5 seconds. The handler goes on regardless, so a
      // failing client ends the test instead of hanging it.
      if (received.load() <= i) server_waited_in_vain = true;
    }
    co_await ex.end_chunks();
  });
  auto client = make_client();
  auto events = run_async([&]() -> awaitable<std::vector<SseEvent>> {
    HttpRequest request;
    request.url = server.url("/events");
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasValue());
    std::vector<SseEvent> events;
    if (!response) co_return events;
    EXPECT_EQ(response->headers.get("content-type"), "text/event-stream");
    SseParser parser;
    std::string all;
    for (;;) {
      auto chunk = co_await response->body.next();
      EXPECT_THAT(chunk, HasValue());
      // Two levels of emptiness: the outer one is an error, the inner one the regular end of the
      // body.
      if (!chunk || !*chunk) break;
      // The end has its own mark, so a chunk that does arrive must hold bytes.
      EXPECT_FALSE((*chunk)->empty());
      all += **chunk;
      parser.feed(**chunk, events);
      // Chunks need not match the parts the server wrote, so complete parts are counted anew from
      // the total length. The first two parts are 11 and 20 bytes long: with 15 bytes received the
      // count is 1, and from 31 on it is 2.
      int complete = 0;
      std::size_t len = 0;
      for (const auto& p : parts) {
        len += p.size();
        if (all.size() >= len) ++complete;
      }
      received = complete;
    }
    co_return events;
  }());
  EXPECT_FALSE(server_waited_in_vain);
  // The third event carries the id "3" and falls back to the type "message", so the type "two" of
  // the event before it does not carry over.
  EXPECT_EQ(events, (std::vector<SseEvent>{{"message", "one", "", {}}, {"two", "2a\n2b", "", {}}, {"message", "three", "3", {}}}));
}

// The client reads one chunk and then stops. The server counts what it managed to write, and that
// count must come to rest well below the total; afterwards the rest is read to show that the
// paused transfer resumes and loses nothing.
TEST(HttpClientTest, ASlowConsumerPausesTheTransferInsteadOfBufferingTheStream) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  std::atomic<std::size_t> written{0};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    // A small send buffer makes the server's writes stall soon after the client stops reading, so
    // less data hides in the socket.
    ex.socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    co_await ex.start_chunked("application/octet-stream");
    std::string block(kChunk, 'x');
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      block[0] = static_cast<char>('a' + (sent / kChunk) % 26);
      co_await ex.chunk(block);
      // Raised once the write has finished, so a block that is still held up is not counted.
      written += kChunk;
    }
    co_await ex.end_chunks();
  });
  HttpClientOptions options;
  options.stream_buffer_limit = 128 * 1024;
  auto client = make_client(options);
  run_async([&]() -> awaitable<void> {
    HttpRequest request;
    request.url = server.url("/big");
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasValue());
    if (!response) co_return;
    auto first = co_await response->body.next();
    EXPECT_THAT(first, HasValue(::testing::Optional(::testing::Not(::testing::IsEmpty()))));
    // The first chunk counts towards the total that is compared at the end.
    std::size_t got = first && *first ? (*first)->size() : 0;
    // Not reading: the server runs until the paused transfer and the socket buffers hold it up.
    std::size_t before = 0;
    // Ends when the count has stayed the same for three samples in a row, 100 ms apart, or when
    // the whole body was written. A change sets the run back to zero, so a short stall is not
    // taken for the pause.
    for (int stable = 0; stable < 3 && written.load() < kTotal;) {
      co_await sleep_for(100ms);
      const std::size_t now = written.load();
      stable = now == before ? stable + 1 : 0;
      before = now;
    }
    // Half the total, 16 MiB, leaves ample room above the 128 KiB stream limit for what the
    // sockets on both sides hold.
    EXPECT_LT(written.load(), kTotal / 2) << "the client read the stream without its reader";
    std::string tail;
    for (;;) {
      auto chunk = co_await response->body.next();
      EXPECT_THAT(chunk, HasValue());
      if (!chunk || !*chunk) break;
      got += (*chunk)->size();
      tail = std::move(**chunk);
    }
    EXPECT_EQ(got, kTotal);
    // The server raises the count before it sends the end of the body, so a reader that has seen
    // the end also sees the full count.
    EXPECT_EQ(written.load(), kTotal);
  }());
}

// Two tokens are at work: give_up ends a single wait and must leave the transfer alone, while the
// request's own token ends the transfer itself. The order matters, since after the second nothing
// is left to read.
TEST(HttpClientTest, CancellingMidStreamEndsThePendingReadAndTheTransfer) {
  std::atomic<bool> closed{false};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked();
    co_await ex.chunk("first");
    // Returns once the client's side is closed, which makes the flag below a sign that the
    // connection is really gone.
    co_await ex.wait_for_close();
    closed = true;
  });
  auto client = make_client();
  run_async([&]() -> awaitable<void> {
    HttpRequest request;
    request.url = server.url("/stream");
    // Copied before the request is moved into the client; the copy still reaches the running
    // transfer.
    auto token = request.cancellation;
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasValue());
    if (!response) co_return;
    auto first = co_await response->body.next();
    EXPECT_THAT(first, HasValue(::testing::Optional(std::string("first"))));
    auto ex = co_await asio::this_coro::executor;
    // A wait that its task gives up leaves the stream as it was.
    zelvo_common::CancellationToken give_up;
    asio::co_spawn(ex, cancel_after(give_up, 30ms), asio::detached);
    auto abandoned_wait = response->body.next();
    // An empty result means the token won. The server sends nothing after "first", so the read
    // could not have finished by itself.
    auto abandoned = co_await zelvo_common::run_unless_cancelled(give_up, std::move(abandoned_wait));
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_FALSE(closed.load());
    // Fires while the next read is already pending, so the test covers waking a waiting reader and
    // not just a check on entry.
    asio::co_spawn(ex, cancel_after(token, 50ms), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    auto next = co_await response->body.next();
    EXPECT_THAT(next, HasError(kind_is(HttpError::Kind::Cancelled)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The connection is gone although the response is still held.
    std::function<bool()> is_closed = [&] { return closed.load(); };
    // The server notices the closed connection a little later than the client drops it, hence the
    // polling.
    const bool was_closed = co_await eventually(is_closed);
    EXPECT_TRUE(was_closed);
    // Cancellation sticks: a later read reports it again and does not look like the regular end of
    // the body.
    auto after = co_await response->body.next();
    EXPECT_THAT(after, HasError(kind_is(HttpError::Kind::Cancelled)));
  }());
}

// No token is used here. Leaving the inner block destroys the response with its body, and that
// alone must close the connection.
TEST(HttpClientTest, DroppingTheResponseMidStreamEndsTheTransfer) {
  std::atomic<bool> closed{false};
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    co_await ex.start_chunked();
    co_await ex.chunk("first");
    co_await ex.wait_for_close();
    closed = true;
  });
  auto client = make_client();
  run_async([&]() -> awaitable<void> {
    {
      HttpRequest request;
      request.url = server.url("/stream");
      auto response = co_await client.request(std::move(request));
      EXPECT_THAT(response, HasValue());
      if (!response) co_return;
      auto first = co_await response->body.next();
      EXPECT_THAT(first, HasValue(::testing::Optional(std::string("first"))));
    }
    std::function<bool()> is_closed = [&] { return closed.load(); };
    const bool was_closed = co_await eventually(is_closed);
    EXPECT_TRUE(was_closed);
  }());
}

// The handler accepts the request and stays silent, so each of the first three waits can end in no
// other way than the one under test.
TEST(HttpClientTest, WaitsForTheHeadersEndByTimeOutOrCancellation) {
  TestServer server([&](Exchange& ex) -> awaitable<void> { co_await ex.wait_for_close(); });
  auto client = make_client();
  // The total time-out.
  run_async([&]() -> awaitable<void> {
    HttpRequest request;
    request.url = server.url("/silent");
    request.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasError(kind_is(HttpError::Kind::Timeout)));
    if (!response) {
      EXPECT_THAT(response.error().message, ::testing::StartsWith("request timed out: "));
    }
    // 10 ms below the time-out, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  }());
  // The client's time-out when the request sets none.
  run_async([&]() -> awaitable<void> {
    HttpClientOptions options;
    options.timeout = 200ms;
    HttpRequest request;
    request.url = server.url("/silent");
    // Needs a client of its own, since the shared one was built without a time-out. The request
    // leaves its field unset, so the 200 ms come from the client.
    auto timing_out = make_client(options);
    auto response = co_await timing_out.request(std::move(request));
    EXPECT_THAT(response, HasError(kind_is(HttpError::Kind::Timeout)));
  }());
  // Cancellation while waiting for the headers.
  run_async([&]() -> awaitable<void> {
    HttpRequest request;
    request.url = server.url("/silent");
    // Taken before the move, as the request is given away while the cancelling task still needs
    // the token.
    auto token = request.cancellation;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, cancel_after(token, 50ms), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasError(kind_is(HttpError::Kind::Cancelled)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
  // A token cancelled before the request sends nothing.
  const int before = server.requests.load();
  run_async([&]() -> awaitable<void> {
    HttpRequest request;
    request.url = server.url("/silent");
    request.cancellation.cancel();
    auto response = co_await client.request(std::move(request));
    EXPECT_THAT(response, HasError(kind_is(HttpError::Kind::Cancelled)));
  }());
  EXPECT_EQ(server.requests.load(), before);
}

// A 4xx reply counts as success of the transfer: its status, headers and body are read like those
// of a 200, and callers have to check the status themselves.
TEST(HttpClientTest, ErrorStatusesAreOrdinaryResponses) {
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    if (ex.request.target() == "/missing") {
      ZELVO_TEST_RESPOND(ex, 404, {{"Mcp-Session-Id", "s-1"}}, "no such session");
    } else {
      ZELVO_TEST_RESPOND(ex, 401, {{"WWW-Authenticate", R"(Bearer resource_metadata="http://x/.well-known")"}},
                          "sign in");
    }
  });
  auto client = make_client();
  struct Case {
    std::string path;
    int status;
    std::string header, value, body;
  };
  const Case cases[] = {
      {"/missing", 404, "mcp-session-id", "s-1", "no such session"},
      {"/private", 401, "www-authenticate", R"(Bearer resource_metadata="http://x/.well-known")", "sign in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    run_async([&]() -> awaitable<void> {
      HttpRequest request;
      request.method = "POST";
      request.url = server.url(c.path);
      request.body = "{}";
      auto response = co_await client.request(std::move(request));
      EXPECT_THAT(response, HasValue());
      if (!response) co_return;
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->headers.get(c.header), c.value);
      auto body = co_await response->read_body(1024);
      EXPECT_THAT(body, HasValue(c.body));
    }());
  }
}

TEST(HttpClientTest, ARefusedConnectionIsAConnectFailure) {
  // Port 0 lets the system choose a free port. The acceptor is closed at the end of the block, so
  // the number stays known while this test no longer listens there.
  unsigned short port = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  auto client = make_client();
  auto response = run_async([&]() -> awaitable<std::expected<HttpResponse, HttpError>> {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    co_return co_await client.request(std::move(request));
  }());
  ASSERT_THAT(response, HasError(kind_is(HttpError::Kind::Connect)));
  // Just the beginning is compared, which leaves the rest of the message free to carry details.
  EXPECT_THAT(response.error().message, ::testing::StartsWith("could not connect: Couldn't connect to server"));
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    if (ex.request.target() == "/start") {
      ZELVO_TEST_RESPOND(ex, 302, {{"Location", "/end"}}, "");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {}, "arrived");
    }
  });
  auto client = make_client();
  // Folds the answer into status and "location|body", so one comparison tells the redirect itself
  // from its target: 302 with "/end|" when it is not followed, 200 with "|arrived" when it is.
  auto fetch = [&](std::optional<bool> follow) {
    return run_async([&]() -> awaitable<std::pair<int, std::string>> {
      HttpRequest request;
      request.url = server.url("/start");
      request.follow_redirects = follow;
      auto response = co_await client.request(std::move(request));
      EXPECT_THAT(response, HasValue());
      if (!response) co_return std::pair{0, std::string()};
      auto body = co_await response->read_body(1024);
      co_return std::pair{response->status, std::string(response->headers.get("location").value_or("")) + "|" +
                                                body.value_or("")};
    }());
  };
  // Without a choice in the request the client's default applies, and that is not to follow.
  EXPECT_EQ(fetch(std::nullopt), (std::pair<int, std::string>{302, "/end|"}));
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(fetch(true), (std::pair<int, std::string>{200, "|arrived"}));
  // One request from the first fetch plus two from the second, the redirect and its target.
  EXPECT_EQ(server.requests.load(), 3);
}

// Three requests with one redirect each fill hops in pairs: even indexes hold the original request
// and odd ones the hop that followed. The rule is asked once per redirect, before the hop is sent.
TEST(HttpClientTest, ARedirectRuleDecidesEachHopAndCredentialsStayOnTheirOrigin) {
  struct Hop {
    std::string method;
    std::string target;
    std::string host;
    std::string authorization;
    std::string body;
  };
  std::mutex mutex;
  std::vector<Hop> hops;
  std::string other_origin;  // the same server under another host name
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    const std::string target(ex.request.target());
    {
      std::lock_guard lock(mutex);
      hops.push_back({std::string(ex.request.method_string()), target, ex.header("host"), ex.header("authorization"),
                      ex.request.body()});
    }
    if (target == "/see-other") {
      ZELVO_TEST_RESPOND(ex, 303, {{"Location", "/after-303"}}, "");
    } else if (target == "/keep-method") {
      ZELVO_TEST_RESPOND(ex, 307, {{"Location", "/after-307"}}, "");
    } else if (target == "/cross") {
      ZELVO_TEST_RESPOND(ex, 302, {{"Location", other_origin + "/landed"}}, "");
    } else {
      ZELVO_TEST_RESPOND(ex, 200, {}, "done");
    }
  });
  // The port is known once the server runs, so this is filled in afterwards. The handler captures
  // it by reference and must not need it before the first request, which comes later.
  other_origin = "http://localhost:" + std::to_string(server.port());
  std::vector<std::pair<std::string, std::size_t>> asked;
  // An empty result lets the hop go ahead; a text refuses it and becomes the message of the error.
  auto rule = std::make_shared<const RedirectRule>(
      [&](std::string_view target, std::size_t visited) -> std::optional<std::string> {
        asked.emplace_back(std::string(target), visited);
        if (target.find("refused") != std::string_view::npos) return std::string("not this one");
        return std::nullopt;
      });
  auto client = make_client();
  auto send = [&](std::string method, std::string path) {
    return run_async([&]() -> awaitable<std::expected<int, HttpError>> {
      HttpRequest request;
      request.method = method;
      request.url = server.url(path);
      request.headers.add("authorization", "Bearer k");
      request.body = method == "POST" ? "payload" : "";
      // Setting a rule is enough to have redirects followed; follow_redirects stays unset here.
      request.redirect_rule = rule;
      auto response = co_await client.request(std::move(request));
      if (!response) co_return std::unexpected(response.error());
      co_return response->status;
    }());
  };
  EXPECT_THAT(send("POST", "/see-other"), HasValue(200));
  EXPECT_THAT(send("POST", "/keep-method"), HasValue(200));
  EXPECT_THAT(send("GET", "/cross"), HasValue(200));
  // Stops the test here on a wrong count, because the checks below index into the list.
  ASSERT_EQ(hops.size(), 6u);
  // A 303 turns the POST into a GET without a body. The origin is unchanged, so the credentials go
  // along.
  EXPECT_EQ(hops[1].method, "GET");
  EXPECT_EQ(hops[1].body, "");
  EXPECT_EQ(hops[1].authorization, "Bearer k");
  // A 307 repeats the request as it was, with method and body.
  EXPECT_EQ(hops[3].method, "POST");
  EXPECT_EQ(hops[3].body, "payload");
  EXPECT_EQ(hops[5].target, "/landed");
  // localhost and the address in server.url reach the same server on the same port, yet the
  // differing host name makes them different origins, so the authorization is left out.
  EXPECT_EQ(hops[5].authorization, "");
  ASSERT_EQ(asked.size(), 3u);
  // The rule gets the target resolved to an absolute URL although Location held just a path. The
  // count of 1 at the first redirect is the starting URL.
  EXPECT_EQ(asked[0], std::make_pair(server.url("/after-303"), std::size_t{1}));
  EXPECT_EQ(asked[2], std::make_pair(other_origin + "/landed", std::size_t{1}));

  TestServer refusing([&](Exchange& ex) -> awaitable<void> {
    ZELVO_TEST_RESPOND(ex, 301, {{"Location", "/refused"}}, "");
  });
  auto refused = run_async([&]() -> awaitable<std::expected<int, HttpError>> {
    HttpRequest request;
    request.url = refusing.url("/start");
    request.redirect_rule = rule;
    auto response = co_await client.request(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status;
  }());
  EXPECT_THAT(refused, HasError(::testing::AllOf(kind_is(HttpError::Kind::Redirect),
                                                 ::testing::Field(&HttpError::message, "not this one"))));
  // The start request is the single one that arrives, so the refused target was not contacted.
  EXPECT_EQ(refusing.requests.load(), 1);
}

TEST(HttpClientTest, HttpsOnlyRefusesPlainAddressesBeforeSending) {
  TestServer server([&](Exchange& ex) -> awaitable<void> { ZELVO_TEST_RESPOND(ex, 200, {}, "x"); });
  HttpClientOptions options;
  options.https_only = true;
  auto client = make_client(options);
  auto sent = run_async([&]() -> awaitable<std::expected<int, HttpError>> {
    HttpRequest request;
    request.url = server.url("/");
    auto response = co_await client.request(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status;
  }());
  EXPECT_THAT(sent, HasError(kind_is(HttpError::Kind::InvalidRequest)));
  // The error alone would not show when the refusal happened; a count of zero proves that nothing
  // reached the server.
  EXPECT_EQ(server.requests.load(), 0);
}

TEST(HttpClientTest, ReadingTheWholeBodyStopsAtTheLimit) {
  const std::string body(10000, 'b');
  TestServer server([&](Exchange& ex) -> awaitable<void> { ZELVO_TEST_RESPOND(ex, 200, {}, body); });
  auto client = make_client();
  // The limit is inclusive: a body of 10000 bytes passes at 10000 and fails at 9999 with an error
  // instead of a shortened text.
  auto read = [&](std::size_t limit) {
    return run_async([&]() -> awaitable<std::expected<std::string, HttpError>> {
      HttpRequest request;
      request.url = server.url("/body");
      auto response = co_await client.request(std::move(request));
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->read_body(limit);
    }());
  };
  EXPECT_THAT(read(10000), HasValue(body));
  auto too_large = read(9999);
  ASSERT_THAT(too_large, HasError(kind_is(HttpError::Kind::TooLarge)));
  EXPECT_EQ(too_large.error().message, "response body exceeds the limit of 9999 bytes");
}

// The server labels its body as zstd, and the client must hand out the plain 5003 bytes. The
// request must also have offered gzip, br and zstd, since a server picks an encoding from that
// list.
TEST(HttpClientTest, CompressedBodiesAreDecoded) {
  const std::string text = std::string(5000, 'z') + "end";
  std::string accept_encoding;
  TestServer server([&](Exchange& ex) -> awaitable<void> {
    accept_encoding = ex.header("accept-encoding");
    ZELVO_TEST_RESPOND(ex, 200, {{"Content-Encoding", "zstd"}}, zelvo_common::zstd_compress(text, 3).value());
  });
  auto client = make_client();
  auto got = run_async([&]() -> awaitable<std::expected<std::string, HttpError>> {
    HttpRequest request;
    request.url = server.url("/packed");
    auto response = co_await client.request(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_body(1 << 20);
  }());
  EXPECT_THAT(got, HasValue(text));
  EXPECT_THAT(accept_encoding, ::testing::AllOf(::testing::HasSubstr("gzip"), ::testing::HasSubstr("br"),
                                                ::testing::HasSubstr("zstd")));
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Keeps a copy of the old value, because the pointer from getenv may become invalid once the
  // variable changes. No value means that the variable is removed for the test.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Tells a variable that was unset from one that was set but empty, and restores either state.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, EnvironmentProxiesServeOtherHostsButNeverLoopback) {
  std::vector<std::string> proxied;
  std::mutex mutex;
  TestServer proxy([&](Exchange& ex) -> awaitable<void> {
    {
      std::lock_guard lock(mutex);
      proxied.emplace_back(ex.request.target());
    }
    ZELVO_TEST_RESPOND(ex, 200, {}, "via proxy");
  });
  TestServer direct([&](Exchange& ex) -> awaitable<void> { ZELVO_TEST_RESPOND(ex, 200, {}, "direct"); });
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // Both spellings are cleared, so that an exception list in the machine's own environment cannot
  // keep the first request away from the proxy.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto client = make_client();
  auto get = [&](std::string url) {
    return run_async([&]() -> awaitable<std::string> {
      HttpRequest request;
      request.url = url;
      auto response = co_await client.request(std::move(request));
      EXPECT_THAT(response, HasValue()) << url;
      if (!response) co_return "";
      auto body = co_await response->read_body(1024);
      co_return body.value_or("");
    }());
  };
  // The .invalid domain is reserved and does not resolve, so an answer can come through the proxy
  // alone.
  EXPECT_EQ(get("http://pelloran.invalid/path"), "via proxy");
  const std::string port = std::to_string(direct.port());
  // http_proxy is still set for these two; the answer "direct" shows that loopback hosts bypass
  // it.
  EXPECT_EQ(get("http://127.0.0.1:" + port + "/a"), "direct");
  EXPECT_EQ(get("http://localhost:" + port + "/b"), "direct");
  std::lock_guard lock(mutex);
  // A proxy is sent the full URL as request target, not just the path. The single entry also shows
  // that neither loopback request passed through it.
  EXPECT_EQ(proxied, (std::vector<std::string>{"http://pelloran.invalid/path"}));
}

TEST(HttpClientTest, RequestsThatCannotBeSentAreRefusedBeforeSending) {
  TestServer server([&](Exchange& ex) -> awaitable<void> { ZELVO_TEST_RESPOND(ex, 200, {}, ""); });
  auto client = make_client();
  struct Case {
    std::string url, header_name, header_value, message;
  };
  // The first row matters most: a line break inside a value would start another header line on the
  // wire. The last two rows separate a well-formed URL with a scheme the client does not serve
  // from text that is no URL.
  const Case cases[] = {
      {server.url("/"), "X-Bad", "a\r\nInjected: yes", "invalid header value for X-Bad"},
      {server.url("/"), "Bad Name", "v", "invalid header name: Bad Name"},
      {"ftp://127.0.0.1/", "", "", "unsupported URL scheme: ftp"},
      {"no scheme here", "", "", "invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto response = run_async([&]() -> awaitable<std::expected<HttpResponse, HttpError>> {
      HttpRequest request;
      request.url = c.url;
      // Adding the field does not check it; the refusal comes from the request call.
      if (!c.header_name.empty()) request.headers.add(c.header_name, c.header_value);
      co_return co_await client.request(std::move(request));
    }());
    ASSERT_THAT(response, HasError(kind_is(HttpError::Kind::InvalidRequest)));
    EXPECT_THAT(response.error().message, ::testing::StartsWith(c.message));
  }
  EXPECT_EQ(server.requests.load(), 0);

  // Faults in the client's options surface when it is created, before there is any request: a
  // default header with a line break, root certificates that do not parse and a bundle file that
  // does not exist.
  HttpClientOptions bad_default;
  bad_default.default_headers.add("X-Ok", "line\nbreak");
  EXPECT_THAT(HttpClient::create(bad_default), HasError(kind_is(HttpError::Kind::InvalidRequest)));
  HttpClientOptions bad_roots;
  bad_roots.extra_root_certificates = "not a certificate";
  EXPECT_THAT(HttpClient::create(bad_roots), HasError(kind_is(HttpError::Kind::InvalidRequest)));
  HttpClientOptions missing_bundle;
  missing_bundle.ca_bundle = "/nonexistent/zelvo-ca.pem";
  EXPECT_THAT(HttpClient::create(missing_bundle), HasError(kind_is(HttpError::Kind::InvalidRequest)));
}

}  // namespace
}  // namespace zelvo_http
