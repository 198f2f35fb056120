/*
 * Drives the extension client against a test HTTP server and checks the whole exchange: how many
 * attempts were made, in which session, with which token, and whether sign-in was asked. A server
 * script returns true when it has answered a request itself and false to leave it to the server's
 * standard answer, such as "Echo: hi". FakeSignIn hands out queued answers and records the calls
 * it gets. Sessions are numbered by connection, so "s-1" is the first and "s-2" the one after a
 * reconnect or a renewal, which lets a test read the path of a request from its session.
 */
#include "zelvo/agents/extension/streamable_http_extension_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/core/streamable_http_test_support.hpp"
#include "zelvo/agents/extension/streamable_http_start.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zelvo::agents::extension;
using asio::awaitable;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using zelvo_mcp::McpRequestError;
using zelvo_mcp::RequestResult;
using zelvo_testing::Exchange;
using zelvo_testing::FakeSignIn;
using zelvo_testing::McpHttpSeen;
using zelvo_testing::McpHttpServer;

using CallResult = RequestResult<zelvo_mcp::mcp::CallToolResult>;

// Throws when the connection fails, so that the code after it can rely on having a client and a
// broken setup is not taken for the result of a call. The parameters are taken by value because
// the coroutine's frame then keeps them across each suspension.
awaitable<ConnectedClient> connect(std::string uri, std::shared_ptr<McpSignIn> sign_in) {
  zelvo::config::ExtensionConfig::StreamableHttp config;
  config.name = "remote";
  config.uri = std::move(uri);
  auto connected = co_await connect_streamable_http_extension(std::move(config), zelvo_testing::test_connection_settings(),
                                                              std::move(sign_in));
  if (!connected) throw std::runtime_error(connected.error().display());
  co_return std::move(*connected);
}

// The client is only referred to and must outlive the awaited call, while the message is moved
// into the frame. The cancellation token is a fresh one that nothing cancels.
awaitable<CallResult> echo(zelvo_mcp::ExtensionClient& client, std::string message) {
  zelvo_mcp::ToolCallContext context;
  context.session_id = "session-1";
  nlohmann::ordered_json arguments = {{"message", std::move(message)}};
  auto result = co_await client.call_tool(context, "echo", std::move(arguments), zelvo_common::CancellationToken());
  co_return result;
}

// A connection, then one call of "echo" with "hi".
CallResult connect_and_echo(std::string uri, std::shared_ptr<McpSignIn> sign_in) {
  // The lambda captures nothing and takes its values as parameters. Parameters are stored in the
  // coroutine's frame, whereas captures would stay in the lambda object, which the coroutine
  // merely refers to.
  return zelvo_testing::run_async([](std::string u, std::shared_ptr<McpSignIn> s) -> awaitable<CallResult> {
    auto client = co_await connect(u, s);
    auto answer = co_await echo(*client, "hi");
    co_return answer;
  }(std::move(uri), std::move(sign_in)));
}

// Puts "error: " before a failure, so that one string comparison covers both outcomes. Only the
// first content item counts; an empty list or an item that is not text gives "".
std::string text_of(const CallResult& result) {
  if (!result) return "error: " + result.error().display();
  if (result->content.empty()) return "";
  const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&result->content.front());
  return text ? text->text : "";
}

// Refuses tools/call without the bearer token `token`: 403 for want of scope, its challenge
// numbered by refusal ("n=1", "n=2" ...).
McpHttpServer::Script scope_gate(std::string token, std::shared_ptr<std::atomic<int>> refusals) {
  return [token, refusals](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    // Other methods pass whatever the token. A reconnect with a token that is too narrow therefore
    // succeeds at initialize, and only the call that follows is refused.
    if (seen.rpc_method != "tools/call" || seen.authorization == "Bearer " + token) co_return false;
    // Counted before the answer is sent, so the first refusal carries n=1 and a test can tell
    // which challenge reached the sign-in.
    const int n = ++*refusals;
    co_await zelvo_testing::respond_refusal(
        ex, 403, "Bearer error=\"insufficient_scope\", scope=\"tools\", n=" + std::to_string(n));
    co_return true;
  };
}

// The plain case the others depart from: with no refusal there is one attempt, and the sign-in is
// not consulted beforehand.
TEST(StreamableHttpExtensionClient, ASuccessfulRequestIsMadeOnceWithoutSignIn) {
  McpHttpServer server;
  auto sign_in = std::make_shared<FakeSignIn>();
  auto result = connect_and_echo(server.url(), sign_in);
  EXPECT_EQ(text_of(result), "Echo: hi");
  EXPECT_EQ(server.count("tools/call"), 1);
  EXPECT_TRUE(sign_in->calls().empty());
}

// Both cases take the same path. The first two attempts run in s-1 without a token and are refused
// with n=1 and n=2; then the sign-in yields a token, a new connection opens s-2, and the third
// attempt carries that token. Only the token decides whether this last attempt is answered or
// refused.
TEST(StreamableHttpExtensionClient, TwoRefusalsLeadToOneReconnectWithTheFirstChallengeAndAThirdAttempt) {
  struct Case {
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wide", "Echo: hi"},
      // The third answer is returned even when it is a refusal again.
      {"narrow", "error: Transport send error: Insufficient scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // A new counter for each case, since the expected challenge starts again at n=1.
    auto refusals = std::make_shared<std::atomic<int>>(0);
    McpHttpServer server(scope_gate("wide", refusals));
    auto sign_in = std::make_shared<FakeSignIn>();
    sign_in->answers.push_back(c.token);
    // A spare answer that must stay unused. If the narrow token led to a second sign-in, this one
    // would work, and the result would be "Echo: hi" instead of the expected refusal.
    sign_in->answers.push_back("wide");
    auto result = connect_and_echo(server.url(), sign_in);
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(server.count("tools/call"), 3);
    auto calls = sign_in->calls();
    ASSERT_EQ(calls.size(), 1u);
    // By the time of the sign-in the refusal with n=2 has arrived as well, so n=1 shows that the
    // first challenge was kept.
    EXPECT_EQ(calls[0].challenge, "Bearer error=\"insufficient_scope\", scope=\"tools\", n=1");
    EXPECT_EQ(calls[0].name, "remote");
    EXPECT_THAT(server.sessions_of("tools/call"), ElementsAre("s-1", "s-1", "s-2"));
    EXPECT_EQ(server.of("tools/call").back().authorization, "Bearer " + c.token);
  }
}

// A first refusal leads to a plain second attempt, not yet to a sign-in. Here that attempt ends in
// a JSON-RPC error, which is no refusal, so the recovery stops and the caller gets this error.
TEST(StreamableHttpExtensionClient, ASecondAttemptThatFailsOtherwiseIsReturnedWithoutReconnect) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  McpHttpServer server([calls](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/call") co_return false;
    // Only tools/call gets this far, so the count is that of the attempts: the first is refused
    // with 401, later ones get the error.
    if (++*calls == 1) {
      co_await zelvo_testing::respond_refusal(ex, 401, "Bearer");
    } else {
      auto answer = zelvo_testing::rpc_error(seen.id(), -32000, "quota exceeded");
      co_await zelvo_testing::respond_json(ex, answer);
    }
    co_return true;
  });
  auto sign_in = std::make_shared<FakeSignIn>();
  auto result = connect_and_echo(server.url(), sign_in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Mcp error: -32000: quota exceeded");
  EXPECT_EQ(server.count("tools/call"), 2);
  EXPECT_TRUE(sign_in->calls().empty());
}

// Neither answer earns a second attempt. A 403 starts the recovery only when its challenge speaks
// of insufficient scope; with a mere realm it is an ordinary HTTP failure.
TEST(StreamableHttpExtensionClient, FailuresWithoutAChallengeAreReturnedAtOnce) {
  struct Case {
    std::string what;
    std::function<awaitable<void>(Exchange&, const McpHttpSeen&)> answer;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"JSON-RPC error",
       [](Exchange& ex, const McpHttpSeen& seen) -> awaitable<void> {
         auto answer = zelvo_testing::rpc_error(seen.id(), -32602, "bad arguments");
         co_await zelvo_testing::respond_json(ex, answer);
       },
       "Mcp error: -32602: bad arguments"},
      {"403 without a scope challenge",
       [](Exchange& ex, const McpHttpSeen&) -> awaitable<void> {
         co_await zelvo_testing::respond_refusal(ex, 403, "Bearer realm=\"x\"");
       },
       "Transport send error: unexpected server response: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer is copied into the script, which therefore holds its own function and does not
    // refer to the table of cases.
    McpHttpServer server([answer = c.answer](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
      if (seen.rpc_method != "tools/call") co_return false;
      co_await answer(ex, seen);
      co_return true;
    });
    auto sign_in = std::make_shared<FakeSignIn>();
    auto result = connect_and_echo(server.url(), sign_in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(server.count("tools/call"), 1);
    EXPECT_TRUE(sign_in->calls().empty());
  }
}

TEST(StreamableHttpExtensionClient, AFailedReconnectIsAnInternalErrorAndKeepsTheOldClient) {
  struct Case {
    std::string what;
    // A value is the token that the sign-in hands out, an error is the message it fails with.
    std::expected<std::string, std::string> sign_in;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"sign-in fails", std::unexpected(std::string("user closed the browser")),
       "step-up authorization failed: user closed the browser"},
      {"connection fails", std::string("broken"), "reconnect after step-up authorization failed: failed to initialize MCP client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refusals = std::make_shared<std::atomic<int>>(0);
    auto gate = scope_gate("wide", refusals);
    McpHttpServer server([gate](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
      // Checked before the gate and for each method, so the new connection already fails at its
      // initialize. The gate alone would let that request through.
      if (seen.authorization == "Bearer broken") {
        co_await zelvo_testing::respond_status(ex, 500);
        co_return true;
      }
      auto answered = co_await gate(ex, seen);
      co_return answered;
    });
    auto sign_in = std::make_shared<FakeSignIn>();
    sign_in->answers.push_back(c.sign_in);
    // Meant for the second call, whose recovery is to succeed.
    sign_in->answers.push_back("wide");
    std::vector<CallResult> results = zelvo_testing::run_async(
        [](std::string uri, std::shared_ptr<FakeSignIn> s) -> awaitable<std::vector<CallResult>> {
          auto client = co_await connect(uri, s);
          std::vector<CallResult> out;
          auto one = co_await echo(*client, "one");
          out.push_back(std::move(one));
          auto two = co_await echo(*client, "two");
          out.push_back(std::move(two));
          co_return out;
        }(server.url(), sign_in));
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0]);
    // The server sends no such error in this test; the client itself reports the failed recovery
    // in the form of a server error, with JSON-RPC's code for an internal error.
    const auto* server_error = results[0].error().get_if<McpRequestError::ServerError>();
    ASSERT_NE(server_error, nullptr);
    EXPECT_EQ(server_error->error.code, -32603);
    // Only the start is compared, since the failed connection adds its own cause at the end.
    EXPECT_THAT(server_error->error.message, StartsWith(c.prefix));
    // The next operation goes through the old client and the whole recovery again.
    EXPECT_EQ(text_of(results[1]), "Echo: two");
    EXPECT_EQ(sign_in->calls().size(), 2u);
    // Call "one" is tried twice in s-1 before its recovery fails. Call "two" is tried twice in s-1
    // again, then once in s-2 after the working sign-in: four entries of s-1 and one of s-2.
    EXPECT_THAT(server.sessions_of("tools/call"), ElementsAre("s-1", "s-1", "s-1", "s-1", "s-2"));
    EXPECT_EQ(server.of("tools/call").back().authorization, "Bearer wide");
  }
}

// The default sign-in yields no token here. The second attempt on the existing connection is still
// made before the sign-in is asked, and since that fails, no new connection is tried: two calls
// but a single initialize.
TEST(StreamableHttpExtensionClient, WithThisBuildsSignInAStepUpFailsAsUnavailable) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/call") co_return false;
    co_await zelvo_testing::respond_refusal(ex, 401, "Bearer");
    co_return true;
  });
  auto result = connect_and_echo(server.url(), default_mcp_sign_in());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Mcp error: -32603: step-up authorization failed: " + std::string(kSignInUnavailable));
  EXPECT_EQ(server.count("tools/call"), 2);
  EXPECT_EQ(server.count("initialize"), 1);
}

// Two calls run on one client and are both refused for want of the token. One of them brings about
// the reconnect and the other has to use its outcome instead of starting another.
TEST(StreamableHttpExtensionClient, OperationsRefusedTogetherShareOneReconnect) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/call" || seen.authorization == "Bearer good") co_return false;
    co_await zelvo_testing::respond_refusal(ex, 401, "Bearer");
    co_return true;
  });
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->answers.push_back("good");
  // A second sign-in would succeed too, so a reconnect that is not shared shows up in the counts
  // below and not as a failed call.
  sign_in->answers.push_back("good");
  auto results = zelvo_testing::run_async(
      [](std::string uri, std::shared_ptr<FakeSignIn> s) -> awaitable<std::tuple<CallResult, CallResult>> {
        using asio::experimental::awaitable_operators::operator&&;
        auto client = co_await connect(uri, s);
        // The operator runs both calls concurrently and completes when both are done, with their
        // results in the order written.
        auto both = co_await (echo(*client, "a") && echo(*client, "b"));
        co_return both;
      }(server.url(), sign_in));
  EXPECT_EQ(text_of(std::get<0>(results)), "Echo: a");
  EXPECT_EQ(text_of(std::get<1>(results)), "Echo: b");
  EXPECT_EQ(sign_in->calls().size(), 1u);
  // One for the first connection and one for the shared reconnect.
  EXPECT_EQ(server.count("initialize"), 2);
}

// Gives nothing once the limit has passed, so a notification that fails to come leads to a failed
// check and not to a test that hangs.
awaitable<std::optional<zelvo_mcp::ServerNotification>> receive_within(zelvo_mcp::NotificationReceiver& receiver,
                                                                        std::chrono::milliseconds limit = 10s) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first cancels the other. Index 0 is the receiver, index 1 the timer.
  auto outcome = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Answers tools/call with an event stream: `notes` log notifications naming the session, then
// the echo.
awaitable<void> answer_with_notes(Exchange& ex, const McpHttpSeen& seen, int notes) {
  std::vector<nlohmann::json> messages;
  for (int i = 0; i < notes; ++i) {
    messages.push_back(zelvo_testing::log_notification(seen.session + " note " + std::to_string(i)));
  }
  // The result goes last, so the notifications have already been sent when the call is answered.
  messages.push_back(zelvo_testing::rpc_result(seen.id(), zelvo_testing::text_result("done")));
  co_await zelvo_testing::respond_events(ex, std::move(messages));
}

TEST(StreamableHttpExtensionClient, AReconnectionKeepsTheServerInformationAndTheSubscribers) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/call") co_return false;
    // The first connection has no token, so its calls are refused until the reconnect brings
    // "good"; notifications can therefore only come from the second session.
    if (seen.authorization != "Bearer good") {
      co_await zelvo_testing::respond_refusal(ex, 401, "Bearer");
    } else {
      co_await answer_with_notes(ex, seen, 1);
    }
    co_return true;
  });
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->answers.push_back("good");
  struct Seen {
    CallResult result;
    std::optional<zelvo_mcp::ServerNotification> notification;
    std::string info_name;
    std::optional<std::string> instructions;
  };
  auto seen = zelvo_testing::run_async([](std::string uri, std::shared_ptr<FakeSignIn> s) -> awaitable<Seen> {
    auto client = co_await connect(uri, s);
    // Subscribed while the client is still on s-1. The note expected below is "s-2 note 0", which
    // gets here only if the subscription is carried over to the new connection.
    auto receiver = co_await client->subscribe();
    auto result = co_await echo(*client, "x");
    auto notification = co_await receive_within(receiver);
    // Read after the reconnect, yet expected to be what the first connection reported.
    auto info = client->get_info();
    auto instructions = co_await client->extra_instructions("session-1", std::nullopt);
    co_return Seen{std::move(result), std::move(notification), info ? info->server_info.name : "", instructions};
  }(server.url(), sign_in));
  EXPECT_EQ(text_of(seen.result), "done");
  ASSERT_TRUE(seen.notification);
  EXPECT_EQ(seen.notification->method, "notifications/message");
  EXPECT_EQ(seen.notification->params.value()["data"], "s-2 note 0");
  EXPECT_EQ(server.count("initialize"), 2);
  EXPECT_EQ(seen.info_name, "example-1");
  EXPECT_EQ(seen.instructions, "use echo");
}

// Two subscribers get the same notifications, but only one reads. Four calls send 40, more than
// the idle one's buffer is expected to hold, so it keeps exactly kHttpSubscriptionCapacity of them
// and is dropped. The reader gets all 50 of the five calls. The test depends on a capacity below
// 40: otherwise the idle subscriber would not be dropped in time.
TEST(StreamableHttpExtensionClient, ASubscriberThatDoesNotReadIsDroppedOnceItsBufferIsFull) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/call") co_return false;
    co_await answer_with_notes(ex, seen, 10);
    co_return true;
  });
  struct Counts {
    int reader = 0;
    int idle = 0;
    bool idle_ended = false;
  };
  auto counts = zelvo_testing::run_async([](std::string uri) -> awaitable<Counts> {
    auto client = co_await connect(uri, std::make_shared<FakeSignIn>());
    auto idle = co_await client->subscribe();
    auto reader = co_await client->subscribe();
    Counts out;
    // Four calls of ten notifications each; the reader takes each batch before the next call.
    for (int call = 0; call < 4; ++call) {
      auto result = co_await echo(*client, "x");
      EXPECT_TRUE(result);
      // Emptying the channel after each call leaves at most ten notifications waiting, so the
      // reader does not fall behind as the idle one does.
      for (int i = 0; i < 10; ++i) {
        auto note = co_await receive_within(reader);
        if (note) ++out.reader;
      }
    }
    for (;;) {
      // A shorter limit than usual, because this loop is meant to run until nothing more comes,
      // and what the idle subscriber can still get is already in its buffer.
      auto note = co_await receive_within(idle, 1s);
      if (!note) break;
      ++out.idle;
    }
    // Dropped for good: nothing more arrives, and its channel has ended.
    auto more = co_await echo(*client, "y");
    EXPECT_TRUE(more);
    for (int i = 0; i < 10; ++i) {
      auto note = co_await receive_within(reader);
      if (note) ++out.reader;
    }
    // The reader has received the ten notifications of the last call by now, so a subscription
    // that was still alive would have something to give.
    out.idle_ended = !idle.try_receive().has_value();
    co_return out;
  }(server.url()));
  EXPECT_EQ(counts.reader, 50);
  EXPECT_EQ(counts.idle, static_cast<int>(kHttpSubscriptionCapacity));
  EXPECT_TRUE(counts.idle_ended);
}

// A 404 says that the session is gone, which is handled apart from refusals: the client
// initializes again and repeats the request without a sign-in. Call "one" goes to s-1 and then to
// s-2, and call "two" starts in s-2 directly, which gives s-1, s-2, s-2.
TEST(StreamableHttpExtensionClient, AnExpiredSessionIsRenewedAndTheRequestSentOnceMore) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    // Only the first session counts as expired; requests in s-2 get the standard answer.
    if (seen.rpc_method != "tools/call" || seen.session != "s-1") co_return false;
    co_await zelvo_testing::respond_status(ex, 404);
    co_return true;
  });
  auto result = zelvo_testing::run_async([](std::string uri) -> awaitable<std::pair<CallResult, CallResult>> {
    auto client = co_await connect(uri, std::make_shared<FakeSignIn>());
    auto first = co_await echo(*client, "one");
    auto second = co_await echo(*client, "two");
    co_return std::pair{std::move(first), std::move(second)};
  }(server.url()));
  EXPECT_EQ(text_of(result.first), "Echo: one");
  EXPECT_EQ(text_of(result.second), "Echo: two");
  EXPECT_EQ(server.count("initialize"), 2);
  EXPECT_THAT(server.sessions_of("tools/call"), ElementsAre("s-1", "s-2", "s-2"));
}

TEST(StreamableHttpExtensionClient, AFailedSessionRenewalIsReportedWithItsCause) {
  auto initializes = std::make_shared<std::atomic<int>>(0);
  McpHttpServer server([initializes](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    // The counter rises only for initialize, because the second condition is not evaluated for
    // other methods. The first connection passes, and the renewal gets 503.
    if (seen.rpc_method == "initialize" && ++*initializes > 1) {
      co_await zelvo_testing::respond_status(ex, 503);
      co_return true;
    }
    if (seen.rpc_method != "tools/call") co_return false;
    // Reports the session as gone, which makes the client try the renewal that fails above.
    co_await zelvo_testing::respond_status(ex, 404);
    co_return true;
  });
  auto result = zelvo_testing::run_async([](std::string uri) -> awaitable<CallResult> {
    auto client = co_await connect(uri, std::make_shared<FakeSignIn>());
    auto answer = co_await echo(*client, "one");
    co_return answer;
  }(server.url()));
  ASSERT_FALSE(result);
  // The message names the failed step first and carries the status of the new initialize as its
  // cause, not the 404 that set it off.
  EXPECT_THAT(result.error().display(), StartsWith("Transport send error: Session re-initialization failed: "));
  EXPECT_THAT(result.error().display(), HasSubstr("HTTP 503"));
  // Without a new session the request is not sent again.
  EXPECT_EQ(server.count("tools/call"), 1);
}

TEST(StreamableHttpExtensionClient, ListToolsPassesTheCursorAndTurnContextIsNone) {
  McpHttpServer server([](Exchange& ex, const McpHttpSeen& seen) -> awaitable<bool> {
    if (seen.rpc_method != "tools/list") co_return false;
    // A request for the first page may come without params, and an empty object then stands in, so
    // that the lookup of the cursor finds its default.
    const auto& params = seen.body.contains("params") ? seen.body["params"] : nlohmann::json::object();
    // Only the cursor "page-2" selects the second page. Tool "a" comes with "page-2" as the next
    // cursor, tool "b" with none, which ends the listing.
    const bool second = params.value("cursor", "") == "page-2";
    nlohmann::json tool = {{"name", second ? "b" : "a"}, {"inputSchema", {{"type", "object"}}}};
    nlohmann::json result = {{"tools", nlohmann::json::array({tool})}};
    if (!second) result["nextCursor"] = "page-2";
    auto answer = zelvo_testing::rpc_result(seen.id(), std::move(result));
    co_await zelvo_testing::respond_json(ex, answer);
    co_return true;
  });
  struct Pages {
    std::string first_tool, first_next, second_tool;
    // These two start with the opposite of what is expected, so that the checks cannot pass on a
    // field that was never filled in.
    bool second_has_next = true;
    std::optional<std::string> turn_context = "unset";
  };
  auto pages = zelvo_testing::run_async([](std::string uri) -> awaitable<Pages> {
    auto client = co_await connect(uri, std::make_shared<FakeSignIn>());
    Pages out;
    auto first = co_await client->list_tools("session-1", std::nullopt, zelvo_common::CancellationToken());
    auto second = co_await client->list_tools("session-1", std::string("page-2"), zelvo_common::CancellationToken());
    // A failed or empty page leaves the starting values in place, and the comparisons after the
    // run report it.
    if (first && !first->tools.empty()) {
      out.first_tool = first->tools[0].name;
      out.first_next = first->next_cursor.value_or("");
    }
    if (second && !second->tools.empty()) {
      out.second_tool = second->tools[0].name;
      out.second_has_next = second->next_cursor.has_value();
    }
    std::vector<zelvo_provider_types::mcp::Tool> other_tools;
    // The starting value "unset" has to be replaced by nothing at all, as this client has no turn
    // context to add.
    out.turn_context = co_await client->turn_context("session-1", std::move(other_tools));
    co_return out;
  }(server.url()));
  EXPECT_EQ(pages.first_tool, "a");
  EXPECT_EQ(pages.first_next, "page-2");
  EXPECT_EQ(pages.second_tool, "b");
  EXPECT_FALSE(pages.second_has_next);
  EXPECT_EQ(pages.turn_context, std::nullopt);
  EXPECT_EQ(server.count("tools/list"), 2);
}

}  // namespace
