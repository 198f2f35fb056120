/*
 * Drives an HTTP server over real loopback connections and checks what a client sees: kept
 * connections, routing refusals, body limits, 100-continue, streamed answers and failures. The
 * server runs on a thread of its own while the test's coroutine plays the client, so what they
 * share, the Seen record, is made of atomics and strings under a mutex. A request passes the
 * routes of test_routes to an echoing, streaming or throwing handler, which leaves its traces in
 * Seen for the test to compare with the reply. After a test the server's tasks must end by
 * themselves, or the test fails.
 */
#include "zelvo/acp/transport/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/run_io.hpp"
#include "zelvo/acp/transport/router.hpp"
#include "zelvo/acp/transport/tests/endpoint_test_support.hpp"

using namespace zelvo::acp;
using namespace zelvo::acp::testing;

namespace {

// Routes of a test listener: what each one saw is counted here.
struct Seen {
  // The counts change on the server's thread while the test reads them, hence atomics; only the
  // two strings below need the mutex.
  std::atomic<int> bodies{0};
  std::atomic<int> stream_sources_released{0};
  std::mutex mutex;
  std::string last_body;
  std::string last_peer;
};

// Counting calls lets a test prove that a refused request never got here. The reply gives the size
// of the body the handler was handed, so a request passed on without its body is answered "got 0".
asio::awaitable<HttpResponse> echo_body(std::shared_ptr<Seen> seen, HttpRequest request, tcp::endpoint peer) {
  ++seen->bodies;
  {
    // The block drops the lock before the answer is made, and no co_await stands inside it, so the
    // mutex is not held across a suspension.
    std::lock_guard lock(seen->mutex);
    seen->last_body = request.body();
    seen->last_peer = peer.address().to_string();
  }
  co_return text_response(200, "got " + std::to_string(request.body().size()));
}

// Releases the count when the stream's source is dropped.
struct SourceGuard {
  SourceGuard(std::shared_ptr<Seen> seen, int left) : seen(std::move(seen)), left(left) {}
  // A copy would add a second release when destroyed and spoil the count, so the guard is only
  // passed around by shared_ptr.
  SourceGuard(const SourceGuard&) = delete;
  SourceGuard& operator=(const SourceGuard&) = delete;
  ~SourceGuard() { ++seen->stream_sources_released; }
  std::shared_ptr<Seen> seen;
  // Events still to send: zero ends the stream, a negative number never does.
  int left;
};

// The guard is taken by value, so the coroutine's frame holds a share of it. A source dropped
// during the sleep below therefore counts as released only once this frame is gone too.
asio::awaitable<std::optional<std::string>> next_tick(std::shared_ptr<SourceGuard> guard) {
  if (guard->left == 0) co_return std::nullopt;
  // A negative count streams forever, slowly.
  if (guard->left < 0) {
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return "data: tick\n\n";
  }
  // Lowered before it is printed: a start of 3 sends 2, 1 and 0, and the fourth call finds zero
  // and ends the stream.
  --guard->left;
  co_return "data: " + std::to_string(guard->left) + "\n\n";
}

// Wraps an outcome that is already there, so that the lambda in stream_of can stay a plain
// function. Were that lambda a coroutine, it would reach its captures through a closure that might
// be gone when it resumes.
asio::awaitable<HeadOutcome> ready(HeadOutcome outcome) { co_return outcome; }

HeadHandler stream_of(std::shared_ptr<Seen> seen, int events) {
  return [seen, events](HttpRequest, tcp::endpoint) {
    // Made anew for each request, so every stream starts from the full number of events and adds
    // one release of its own.
    auto guard = std::make_shared<SourceGuard>(seen, events);
    StreamedResponse streamed;
    streamed.head = HttpResponse(http::status::ok, 11);
    streamed.head.set(http::field::content_type, "text/event-stream");
    // Between two calls this closure holds the last share of the guard once the lambda has
    // returned; dropping `next` is what releases the source.
    streamed.next = [guard]() { return next_tick(guard); };
    return ready(HeadOutcome{HttpAnswer{std::move(streamed)}});
  };
}

asio::awaitable<HttpResponse> fail(HttpRequest, tcp::endpoint) {
  throw std::runtime_error("handler broke");
  // Never reached, but the co_return makes this function a coroutine. Without it the exception
  // would leave the call itself instead of coming out when the answer is awaited.
  co_return HttpResponse{};
}

// The limit of ten bytes on "/small" is what the body tests measure against: 11 announced or 12
// chunked bytes are too many, 7 fit. Its echo handler is shared with "/head-only", which differs
// only in being called without the body.
HeadHandler test_routes(std::shared_ptr<Seen> seen) {
  auto echo = [seen](HttpRequest request, tcp::endpoint peer) { return echo_body(seen, std::move(request), peer); };
  Router router;
  router.route("/small", MethodRoutes().on(http::verb::post, answer_with_body(10, echo)).into_handler());
  router.route("/head-only", MethodRoutes().on(http::verb::post, answer_without_body(echo)).into_handler());
  router.route("/events", MethodRoutes().on(http::verb::get, stream_of(seen, 3)).into_handler());
  router.route("/endless", MethodRoutes().on(http::verb::get, stream_of(seen, -1)).into_handler());
  router.route("/fail", MethodRoutes().on(http::verb::get, answer_without_body(fail)).into_handler());
  return std::move(router).into_handler();
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Waits up to five seconds for the io_context to run out of work. The server's destructor waits
  // for nothing and reports nothing, so a task left behind would go unnoticed without this check.
  void TearDown() override { EXPECT_TRUE(server.wind_down()) << "the server left tasks running"; }

  // Must stay above `server`, whose constructor already calls test_routes with it; members are
  // initialised in the order they are declared.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  LoopbackServer server{[this](asio::any_io_executor) { return test_routes(seen); }};
};

// The caller keeps the buffer because a read may take in more than one message. Bytes left over
// belong to the next reply, so use one buffer for all replies of a connection.
asio::awaitable<Reply> read_reply(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  Reply reply;
  co_await http::async_read(stream, buffer, reply, asio::use_awaitable);
  co_return reply;
}

// Whether the server has closed the connection (a read ends at once).
asio::awaitable<bool> closed_by_server(beast::tcp_stream& stream) {
  char byte = 0;
  boost::system::error_code ec;
  // Without a deadline a connection left open would hang the test; with it the read fails with a
  // timeout, which the last line reports as not closed.
  stream.expires_after(std::chrono::seconds(5));
  co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  // Closing a socket that still holds unread bytes can reach the peer as a reset instead of an
  // orderly end, so both count.
  co_return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

TEST_F(HttpServerTest, KeepsConnectionsAliveAndTellsHandlersThePeer) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    beast::tcp_stream stream = co_await connect_to(server.port());
    beast::flat_buffer buffer;
    const std::vector<std::string> bodies = {"one", "second"};
    for (const std::string& body : bodies) {
      // The query string shows that the route is found by the path alone. Both requests use one
      // stream, so the second reply proves the connection was kept.
      auto request = make_request(http::verb::post, "/small?x=1", {}, body);
      co_await http::async_write(stream, request, asio::use_awaitable);
      const Reply reply = co_await read_reply(stream, buffer);
      EXPECT_EQ(reply.result_int(), 200u);
      EXPECT_EQ(reply.body(), "got " + std::to_string(body.size()));
      EXPECT_TRUE(reply.keep_alive());
    }
    EXPECT_EQ(seen->bodies.load(), 2);
    // Taken after the last co_await, so the coroutine cannot be suspended while holding it.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->last_body, "second");
    EXPECT_EQ(seen->last_peer, "127.0.0.1");
  });
}

TEST_F(HttpServerTest, UnknownPathsAndMethodsAreRefused) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // One letter short of "/small": a 404 shows that the start of a route's path is not enough to
    // match.
    const Reply missing = co_await exchange(server.port(), make_request(http::verb::get, "/smal"));
    EXPECT_EQ(missing.result_int(), 404u);
    const Reply wrong_method = co_await exchange(server.port(), make_request(http::verb::get, "/small"));
    EXPECT_EQ(wrong_method.result_int(), 405u);
    EXPECT_EQ(header_of(wrong_method, "allow"), "POST");
    EXPECT_EQ(seen->bodies.load(), 0);
  });
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefusedWhetherLengthIsKnownOrNot) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Only the head is sent: the refusal must come without the body.
    beast::tcp_stream announced = co_await connect_to(server.port());
    // Eleven is one over the limit, so the announced length alone decides.
    const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n";
    co_await asio::async_write(announced, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    const Reply refused = co_await read_reply(announced, buffer);
    EXPECT_EQ(refused.result_int(), 413u);
    EXPECT_EQ(refused.body(), "Request body too large");
    // The announced body was never read, so the server could not tell where a next request begins;
    // the connection has to end.
    EXPECT_FALSE(refused.keep_alive());
    const bool announced_closed = co_await closed_by_server(announced);
    EXPECT_TRUE(announced_closed);

    beast::tcp_stream chunked = co_await connect_to(server.port());
    // Each chunk of six is within the limit and no length is announced, so only the running total
    // of twelve can cause the refusal.
    const std::string over = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
    co_await asio::async_write(chunked, asio::buffer(over), asio::use_awaitable);
    beast::flat_buffer chunked_buffer;
    const Reply chunked_refused = co_await read_reply(chunked, chunked_buffer);
    EXPECT_EQ(chunked_refused.result_int(), 413u);

    // Within the limit, a chunked body reaches the handler whole.
    beast::tcp_stream within = co_await connect_to(server.port());
    const std::string fits = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
    co_await asio::async_write(within, asio::buffer(fits), asio::use_awaitable);
    beast::flat_buffer within_buffer;
    const Reply accepted = co_await read_reply(within, within_buffer);
    EXPECT_EQ(accepted.body(), "got 7");
    // Only the accepted request, 3 + 4 = 7 bytes, got as far as the handler.
    EXPECT_EQ(seen->bodies.load(), 1);
  });
}

TEST_F(HttpServerTest, ExpectContinueGetsTheGoAheadOnlyWhenTheBodyIsWanted) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    beast::tcp_stream stream = co_await connect_to(server.port());
    const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    // The interim answer has no body, so this read ends with its head and the final reply is left
    // for the second read.
    const Reply go_ahead = co_await read_reply(stream, buffer);
    EXPECT_EQ(go_ahead.result_int(), 100u);
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(stream, asio::buffer(std::string("abcd")), asio::use_awaitable);
    const Reply reply = co_await read_reply(stream, buffer);
    EXPECT_EQ(reply.body(), "got 4");
  });
}

TEST_F(HttpServerTest, AnswerFromTheHeadLeavesTheBodyUnreadAndClosesTheConnection) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    beast::tcp_stream stream = co_await connect_to(server.port());
    // None of the 1000 bytes is ever sent: a server that waited for them would not answer at all.
    const std::string head = "POST /head-only HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    const Reply reply = co_await read_reply(stream, buffer);
    EXPECT_EQ(reply.body(), "got 0");
    EXPECT_FALSE(reply.keep_alive());
    const bool closed = co_await closed_by_server(stream);
    EXPECT_TRUE(closed);
  });
}

TEST_F(HttpServerTest, StreamedAnswerIsSentEventByEventAndTheConnectionStaysUsable) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    beast::tcp_stream stream = co_await connect_to(server.port());
    EventStreamClient events(std::move(stream));
    const unsigned status = co_await events.open(make_request(http::verb::get, "/events"));
    EXPECT_EQ(status, 200u);
    std::vector<std::string> got;
    while (auto event = co_await events.next()) got.push_back(*event);
    EXPECT_EQ(got, (std::vector<std::string>{"2", "1", "0"}));
    // The source is dropped on the server's thread, perhaps just after the client has read the end
    // of the stream, so the count is polled rather than read once.
    const auto source_released = [&] { return seen->stream_sources_released.load() == 1; };
    const bool released = co_await eventually(source_released);
    EXPECT_TRUE(released);
    // Works only because next() has run to the end of the stream: this reply is read from the same
    // connection and buffer.
    const Reply after = co_await events.then(make_request(http::verb::post, "/small", {}, "next"));
    EXPECT_EQ(after.body(), "got 4");
    events.close();
  });
}

TEST_F(HttpServerTest, StreamEndsWhenTheClientGoesAndOthersAreStillServed) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    beast::tcp_stream stream = co_await connect_to(server.port());
    EventStreamClient endless(std::move(stream));
    const unsigned status = co_await endless.open(make_request(http::verb::get, "/endless"));
    EXPECT_EQ(status, 200u);
    const auto first = co_await endless.next();
    EXPECT_EQ(first, std::optional<std::string>("tick"));
    // Still zero while the stream is open, so the release seen later must come from the client's
    // leaving.
    EXPECT_EQ(seen->stream_sources_released.load(), 0);

    // A client that goes half-way through its request.
    beast::tcp_stream partial = co_await connect_to(server.port());
    // Three of the eight announced bytes.
    const std::string half = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nabc";
    co_await asio::async_write(partial, asio::buffer(half), asio::use_awaitable);
    partial.close();

    endless.close();
    const auto stream_released = [&] { return seen->stream_sources_released.load() == 1; };
    const bool released = co_await eventually(stream_released);
    EXPECT_TRUE(released);
    const Reply reply = co_await exchange(server.port(), make_request(http::verb::post, "/small", {}, "ok"));
    EXPECT_EQ(reply.body(), "got 2");
    // Only the body "ok" was counted; the half-sent one never reached the handler.
    EXPECT_EQ(seen->bodies.load(), 1);
  });
}

TEST_F(HttpServerTest, HandlerFailureAndMalformedHeadsEndOnlyTheirRequest) {
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const Reply failed = co_await exchange(server.port(), make_request(http::verb::get, "/fail"));
    // The exception thrown in `fail` comes back to the client as an answer.
    EXPECT_EQ(failed.result_int(), 500u);

    beast::tcp_stream garbage = co_await connect_to(server.port());
    co_await asio::async_write(garbage, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")), asio::use_awaitable);
    beast::flat_buffer buffer;
    const Reply bad = co_await read_reply(garbage, buffer);
    EXPECT_EQ(bad.result_int(), 400u);

    // A new connection, to show that neither failure stopped the server from accepting.
    const Reply fine = co_await exchange(server.port(), make_request(http::verb::post, "/small", {}, "x"));
    EXPECT_EQ(fine.body(), "got 1");
  });
}
