/*
 * Starts a remote MCP extension against a scripted HTTP server with a fake sign-in, then checks
 * the outcome, the sign-in calls, the logged warnings and the requests that reached the server.
 * The start() helper runs one connection attempt to its end and boils it down to a plain Started
 * value, so assertions run after the coroutine work is over. Server behaviour is changed through
 * scripts, which return true when they answered the exchange themselves and false to leave it to
 * the server's normal replies. The last two tests use no network: they hand built errors to the
 * predicates that recognise an auth refusal and a failed revision negotiation.
 */
#include "zelvo/agents/extension/streamable_http_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "testing/async_run.hpp"
#include "testing/core/streamable_http_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension/streamable_http_connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zelvo::agents::extension;
using asio::awaitable;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using zelvo::config::ExtensionConfig;
using zelvo_testing::Exchange;
using zelvo_testing::FakeSignIn;
using zelvo_testing::McpHttpSeen;
using zelvo_testing::McpHttpServer;

// The log captures attach to this name. If it drifted from the target the start logs to, tests
// that expect warnings would fail, but a test that expects none would still pass.
constexpr std::string_view kLogTarget = "zelvo::agents::extension_manager::streamable_http";

// The name "remote" comes back in the "[OAuth:remote]" prefix of the expected warnings and in the
// recorded sign-in calls, so it can't be changed here alone.
ExtensionConfig::StreamableHttp http_config(std::string uri) {
  ExtensionConfig::StreamableHttp config;
  config.name = "remote";
  config.uri = std::move(uri);
  return config;
}

// Returns a new value on every call, so a test can pin a protocol revision on its own copy without
// touching the others.
ConnectionSettings settings() { return zelvo_testing::test_connection_settings(); }

// What a start gave: its error, or the server's name and the tools listed through the client
// (which is let go before the start's io_context ends).
struct Started {
  // A default-constructed expected<void> means success, so start() writes this field just on the
  // failure path.
  std::expected<void, ExtensionError> result;
  // Stays empty when the connection failed or the client has no server info.
  std::string server_name;
  // Also empty when the listing itself failed, since that error is not kept. Tests of a working
  // connection therefore look for "echo" here and not just at `result`.
  std::vector<std::string> tools;
};

// Makes one connection attempt and blocks until it is over. The lambda captures nothing and takes
// its inputs by value, so they live in the coroutine frame across every suspension.
Started start(ExtensionConfig::StreamableHttp config, std::shared_ptr<McpSignIn> sign_in,
              ConnectionSettings connection = settings()) {
  return zelvo_testing::run_async([](ExtensionConfig::StreamableHttp c, std::shared_ptr<McpSignIn> s,
                                     ConnectionSettings cs) -> awaitable<Started> {
    auto connected = co_await connect_streamable_http_extension(std::move(c), std::move(cs), std::move(s));
    Started out;
    if (!connected) {
      out.result = std::unexpected(std::move(connected.error()));
      co_return out;
    }
    auto client = std::move(*connected);
    if (auto info = client->get_info()) out.server_name = info->server_info.name;
    auto listed = co_await client->list_tools("session-1", std::nullopt, zelvo_common::CancellationToken());
    if (listed) {
      for (const auto& tool : listed->tools) out.tools.push_back(tool.name);
    }
    co_return out;
  }(std::move(config), std::move(sign_in), std::move(connection)));
}

std::vector<std::string> warnings(const zelvo_testing::LogCapture& capture) { return capture.at("warning"); }

// Refuses every request without the bearer token `token` with 401 and `challenge`.
McpHttpServer::Script require_token(std::string token, std::string challenge) {
  // The strings are copied into the script because it outlives this call. The header is compared
  // as a whole: with token "good", "Bearer good" goes on to the normal replies, while "Bearer
  // stale" and a missing header, which reads as an empty string, both get the 401.
  return [token, challenge](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.authorization == "Bearer " + token) co_return false;
    co_await zelvo_testing::respond_refusal(ex, 401, challenge);
    co_return true;
  };
}

// Shows the order of the checks: a bad configuration has to be refused before the sign-in is asked
// for a token and before the server is contacted.
TEST(StreamableHttpStart, ConfigurationErrorsComeBeforeAnyRequest) {
  struct Case {
    std::string what;
    // Edits a fresh, valid configuration, so each row differs from a working one by just what it
    // sets.
    std::function<void(ExtensionConfig::StreamableHttp&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"socket", [](auto& c) { c.socket = "/tmp/mcp.sock"; },
       "invalid config: Unix domain socket transport is not supported on this platform"},
      {"socket with a valid OAuth client",
       [](auto& c) {
         c.socket = "/tmp/mcp.sock";
         c.client_id = "client-1";
         c.scopes = {"read"};
       },
       "invalid config: Unix domain socket transport is not supported on this platform"},
      {"scopes without a client id", [](auto& c) { c.scopes = {"read"}; }, "invalid config: scopes requires client_id"},
      {"secret key without a client id", [](auto& c) { c.client_secret_key = "SECRET"; },
       "invalid config: client_secret_key requires client_id"},
      {"secret key missing from the environment",
       [](auto& c) {
         // The client id is set so that the "requires client_id" check passes and the lookup of
         // the secret is what fails.
         c.client_id = "client-1";
         c.client_secret_key = "SECRET";
       },
       "invalid config: Secret 'SECRET' not found"},
      {"header value with a line feed", [](auto& c) { c.headers = {{"X-Api-Key", "a\nb"}}; },
       "invalid config: invalid header value: X-Api-Key"},
      {"invalid header name", [](auto& c) { c.headers = {{"Bad Name", "v"}}; }, "invalid config: invalid header: Bad Name"},
  };
  // One server serves all rows, so the request count after the loop covers every one of them at
  // once.
  McpHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = http_config(server.url());
    c.change(config);
    auto sign_in = std::make_shared<FakeSignIn>();
    // With credentials stored, a start that got past the configuration would ask for a sign-in
    // first. That makes the empty call list below a real proof of an early refusal.
    sign_in->stored = true;
    auto started = start(config, sign_in);
    // Has to stop the test on failure, because calling error() on a successful result is
    // undefined.
    ASSERT_FALSE(started.result);
    EXPECT_EQ(started.result.error().display(), c.error);
    EXPECT_TRUE(sign_in->calls().empty());
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(StreamableHttpStart, AnAnonymousServerIsConnectedWithoutSignInAndSeesTheUserAgent) {
  McpHttpServer server;
  auto sign_in = std::make_shared<FakeSignIn>();
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  EXPECT_THAT(started.tools, ElementsAre("echo"));
  EXPECT_TRUE(sign_in->calls().empty());
  EXPECT_THAT(sign_in->stores(), ElementsAre("remote"));
  EXPECT_EQ(started.server_name, "example-1");
  // The loop would pass on an empty list, but the "echo" tool found above shows that requests were
  // made. It covers the handshake as well as the listing.
  for (const auto& seen : server.seen()) {
    EXPECT_EQ(seen.user_agent, "zelvo/1.34.0") << seen.method << " " << seen.rpc_method;
    EXPECT_EQ(seen.authorization, "");
  }
}

TEST(StreamableHttpStart, AConfiguredUserAgentReplacesTheDefaultWhateverItsCase) {
  McpHttpServer server;
  auto config = http_config(server.url());
  config.headers = {{"User-Agent", "custom/2"}};
  auto started = start(config, std::make_shared<FakeSignIn>());
  ASSERT_TRUE(started.result) << started.result.error().display();
  // Guards the loop below, which would check nothing if no request had been recorded.
  ASSERT_FALSE(server.seen().empty());
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.user_agent, "custom/2");
}

// The path here is an unauthenticated initialize, its 401, one failed sign-in and then the end.
// The caller gets the 401, and the sign-in's own failure goes to the log.
TEST(StreamableHttpStart, A401LeadsToExactlyOneBrowserSignInWhoseFailureIsOnlyLogged) {
  McpHttpServer server(require_token("good", "Bearer realm=\"example\""));
  // Has to exist before the start runs, or the warning would be written with nobody collecting it.
  zelvo_testing::LogCapture capture(*zelvo_common::log_target(kLogTarget), spdlog::level::warn);
  // This build's own sign-in: nothing stored, sign-in unavailable.
  auto started = start(http_config(server.url()), default_mcp_sign_in());
  ASSERT_FALSE(started.result);
  const auto& error = started.result.error();
  EXPECT_TRUE(error.is<ExtensionError::InitializeError>());
  EXPECT_THAT(error.display(), StartsWith("failed to initialize MCP client: "));
  EXPECT_THAT(error.display(), HasSubstr("Auth required"));
  // The sign-in's failure text must not leak into the returned error, which describes the
  // connection attempt that was refused.
  EXPECT_THAT(error.display(), testing::Not(HasSubstr("not available")));
  EXPECT_THAT(warnings(capture), ElementsAre("[OAuth:remote] Browser authorization flow failed: "
                                             "Unavailable(\"OAuth sign-in is not available in this build\")"));
  // Without a new token there is nothing to try again with, so the server sees a single handshake.
  EXPECT_EQ(server.count("initialize"), 1);
}

TEST(StreamableHttpStart, A401IsAnsweredWithASignInWithTheChallengeAndAnAuthorisedConnection) {
  McpHttpServer server(require_token("good", "Bearer scope=\"tools\""));
  auto sign_in = std::make_shared<FakeSignIn>();
  // Answers are handed out in the order they were pushed, one for each sign-in call.
  sign_in->answers.push_back("good");
  auto config = http_config(server.url());
  config.client_id = "client-1";
  config.scopes = {"tools", "read"};
  auto started = start(config, sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  EXPECT_THAT(started.tools, ElementsAre("echo"));
  auto calls = sign_in->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The challenge is passed on exactly as the server sent it, so the sign-in can read parameters
  // such as the scope from it.
  EXPECT_EQ(calls[0].challenge, "Bearer scope=\"tools\"");
  EXPECT_EQ(calls[0].uri, server.url());
  EXPECT_EQ(calls[0].name, "remote");
  // Stops the test before the optional is dereferenced in the lines below.
  ASSERT_TRUE(calls[0].oauth_client);
  EXPECT_EQ(calls[0].oauth_client->client_id, "client-1");
  // No client_secret_key is configured, so the client is passed on with an id and scopes but
  // without a secret.
  EXPECT_EQ(calls[0].oauth_client->client_secret, std::nullopt);
  EXPECT_THAT(calls[0].oauth_client->scopes, ElementsAre("tools", "read"));
  EXPECT_EQ(server.of("tools/list").at(0).authorization, "Bearer good");
}

TEST(StreamableHttpStart, AConnectionRefusedAfterTheBrowserSignInFailsWithoutAnotherSignIn) {
  McpHttpServer server(require_token("good", "Bearer"));
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->answers.push_back("wrong");
  // Must stay unused. A second sign-in would pick up this working token and the start would
  // succeed, which the ASSERT_FALSE below would catch.
  sign_in->answers.push_back("good");
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_FALSE(started.result);
  EXPECT_THAT(started.result.error().display(), HasSubstr("Auth required"));
  EXPECT_EQ(sign_in->calls().size(), 1u);
}

// Stored credentials turn the order round: the sign-in comes first and the very first request
// already carries its token.
TEST(StreamableHttpStart, StoredCredentialsConnectAuthorisedWithoutAnUnauthenticatedAttempt) {
  McpHttpServer server(require_token("good", "Bearer"));
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->stored = true;
  sign_in->answers.push_back("good");
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  auto calls = sign_in->calls();
  ASSERT_EQ(calls.size(), 1u);
  // No refusal has happened yet at the time of this call, so there is no challenge to pass on.
  EXPECT_EQ(calls[0].challenge, std::nullopt);
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.authorization, "Bearer good");
}

// Follows the longest path: the stored credentials give "stale", the server refuses it, the
// credentials are cleared, an unauthenticated attempt is refused too, and the browser sign-in then
// gives "good".
TEST(StreamableHttpStart, RejectedStoredCredentialsAreClearedAndTheStartGoesOn) {
  struct Case {
    bool clear_fails;
    // Compared in order: the failed clearing is logged before the fallback to the browser.
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {false, {"[OAuth:remote] Refreshed token was rejected, falling back to browser auth"}},
      {true,
       {"[OAuth:remote] error clearing rejected credentials: store is locked",
        "[OAuth:remote] Refreshed token was rejected, falling back to browser auth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clear_fails);
    McpHttpServer server(require_token("good", "Bearer error=\"invalid_token\""));
    zelvo_testing::LogCapture capture(*zelvo_common::log_target(kLogTarget), spdlog::level::warn);
    auto sign_in = std::make_shared<FakeSignIn>();
    sign_in->stored = true;
    sign_in->clear_fails = c.clear_fails;
    sign_in->answers.push_back("stale");
    sign_in->answers.push_back("good");
    auto started = start(http_config(server.url()), sign_in);
    ASSERT_TRUE(started.result) << started.result.error().display();
    // Counts attempts, so it is 1 in both rows. A clearing that fails is logged and does not stop
    // the start.
    EXPECT_EQ(sign_in->clears(), 1);
    EXPECT_EQ(warnings(capture), c.warnings);
    auto calls = sign_in->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].challenge, std::nullopt);
    // The script sends the same challenge with each refusal, so this shows that one was passed on,
    // not which of the two it came from.
    EXPECT_EQ(calls[1].challenge, "Bearer error=\"invalid_token\"");
    // The stale token, then the unauthenticated attempt, then the new token.
    auto initializes = server.of("initialize");
    ASSERT_EQ(initializes.size(), 3u);
    EXPECT_EQ(initializes[0].authorization, "Bearer stale");
    EXPECT_EQ(initializes[1].authorization, "");
    EXPECT_EQ(initializes[2].authorization, "Bearer good");
  }
}

// Unlike a 401, a refusal for scope means the token itself was accepted. The start ends there,
// without clearing the credentials, signing in again or trying unauthenticated.
TEST(StreamableHttpStart, StoredCredentialsRefusedForScopeEndTheStartAndStayStored) {
  // The second spelling shows that the error code in the challenge is compared without regard to
  // case.
  for (std::string challenge : {"Bearer error=\"insufficient_scope\"", "Bearer error=\"INSUFFICIENT_Scope\""}) {
    SCOPED_TRACE(challenge);
    McpHttpServer server([challenge](Exchange& ex, const McpHttpSeen&) -> awaitable<bool> {
      co_await zelvo_testing::respond_refusal(ex, 403, challenge);
      co_return true;
    });
    auto sign_in = std::make_shared<FakeSignIn>();
    sign_in->stored = true;
    sign_in->answers.push_back("narrow");
    // Left over on purpose: the call count of 1 below shows that no second sign-in took it.
    sign_in->answers.push_back("wide");
    auto started = start(http_config(server.url()), sign_in);
    ASSERT_FALSE(started.result);
    EXPECT_THAT(started.result.error().display(), HasSubstr("Insufficient scope"));
    EXPECT_EQ(sign_in->clears(), 0);
    EXPECT_TRUE(sign_in->stored);
    EXPECT_EQ(sign_in->calls().size(), 1u);
    EXPECT_EQ(server.count("initialize"), 1);
  }
}

TEST(StreamableHttpStart, AFailedProactiveSignInFallsBackToTheUnauthenticatedAttempt) {
  // Answers without a token, so the unauthenticated attempt that follows the failed refresh can
  // succeed.
  McpHttpServer server;
  zelvo_testing::LogCapture capture(*zelvo_common::log_target(kLogTarget), spdlog::level::warn);
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->stored = true;
  // The text given here turns up inside the expected warning, between "Proactive refresh failed: "
  // and the fallback note.
  sign_in->answers.push_back(std::unexpected(std::string("refresh token expired")));
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  EXPECT_THAT(warnings(capture),
              ElementsAre("[OAuth:remote] Proactive refresh failed: refresh token expired, falling back to "
                          "unauthenticated attempt"));
  EXPECT_EQ(server.of("initialize").at(0).authorization, "");
}

TEST(StreamableHttpStart, AStoreThatCannotBeReadCountsAsHoldingNothing) {
  McpHttpServer server;
  zelvo_testing::LogCapture capture(*zelvo_common::log_target(kLogTarget), spdlog::level::warn);
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->load_fails = true;
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  EXPECT_TRUE(sign_in->calls().empty());
  // The read failure is not reported at warning level. The start simply goes on as if nothing were
  // stored, and this server needs no token.
  EXPECT_TRUE(warnings(capture).empty());
}

// Ends an initialize that offers `silent_for` with an event stream that brings nothing.
McpHttpServer::Script empty_stream_for(std::string silent_for) {
  return [silent_for](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    // An empty `silent_for` matches every revision. With "2026-07-28", an initialize offering
    // "2025-11-25" is left to the normal replies, and so is every request that is not an
    // initialize.
    if (seen.rpc_method != "initialize" || (!silent_for.empty() && seen.protocol_version() != silent_for)) co_return false;
    co_await zelvo_testing::respond_events(ex, std::vector<nlohmann::json>());
    co_return true;
  };
}

TEST(StreamableHttpStart, AnEmptyStreamIsRetriedOnceWithTheOlderRevision) {
  McpHttpServer server(empty_stream_for("2026-07-28"));
  auto started = start(http_config(server.url()), std::make_shared<FakeSignIn>());
  ASSERT_TRUE(started.result) << started.result.error().display();
  auto initializes = server.of("initialize");
  ASSERT_EQ(initializes.size(), 2u);
  // The newer revision is offered first. The older one is tried only because the first attempt
  // ended without an answer.
  EXPECT_EQ(initializes[0].protocol_version(), "2026-07-28");
  EXPECT_EQ(initializes[1].protocol_version(), "2025-11-25");
  EXPECT_THAT(started.tools, ElementsAre("echo"));
}

TEST(StreamableHttpStart, TheFallbackHappensOnceAndNeverWithAPinnedRevision) {
  struct Case {
    std::string what;
    std::optional<std::string> pinned;
    // How many handshakes the server should see: 2 when the fallback may run, 1 when a pinned
    // revision rules it out.
    int initializes;
  };
  const std::vector<Case> cases = {
      {"unpinned: second failure is final", std::nullopt, 2},
      {"pinned: first failure is final", "2026-07-28", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Silent for every revision, so the fallback fails in the same way as the first attempt and
    // the test can show that it isn't repeated.
    McpHttpServer server(empty_stream_for(""));
    auto connection = settings();
    connection.client_details.protocol_version = c.pinned;
    auto started = start(http_config(server.url()), std::make_shared<FakeSignIn>(), connection);
    ASSERT_FALSE(started.result);
    EXPECT_THAT(started.result.error().display(), StartsWith("failed to initialize MCP client: "));
    EXPECT_THAT(started.result.error().display(), HasSubstr("empty sse stream"));
    EXPECT_EQ(server.count("initialize"), c.initializes);
  }
}

TEST(StreamableHttpStart, AnAuthRequiredSecondAttemptLeadsToTheBrowserSignIn) {
  // The current revision gets an empty stream, the older one a refusal.
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    // Checked before the revision, so once signed in even the current revision gets a normal
    // answer. Without a token the path is an empty stream for 2026-07-28, a 401 for 2025-11-25,
    // then the sign-in.
    if (seen.authorization == "Bearer good") co_return false;
    if (seen.rpc_method == "initialize" && seen.protocol_version() == "2026-07-28") {
      co_await zelvo_testing::respond_events(ex, std::vector<nlohmann::json>());
    } else {
      co_await zelvo_testing::respond_refusal(ex, 401, "Bearer");
    }
    co_return true;
  });
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->answers.push_back("good");
  auto started = start(http_config(server.url()), sign_in);
  ASSERT_TRUE(started.result) << started.result.error().display();
  EXPECT_EQ(sign_in->calls().size(), 1u);
}

TEST(StreamableHttpStart, OtherConnectionFailuresAreInitializeErrorsWithoutSignIn) {
  // A redirect is not followed: it is one more unexpected answer.
  for (int status : {500, 307}) {
    SCOPED_TRACE(status);
    McpHttpServer server([status](Exchange& ex, const McpHttpSeen&) -> awaitable<bool> {
      // Both statuses carry the Location header. It matters for the 307, where following it would
      // raise the request count above 1.
      std::string raw = zelvo_testing::response_text(status, {{"Location", "/elsewhere"}}, "");
      co_await ex.write(std::move(raw));
      co_return true;
    });
    auto sign_in = std::make_shared<FakeSignIn>();
    auto started = start(http_config(server.url()), sign_in);
    ASSERT_FALSE(started.result);
    EXPECT_TRUE(started.result.error().is<ExtensionError::InitializeError>());
    EXPECT_THAT(started.result.error().display(),
                HasSubstr("unexpected server response: HTTP " + std::to_string(status)));
    EXPECT_TRUE(sign_in->calls().empty());
    EXPECT_EQ(server.requests(), 1);
  }
}

// --- is_auth_required and auth_challenge -----------------------------------------------------

McpInitializeError transport_failure(zelvo_jsonrpc::TransportError error) {
  // Copied before the error is moved into the initialiser below. The text is needed twice: as the
  // connect error's own message and inside the transport error it carries.
  auto message = error.message;
  return McpInitializeError::from(
      zelvo_mcp::McpConnectError{zelvo_mcp::McpConnectError::Kind::Transport, std::move(message), std::move(error)});
}

TEST(StreamableHttpAuthRequired, RecognisesRefusalsByKindOrText) {
  using Kind = zelvo_jsonrpc::TransportError::Kind;
  struct Case {
    std::string what;
    McpInitializeError error;
    bool required;
    std::optional<std::string> challenge;
  };
  // A refusal is recognised by the AuthRequired kind or, failing that, by its text, so an Io error
  // reading "HTTP 401" counts while "HTTP 500" does not. The challenge comes from the transport
  // error alone, which is why rows with just a text expect none.
  const std::vector<Case> cases = {
      {"401", transport_failure({Kind::AuthRequired, "Auth required", "Bearer a"}), true, "Bearer a"},
      {"insufficient scope", transport_failure({Kind::AuthRequired, "Insufficient scope", "Bearer b"}), true, "Bearer b"},
      {"401 without challenge", transport_failure({Kind::AuthRequired, "Auth required", std::nullopt}), true, std::nullopt},
      {"unexpected 401", transport_failure({Kind::Io, "unexpected server response: HTTP 401: no"}), true, std::nullopt},
      {"unexpected 403", transport_failure({Kind::Io, "unexpected server response: HTTP 403"}), true, std::nullopt},
      {"unexpected 500", transport_failure({Kind::Io, "unexpected server response: HTTP 500"}), false, std::nullopt},
      {"expired session", transport_failure({Kind::SessionExpired, "Session expired (HTTP 404)"}), false, std::nullopt},
      {"text only: Authorization required", McpInitializeError{"proxy said Authorization required", std::nullopt}, true,
       std::nullopt},
      {"text only: 403", McpInitializeError{"x: unexpected server response: HTTP 403", std::nullopt}, true, std::nullopt},
      {"text only: other", McpInitializeError{"connection refused", std::nullopt}, false, std::nullopt},
      {"refused initialize", McpInitializeError::from({zelvo_mcp::McpConnectError::Kind::Refused, "boom", std::nullopt}),
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_auth_required(c.error), c.required);
    EXPECT_EQ(auth_challenge(c.error), c.challenge);
    // Every row is checked a second time after wrapping, because the conversion to an
    // ExtensionError must lose neither the verdict nor the challenge.
    auto wrapped = initialize_error(c.error);
    EXPECT_EQ(is_auth_required(wrapped), c.required);
    EXPECT_EQ(auth_challenge(wrapped), c.challenge);
  }
  // The same words in a configuration error don't count: matching by text is limited to initialize
  // errors.
  EXPECT_FALSE(is_auth_required(ExtensionError::config("Auth required")));
  // A result that holds a client, even a null one, is a success and so not a refusal.
  EXPECT_FALSE(is_auth_required(HttpConnectResult(McpClientPtr())));
}

TEST(StreamableHttpProtocolNegotiation, OnlyAnUnansweredHandshakeWithoutPinnedRevision) {
  using zelvo_mcp::McpConnectError;
  auto closed = HttpConnectResult(std::unexpected(McpInitializeError::from({McpConnectError::Kind::Closed, "closed", {}})));
  // Has the same kind as `refused` below, so the "empty sse stream" text is what sets it apart.
  auto empty = HttpConnectResult(std::unexpected(McpInitializeError::from(
      {McpConnectError::Kind::Refused, "the server refused initialize: -32603: unexpected end of stream: empty sse stream", {}})));
  auto refused = HttpConnectResult(std::unexpected(McpInitializeError::from({McpConnectError::Kind::Refused, "no", {}})));
  ConnectionSettings unpinned;
  ConnectionSettings pinned;
  // Any pinned revision switches the fallback off, whichever one it is. Both failures that count
  // when unpinned are checked against it.
  pinned.client_details.protocol_version = "2025-11-25";
  EXPECT_TRUE(is_protocol_negotiation_failure(closed, unpinned));
  EXPECT_TRUE(is_protocol_negotiation_failure(empty, unpinned));
  EXPECT_FALSE(is_protocol_negotiation_failure(refused, unpinned));
  EXPECT_FALSE(is_protocol_negotiation_failure(closed, pinned));
  EXPECT_FALSE(is_protocol_negotiation_failure(empty, pinned));
  EXPECT_FALSE(is_protocol_negotiation_failure(HttpConnectResult(McpClientPtr()), unpinned));
}

}  // namespace
