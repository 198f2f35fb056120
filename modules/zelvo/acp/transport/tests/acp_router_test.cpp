/*
 * Runs the router from build_acp_router on a loopback server and checks over real connections who
 * is admitted, which CORS headers come back and how the MCP app routes are split between two
 * listeners. The fixture's start() builds the router with scripted agents and stub handlers, and
 * stop() ends the agents before the server. What the handlers see lands in a shared McpAppSeen,
 * while agent counts land in the Record, so a test can compare the reply with what happened behind
 * it. A test must call start() before it asks for a port.
 */
#include "zelvo/acp/transport/acp_router.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/transport/tests/endpoint_test_support.hpp"

using namespace zelvo::acp;
using namespace zelvo::acp::testing;

namespace {

// The '+' is deliberate test data: in a query it has to be written as %2B, because a bare '+' is
// read there as a blank. The cases below send both forms.
const std::string SECRET = "s3cret+key";

// What the MCP app routes of the test saw.
struct McpAppSeen {
  // Guards setup, store_peer and store_body_size. The stores counter is atomic, so it can be read
  // without the lock.
  std::mutex mutex;
  std::optional<McpAppSetup> setup;
  std::atomic<int> stores{0};
  std::string store_peer;
  std::size_t store_body_size = 0;
};

asio::awaitable<HttpResponse> proxy_page(HttpRequest, tcp::endpoint) { co_return text_response(200, "proxy page"); }

// Echoes the target, so a test can see that path and query reached the handler unchanged.
asio::awaitable<HttpResponse> guest_page(HttpRequest request, tcp::endpoint) {
  co_return text_response(200, "guest page for " + std::string(request.target()));
}

// The shared pointer is taken by value so that the coroutine frame keeps the record alive. Nothing
// is awaited while the lock is held, so the coroutine cannot be suspended with the mutex locked.
asio::awaitable<HttpResponse> store(std::shared_ptr<McpAppSeen> seen, HttpRequest request, tcp::endpoint peer) {
  ++seen->stores;
  std::lock_guard lock(seen->mutex);
  seen->store_peer = peer.address().to_string();
  seen->store_body_size = request.body().size();
  co_return text_response(200, "stored");
}

asio::awaitable<HttpResponse> completions(HttpRequest request, tcp::endpoint) {
  co_return text_response(200, "completed " + request.body());
}

// Returns a maker that notes the setup it is handed and then supplies the stub handlers. The inner
// block releases the lock before the handlers are put together.
McpAppHandlersMaker mcp_apps(std::shared_ptr<McpAppSeen> seen) {
  return [seen](McpAppSetup setup) {
    {
      std::lock_guard lock(seen->mutex);
      seen->setup = setup;
    }
    McpAppHandlers handlers;
    handlers.proxy_page = proxy_page;
    // This lambda is a plain function that passes its own copy of the pointer to the store
    // coroutine, so the running coroutine does not depend on the lambda's capture staying alive.
    handlers.store_guest = [seen](HttpRequest request, tcp::endpoint peer) { return store(seen, std::move(request), peer); };
    handlers.guest_content = guest_page;
    return handlers;
  };
}

// The defaults mean a configured secret and no listed origins. With secret_configured false the
// router still receives a token, but requests to /acp need not present it.
struct ServerSetup {
  bool secret_configured = true;
  std::vector<std::string> allowed_origins;
};

class AcpRouterTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Can be called repeatedly in one test. The old server has to be stopped before record is
  // replaced, because stop() cancels and counts through the record of the running server. mcp_seen
  // is kept across restarts, so its counter is not reset.
  void start(ServerSetup setup) {
    stop();
    record = std::make_shared<ScriptedAgentFactory::Record>();
    // The callback writes guest_base_url through this, and tests read it without a lock right
    // after start(), so it must have run by the time the constructor returns.
    server = std::make_unique<LoopbackServer>([this, setup](asio::any_io_executor executor) {
      auto factory = std::make_shared<ScriptedAgentFactory>(executor, record);
      const std::string token = setup.secret_configured ? SECRET : "zelvo-acp-generatedtoken";
      AcpRouter built = build_acp_router(executor, std::move(factory), token, setup.secret_configured,
                                         setup.allowed_origins, mcp_apps(mcp_seen));
      guest_base_url = built.guest_base_url;
      // Added to the finished router, before into_handler() consumes it. The last test relies on
      // this order to show that such a route gets no CORS or secret layer.
      built.router.route("/v1/chat/completions",
                         MethodRoutes().on(http::verb::post, answer_with_body(1024, completions)).into_handler());
      return std::move(built.router).into_handler();
    });
  }
  // The guest listener lives as long as the server's io_context, so the server cannot wind down
  // by itself: the agents are ended first, and the rest is stopped.
  void stop() {
    // Makes a second call harmless: TearDown and start() both call this, and server is null before
    // the first start and after each stop.
    if (!server) return;
    record->stop.cancel();
    // Polls every 2 ms for at most 5 seconds until each opened agent has ended, so a stuck agent
    // fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (record->ended.load() != record->opened.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An EXPECT rather than an ASSERT, since an ASSERT would return here and skip the shutdown
    // below.
    EXPECT_EQ(record->ended.load(), record->opened.load());
    server->wind_down(std::chrono::milliseconds(100));
    server.reset();
  }
  unsigned short port() const { return server->port(); }
  unsigned short guest_port() const {
    return static_cast<unsigned short>(std::stoi(guest_base_url.substr(guest_base_url.rfind(':') + 1)));
  }

  std::shared_ptr<ScriptedAgentFactory::Record> record = std::make_shared<ScriptedAgentFactory::Record>();
  std::shared_ptr<McpAppSeen> mcp_seen = std::make_shared<McpAppSeen>();
  std::string guest_base_url;
  // Declared last so that it is destroyed first, while the members its callback uses still exist.
  std::unique_ptr<LoopbackServer> server;
};

// Builds the OPTIONS request a browser sends before a cross-origin POST with a JSON body and the
// secret header.
HttpRequest preflight(const std::string& origin) {
  return make_request(http::verb::options, "/acp",
                      {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type,x-secret-key"}});
}

}  // namespace

TEST_F(AcpRouterTest, HealthAndStatusAnswerOkWithoutTheSecret) {
  start({});
  const std::vector<std::string> paths = {"/health", "/status"};
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    for (const std::string& path : paths) {
      const Reply reply = co_await exchange(port(), make_request(http::verb::get, path, headers("Origin: http://x.example")));
      EXPECT_EQ(reply.result_int(), 200u) << path;
      EXPECT_EQ(reply.body(), "ok") << path;
      EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8") << path;
      EXPECT_EQ(header_of(reply, "access-control-allow-origin"), "*") << path;
    }
    // A known path with the wrong method gives 405, while /healthz gives 404, so paths are matched
    // whole and not by prefix.
    const Reply posted = co_await exchange(port(), make_request(http::verb::post, "/health", {}, "x"));
    EXPECT_EQ(posted.result_int(), 405u);
    const Reply missing = co_await exchange(port(), make_request(http::verb::get, "/healthz"));
    EXPECT_EQ(missing.result_int(), 404u);
  });
}

TEST_F(AcpRouterTest, SecretByHeaderOrTokenQueryAdmitsAndNothingElseDoes) {
  // Both captures are set up before start(), at trace level, so that lines logged while the router
  // is being built are searched too.
  zelvo_testing::LogCapture transport_log(*zelvo_common::log_target("zelvo::acp::transport"), spdlog::level::trace);
  zelvo_testing::LogCapture http_log(*zelvo_common::log_target("zelvo::acp::http"), spdlog::level::trace);
  start({});
  // 401 means stopped by the secret check, 406 means it was passed. Either carrier is enough: a
  // wrong header with the right token still gives 406. In the query, s3cret%2Bkey decodes to the
  // secret, s3cret+key to "s3cret key", and a final %20 leaves a trailing blank that is not
  // trimmed, so the last two give 401.
  struct Case {
    Headers headers;
    std::string target;
    unsigned status;
  };
  // A request that gets past the check meets the transport, which wants an event-stream Accept.
  const std::vector<Case> cases = {
      {{}, "/acp", 401},
      {{{"X-Secret-Key", "wrong"}}, "/acp", 401},
      // (A header's trailing blanks are not part of its value in HTTP; a query's are.)
      {{}, "/acp?token=s3cret%2Bkey%20", 401},
      {{{"X-Secret-Key", "s3cret+ke"}}, "/acp", 401},
      {{{"x-secret-key", SECRET}}, "/acp", 406},
      {{}, "/acp?token=s3cret%2Bkey", 406},
      {{}, "/acp?token=s3cret+key", 401},
      {{{"X-Secret-Key", "wrong"}}, "/acp?token=s3cret%2Bkey", 406},
      {{{"Authorization", "Bearer " + SECRET}}, "/acp", 401},
  };
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const Reply reply = co_await exchange(port(), make_request(http::verb::get, c.target, c.headers));
      EXPECT_EQ(reply.result_int(), c.status) << c.target;
      if (c.status == 401) {
        EXPECT_EQ(reply.body(), "") << c.target;
      }
    }
    // A preflight is answered before the check.
    const Reply options = co_await exchange(port(), preflight("null"));
    EXPECT_EQ(options.result_int(), 200u);
    // An upgrade without the secret is refused like any other request.
    WebSocket ws(executor);
    const auto [status, body] = co_await websocket_handshake(ws, port(), "/acp");
    EXPECT_EQ(status, 401u);
    WebSocket admitted(executor);
    const auto [admitted_status, admitted_body] = co_await websocket_handshake(admitted, port(), "/acp?token=s3cret%2Bkey");
    EXPECT_EQ(admitted_status, 101u);
    co_await admitted.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  // Searching for "s3cret" alone finds the plain and the percent-encoded form, as both begin with
  // it, and also the near miss sent above.
  for (const auto* capture : {&transport_log, &http_log}) {
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(AcpRouterTest, WithoutASecretTheEndpointIsOpenAndTheMcpAppsGetTheGeneratedToken) {
  start({.secret_configured = false});
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // No secret is sent, yet the answer is the transport's 406 and not 401.
    const Reply reply = co_await exchange(port(), make_request(http::verb::get, "/acp"));
    EXPECT_EQ(reply.result_int(), 406u);
  });
  std::lock_guard lock(mcp_seen->mutex);
  ASSERT_TRUE(mcp_seen->setup.has_value());
  EXPECT_EQ(mcp_seen->setup->access_token, "zelvo-acp-generatedtoken");
}

TEST_F(AcpRouterTest, UpgradesAreJudgedByOriginNotByHost) {
  start({.secret_configured = false});
  zelvo_testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    WebSocket foreign(executor);
    const auto [foreign_status, foreign_body] =
        co_await websocket_handshake(foreign, port(), "/acp", headers("Origin: http://attacker.example"));
    EXPECT_EQ(foreign_status, 403u);
    EXPECT_EQ(foreign_body, "");

    // A rebinding page's Host does not matter; a client without Origin is admitted.
    WebSocket no_origin(executor);
    // The last argument sets the Host header. Here a foreign Host without an Origin is admitted;
    // the next handshake turns it round, with a loopback Host and a foreign Origin, and gets 403.
    const auto [rebound_status, rebound_body] =
        co_await websocket_handshake(no_origin, port(), "/acp", {}, "attacker.example");
    EXPECT_EQ(rebound_status, 101u);
    co_await no_origin.async_close(websocket::close_code::normal, asio::use_awaitable);

    WebSocket spoofed_host(executor);
    const auto [spoofed_status, spoofed_body] = co_await websocket_handshake(
        spoofed_host, port(), "/acp", headers("Origin: http://attacker.example"), "127.0.0.1");
    EXPECT_EQ(spoofed_status, 403u);

    // An admitted browser origin reaches the transport as the internal origin.
    WebSocket loopback(executor);
    const auto [loopback_status, loopback_body] =
        co_await websocket_handshake(loopback, port(), "/acp", headers("Origin: http://localhost:5173"));
    EXPECT_EQ(loopback_status, 101u);
    co_await websocket_write(loopback, request_text(1, "initialize"));
    // Getting an answer shows that the transport accepted the connection beyond the handshake
    // itself.
    const auto answer = co_await websocket_read(loopback);
    EXPECT_TRUE(answer.has_value());
    co_await loopback.async_close(websocket::close_code::normal, asio::use_awaitable);

    // Requests that are not upgrades are left to the CORS layers, whatever their Origin.
    const Reply posted = co_await exchange(
        port(), make_request(http::verb::post, "/acp",
                             headers("Origin: http://attacker.example\nContent-Type: application/json"),
                             request_text(1, "echo")));
    // The 400 comes from the transport, which misses the connection id, so the foreign Origin did
    // not stop the request. Without an allow-origin header a browser keeps the answer from the
    // page.
    EXPECT_EQ(posted.result_int(), 400u);
    EXPECT_EQ(posted.body(), "Acp-Connection-Id header required");
    EXPECT_FALSE(has_header(posted, "access-control-allow-origin"));
  });
}

TEST_F(AcpRouterTest, PreflightsFollowTheAllowedOrigins) {
  struct Case {
    ServerSetup setup;
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{true, {}}, "null", true},
      {{true, {}}, "file://", true},
      {{true, {}}, "http://localhost:3000", true},
      {{true, {}}, "http://attacker.example", false},
      {{true, {"http://app.example"}}, "null", false},
      {{true, {"http://app.example"}}, "http://localhost:3000", false},
      {{true, {"http://app.example"}}, "http://app.example", true},
      {{true, {"http://app.example/"}}, "http://app.example", false},
      {{false, {}}, "null", false},
      {{false, {}}, "https://127.0.0.2:8443", true},
  };
  for (const auto& c : cases) {
    start(c.setup);
    zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
      const Reply reply = co_await exchange(port(), preflight(c.origin));
      // A refused preflight also answers 200; the refusal lies in the missing allow-origin header,
      // which is what the browser looks at.
      EXPECT_EQ(reply.result_int(), 200u) << c.origin;
      EXPECT_EQ(has_header(reply, "access-control-allow-origin"), c.allowed) << c.origin;
      if (c.allowed) {
        // The origin is echoed back, not answered with "*".
        EXPECT_EQ(header_of(reply, "access-control-allow-origin"), c.origin);
      }
      EXPECT_EQ(header_of(reply, "access-control-allow-methods"), "GET,POST,DELETE,OPTIONS");
      EXPECT_EQ(header_of(reply, "access-control-allow-headers"),
                "content-type,accept,x-secret-key,acp-connection-id,acp-session-id,sec-websocket-version,"
                "sec-websocket-key,connection,upgrade");
      EXPECT_FALSE(has_header(reply, "access-control-allow-credentials"));
      EXPECT_FALSE(has_header(reply, "access-control-max-age"));
      // start() made a new record for this case, so zero shows that this preflight opened no
      // agent.
      EXPECT_EQ(record->opened.load(), 0);
    });
  }
}

TEST_F(AcpRouterTest, AnswersToAnAllowedOriginExposeTheConnectionHeaders) {
  start({});
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    const Reply opened = co_await exchange(
        port(), make_request(http::verb::post, "/acp",
                             headers("Origin: null\nContent-Type: application/json\nX-Secret-Key: " + SECRET),
                             request_text(1, "initialize")));
    EXPECT_EQ(opened.result_int(), 200u);
    EXPECT_EQ(header_of(opened, "access-control-allow-origin"), "null");
    // Page scripts can read these two headers of a cross-origin answer only if they are exposed,
    // and a client needs the connection id for its later requests.
    EXPECT_EQ(header_of(opened, "access-control-expose-headers"), "acp-connection-id,acp-session-id");
    // The answer differs by Origin, so caches must be told. The search allows for other names in
    // the same header.
    EXPECT_NE(header_of(opened, "vary").find("origin"), std::string::npos);
    EXPECT_FALSE(header_of(opened, "acp-connection-id").empty());

    // A refusal of the secret check is readable by the page too.
    const Reply refused = co_await exchange(port(), make_request(http::verb::get, "/acp", headers("Origin: null")));
    EXPECT_EQ(refused.result_int(), 401u);
    // The header is present on a 401, so the CORS layer has to lie outside the secret check.
    EXPECT_EQ(header_of(refused, "access-control-allow-origin"), "null");
  });
}

TEST_F(AcpRouterTest, McpAppRoutesAndTheGuestListenerAreWiredIn) {
  start({});
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    EXPECT_TRUE(guest_base_url.starts_with("http://127.0.0.1:")) << guest_base_url;
    EXPECT_NE(guest_port(), port());
    {
      std::lock_guard lock(mcp_seen->mutex);
      EXPECT_TRUE(mcp_seen->setup.has_value());
      // ASSERT_TRUE cannot be used inside a coroutine because it contains a plain return, so the
      // expectation is followed by this test before the optional is read.
      if (mcp_seen->setup) {
        EXPECT_EQ(mcp_seen->setup->guest_base_url, guest_base_url);
        EXPECT_EQ(mcp_seen->setup->access_token, SECRET);
      }
    }

    const Reply guest = co_await exchange(
        guest_port(), make_request(http::verb::get, "/mcp-app-guest?nonce=abc", headers("Origin: http://x.example")));
    EXPECT_EQ(guest.body(), "guest page for /mcp-app-guest?nonce=abc");
    // An Origin was sent, but the guest listener adds no CORS header.
    EXPECT_FALSE(has_header(guest, "access-control-allow-origin"));
    const Reply guest_has_no_proxy = co_await exchange(guest_port(), make_request(http::verb::get, "/mcp-app-proxy"));
    EXPECT_EQ(guest_has_no_proxy.result_int(), 404u);

    // Neither X-Secret-Key nor token is sent, yet the page comes back: the check in front of /acp
    // does not cover this route.
    const Reply proxy = co_await exchange(port(), make_request(http::verb::get, "/mcp-app-proxy?secret=x"));
    EXPECT_EQ(proxy.body(), "proxy page");
    EXPECT_EQ(header_of(proxy, "access-control-allow-origin"), "*");
    const Reply not_here = co_await exchange(port(), make_request(http::verb::get, "/mcp-app-guest?nonce=abc"));
    // 405 and not 404, because the main port knows this path, but for POST; the page itself is
    // served by the guest listener.
    EXPECT_EQ(not_here.result_int(), 405u);

    const Reply stored = co_await exchange(
        port(), make_request(http::verb::post, "/mcp-app-guest", headers("Content-Type: application/json"), "{}"));
    EXPECT_EQ(stored.body(), "stored");
    {
      // The lock gets its own block so that it is released before the next co_await; held across
      // one, it could block a handler that needs it.
      std::lock_guard lock(mcp_seen->mutex);
      EXPECT_EQ(mcp_seen->store_peer, "127.0.0.1");
      EXPECT_EQ(mcp_seen->store_body_size, 2u);
    }

    // Just over the limit: refused from the head, before the handler runs.
    beast::tcp_stream stream = co_await connect_to(port());
    // Announces one byte more than the limit and sends no body at all. A server that waited for
    // the body would never answer, so the 413 must follow from Content-Length alone.
    const std::string head = "POST /mcp-app-guest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(GUEST_STORE_BODY_LIMIT + 1) + "\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    Reply refused;
    co_await http::async_read(stream, buffer, refused, asio::use_awaitable);
    EXPECT_EQ(refused.result_int(), 413u);
    // Still 1 from the accepted POST above, so the refused request did not reach the handler.
    EXPECT_EQ(mcp_seen->stores.load(), 1);
  });
}

TEST_F(AcpRouterTest, RouteAddedAfterBuildingCarriesNoneOfTheLayers) {
  start({});
  zelvo_testing::run_io([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Sent without a secret although one is configured, and answered with 200.
    const Reply reply = co_await exchange(
        port(), make_request(http::verb::post, "/v1/chat/completions", headers("Origin: null"), "hello"));
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), "completed hello");
    EXPECT_FALSE(has_header(reply, "access-control-allow-origin"));
    const Reply options = co_await exchange(
        port(), make_request(http::verb::options, "/v1/chat/completions", headers("Origin: null")));
    // With no CORS layer to answer the preflight, OPTIONS meets a route that takes POST and is
    // refused.
    EXPECT_EQ(options.result_int(), 405u);
  });
}
