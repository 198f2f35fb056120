/*
 * Runs a real McpClient against a scripted fake server on one executor, from the handshake through
 * lists, plain requests and tool calls to the multi-round exchange. A test scripts the server's
 * answers first, then awaits client calls, then reads back the requests and notifications the
 * server recorded; what travels on its own, such as a cancellation notice, is waited for with
 * `eventually`. The protocol version the fake speaks decides which path a request takes, so many
 * tests pin it. The first session a client serves binds it, and the registry of active tool calls
 * in its state should be empty again after a call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/expected_matchers.hpp"
#include "testing/mcp/fake_elicitation_port.hpp"
#include "testing/mcp/fake_mcp_server.hpp"
#include "testing/run_io.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo-mcp/mcp_client.hpp"

namespace {

using namespace zelvo_mcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using boost::asio::awaitable;
using zelvo_common::CancellationToken;
using zelvo_jsonrpc::ErrorObject;
using zelvo_jsonrpc::Request;
using zelvo_testing::eventually;
using zelvo_testing::FakeElicitationPort;
using zelvo_testing::FakeMcpServer;
using zelvo_testing::FakeReply;
using zelvo_testing::HasValue;
using zelvo_testing::run_io;
using Executor = boost::asio::any_io_executor;
using zelvo_provider_types::ElicitationAction;

Json parse(std::string_view text) { return Json::parse(text); }

// The default of five seconds is a bound for calls expected to succeed. Tests of a time-out pass
// 100 or 200 ms, and the text of the error follows from that value: 100 ms is reported as PT0.1S,
// an ISO 8601 duration.
McpClientOptions options(std::chrono::nanoseconds timeout = 5s) {
  McpClientOptions o;
  o.client_identity.default_name = "zelvo";
  o.working_dir = "/work/repo";
  o.timeout = timeout;
  return o;
}

struct Connected {
  std::shared_ptr<FakeMcpServer> server;
  std::shared_ptr<McpClient> client;
};

// A client connected to a fresh fake server; `client` is null (and the test failed) when the
// handshake failed. The shorter forms are plain functions, so that no default argument is built
// inside an awaited expression.
awaitable<Connected> connect_to(Executor ex, FakeMcpServer::Script script, McpClientOptions o) {
  auto [server, transport] = FakeMcpServer::start(ex, std::move(script));
  auto client = co_await McpClient::connect(std::move(transport), std::move(o));
  // Checks inside these coroutines use EXPECT_ with an `if` and not ASSERT_: a failed ASSERT_
  // leaves by a plain `return`, which a coroutine may not contain. The null client below is how
  // the caller learns that it must stop.
  EXPECT_THAT(client, HasValue());
  Connected out{server, client ? *client : nullptr};
  co_return out;
}

awaitable<Connected> connect_to(Executor ex, FakeMcpServer::Script script) {
  return connect_to(std::move(ex), std::move(script), options());
}
awaitable<Connected> connect_to(Executor ex) { return connect_to(std::move(ex), FakeMcpServer::Script(), options()); }

using ServerPtr = std::shared_ptr<FakeMcpServer>;
using ClientPtr = std::shared_ptr<McpClient>;

// Runs `body` with a client connected to a fresh fake server; fails the test when the handshake
// fails.
void with_client(FakeMcpServer::Script script, McpClientOptions o,
                 std::function<awaitable<void>(Executor, ServerPtr, ClientPtr)> body) {
  // The closure borrows script, o and body from this frame, so the coroutine has to finish before
  // with_client returns. `both` stays alive next to the copies given to body, hence a body that
  // resets its own client pointer does not release the client.
  run_io([&](Executor ex) -> awaitable<void> {
    auto both = co_await connect_to(ex, script, o);
    if (!both.client) co_return;
    co_await body(ex, both.server, both.client);
  });
}

// The versions are those the fake accepts in the handshake. A fake limited to 2025-11-25 puts the
// client on the older request path, where resource reads and prompts carry `_meta` and a time-out
// is announced to the server.
FakeMcpServer::Script speaking(std::vector<std::string> versions) {
  FakeMcpServer::Script script;
  script.versions = std::move(versions);
  return script;
}
FakeMcpServer::Script speaking_only(std::string version) { return speaking(std::vector<std::string>{version}); }

const Json kTextResult = parse(R"({"content":[{"type":"text","text":"done"}]})");

// The working directory is the same as in options(). Without a tool_call the context names no
// request id, so the `_meta` that is sent has no entry for it.
ToolCallContext call_context(std::string session, std::optional<std::string> tool_call = std::nullopt) {
  ToolCallContext context;
  context.session_id = std::move(session);
  context.working_dir = std::filesystem::path("/work/repo");
  context.tool_call_request_id = std::move(tool_call);
  return context;
}

// Puts an error into the text too, so a comparison with the expected JSON fails with a readable
// reason instead of an access to a missing value.
std::string dump_of(const zelvo_jsonrpc::Answer& answer) {
  return answer ? answer->dump() : "error: " + answer.error().display();
}

// --- handshake ----------------------------------------------------------------------------------

TEST(McpClientConnect, NegotiatesTheNewestVersionBothSidesSpeak) {
  struct Case {
    std::vector<std::string> server_versions;
    std::optional<std::string> pinned;
    std::string asked;
    std::string negotiated;
  };
  // Left to itself the client asks for 2026-07-28. Row two: the server speaks just 2025-11-25, and
  // the client accepts that lower answer. Row three: a pin asks for the older version although
  // both could speak the newer. Row four: a pin may name a version later than the client's own
  // default.
  const std::vector<Case> cases = {
      {{"2026-07-28", "2025-11-25"}, std::nullopt, "2026-07-28", "2026-07-28"},
      {{"2025-11-25"}, std::nullopt, "2026-07-28", "2025-11-25"},
      {{"2026-07-28", "2025-11-25"}, "2025-11-25", "2025-11-25", "2025-11-25"},
      {{"2027-01-01", "2026-07-28"}, "2027-01-01", "2027-01-01", "2027-01-01"},
  };
  for (const auto& c : cases) {
    run_io([&](Executor ex) -> awaitable<void> {
      CancellationToken none;
      auto o = options();
      o.client_identity.protocol_version = c.pinned;
      auto server_client = co_await connect_to(ex, speaking(c.server_versions), o);
      auto& server = server_client.server;
      auto& client = server_client.client;
      if (!client) co_return;
      EXPECT_EQ(client->get_info()->protocol_version, c.negotiated);
      auto init = server->initialize_request();
      EXPECT_TRUE(init.has_value());
      if (init) {
        EXPECT_EQ((*init->params)["protocolVersion"], c.asked);
        EXPECT_EQ((*init->params)["clientInfo"]["name"], "zelvo"s);
        EXPECT_EQ((*init->params)["capabilities"].dump(), R"({"roots":{},"elicitation":{},"extensions":{}})"s);
      }
      // connect may return before the server has read this notification, so its arrival is polled
      // and not looked up once.
      auto awaited1 =
          co_await eventually([&] { return !server->notifications_of("notifications/initialized").empty(); });
      EXPECT_TRUE(awaited1);
    });
  }
}

TEST(McpClientConnect, ReportsWhyTheHandshakeFailed) {
  struct Case {
    const char* name;
    std::function<void(FakeMcpServer::Script&)> script;
    std::optional<std::string> pinned;
    McpConnectError::Kind kind;
  };
  // One change to the script per row. older_than_pinned_offer is the pair to the negotiation
  // above: 2025-11-25 is a fine answer for an unpinned client but not for one pinned to
  // 2026-07-28. unreadable_result names a good version and lacks the other members of the result,
  // such as serverInfo.
  const std::vector<Case> cases = {
      {"never_answers", [](auto& s) { s.answer_initialize = false; }, std::nullopt, McpConnectError::Kind::TimedOut},
      {"refuses",
       [](auto& s) {
         s.refuse_initialize = ErrorObject{-32602, "bad", std::nullopt};
       },
       std::nullopt, McpConnectError::Kind::Refused},
      {"unknown_version", [](auto& s) { s.answer_version = "1999-01-01"; }, std::nullopt,
       McpConnectError::Kind::UnsupportedVersion},
      {"older_than_pinned_offer", [](auto& s) { s.versions = {"2025-11-25"}; }, "2026-07-28",
       McpConnectError::Kind::UnsupportedVersion},
      {"unreadable_result", [](auto& s) { s.initialize_result = parse(R"({"protocolVersion":"2026-07-28"})"); },
       std::nullopt, McpConnectError::Kind::InvalidResponse},
  };
  for (const auto& c : cases) {
    run_io([&](Executor ex) -> awaitable<void> {
      CancellationToken none;
      FakeMcpServer::Script script;
      c.script(script);
      // never_answers ends when this time has passed, so the value is kept short; the other cases
      // fail on the answer itself.
      auto o = options(200ms);
      o.client_identity.protocol_version = c.pinned;
      // Connected by hand, since connect_to reports a failed handshake as a failed test. The
      // server pointer is kept to watch its connection close afterwards.
      auto [server, transport] = FakeMcpServer::start(ex, script);
      auto client = co_await McpClient::connect(std::move(transport), o);
      EXPECT_FALSE(client.has_value()) << c.name;
      if (!client) {
        EXPECT_EQ(client.error().kind, c.kind) << c.name << ": " << client.error().display();
      }
      // The attempt leaves nothing behind: the server sees its connection end.
      auto awaited2 = co_await eventually([&] { return server->connection().is_closed(); });
      EXPECT_TRUE(awaited2) << c.name;
    });
  }
}

TEST(McpClientConnect, AServerThatExitsBeforeAnsweringIsClosed) {
  run_io([](Executor ex) -> awaitable<void> {
    CancellationToken none;
    FakeMcpServer::Script script;
    script.answer_initialize = false;
    auto [server, transport] = FakeMcpServer::start(ex, script);
    // The server is a by-value parameter because the detached coroutine keeps its own frame: the
    // pointer stays valid however long it runs. It waits for the initialize request first, so the
    // client is already waiting for an answer when the connection closes.
    auto exit_soon = [](std::shared_ptr<FakeMcpServer> s) -> awaitable<void> {
      co_await eventually([&] { return s->initialize_request().has_value(); });
      co_await s->connection().close();
    };
    boost::asio::co_spawn(ex, exit_soon(server), boost::asio::detached);
    // Far longer than the close takes, so the result is Closed and not TimedOut.
    auto client = co_await McpClient::connect(std::move(transport), options(10s));
    EXPECT_FALSE(client.has_value());
    if (!client) {
      EXPECT_EQ(client.error().kind, McpConnectError::Kind::Closed);
    }
  });
}

TEST(McpClientConnect, InfoAndInstructionsComeFromTheServersAnswer) {
  run_io([](Executor ex) -> awaitable<void> {
    CancellationToken none;
    FakeMcpServer::Script script;
    script.instructions = "Use the tools wisely.";
    auto server_client = co_await connect_to(ex, script);
    auto& client = server_client.client;
    if (!client) co_return;
    EXPECT_EQ(client->get_info()->server_info.name, "example-server"s);
    auto awaited3 = co_await client->extra_instructions("s", std::nullopt);
    EXPECT_EQ(awaited3, std::optional<std::string>("Use the tools wisely."));
    auto awaited4 = co_await client->turn_context("s", std::vector<mcp::Tool>());
    EXPECT_EQ(awaited4, std::nullopt);

    // A second server without instructions: the client reports none and not an empty text.
    auto plain_server_plain = co_await connect_to(ex);
    auto& plain = plain_server_plain.client;
    if (plain) {
      auto none_given = co_await plain->extra_instructions("s", std::nullopt);
      EXPECT_EQ(none_given, std::nullopt);
    }
  });
}

TEST(McpClientConnect, ReleasingTheClientEndsTheConnection) {
  run_io([](Executor ex) -> awaitable<void> {
    CancellationToken none;
    // with_client would not do here: it holds its own pointer to the client, so resetting one
    // would not release it. The server pointer outlives the client to observe the close.
    auto server_client = co_await connect_to(ex);
    auto& server = server_client.server;
    auto& client = server_client.client;
    client.reset();
    auto awaited5 = co_await eventually([&] { return server->connection().is_closed(); });
    EXPECT_TRUE(awaited5);
  });
}

// --- lists and prompts --------------------------------------------------------------------------

TEST(McpClientLists, PagesFollowTheCursorAndCarryTheSession) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    // The cursor's presence picks the page. Page one names p2 as the next cursor, page two names
    // none, which ends the listing after two requests.
    server->serve("tools/list", [](Request r, FakeMcpServer&) -> awaitable<FakeReply> {
      const bool second = r.params && r.params->contains("cursor");
      if (!second) co_return parse(R"({"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"p2"})");
      co_return parse(R"({"tools":[{"name":"b","inputSchema":{"type":"object"}}]})");
    });
    auto tools = co_await list_all_tools(*client, "s1", none);
    EXPECT_THAT(tools, HasValue(::testing::SizeIs(2)));
    auto sent = server->requests_of("tools/list");
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() == 2) {
      // Compared as text, so member order counts: `_meta` comes before the cursor. The working
      // directory set in the options does not show up, since a list request is stamped with the
      // session alone.
      EXPECT_EQ(sent[0].params->dump(), R"({"_meta":{"agent-session-id":"s1"}})"s);
      EXPECT_EQ(sent[1].params->dump(), R"({"_meta":{"agent-session-id":"s1"},"cursor":"p2"})"s);
    }
  });
}

TEST(McpClientLists, ResourcesPromptsAndTheirResultsPassUnchanged) {
  with_client(
      speaking_only("2025-11-25"), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
        CancellationToken none;
        // The unknown member x-extra and the cursor must survive the round trip through the typed
        // result, in the same order, because the dumps are compared.
        const Json resources = parse(R"({"resources":[{"uri":"file:///a","name":"a"}],"nextCursor":"n","x-extra":1})");
        server->answer("resources/list", resources);
        server->answer("prompts/list", parse(R"({"prompts":[{"name":"p"}]})"));
        server->answer(
            "prompts/get",
            parse(R"({"description":"d","messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})"));
        server->answer("resources/read", parse(R"({"contents":[{"uri":"file:///a","text":"body"}]})"));

        auto listed = co_await client->list_resources("", std::string("c0"), none);
        EXPECT_THAT(listed, HasValue());
        if (listed) {
          EXPECT_EQ(zelvo_common::to_json_value(*listed).dump(), resources.dump());
        }
        auto awaited6 = co_await client->list_prompts("", std::nullopt, none);
        EXPECT_THAT(awaited6, HasValue());
        auto read = co_await client->read_resource("", "file:///a", none);
        EXPECT_THAT(read, HasValue());
        if (read) {
          EXPECT_EQ(read->contents.at(0).text, std::optional<std::string>("body"));
        }

        // Only an object is sent as arguments: null, an array and a text leave the member out,
        // which is why prompts 1 to 3 look alike. An empty object is still an object and goes out
        // as {}.
        const std::vector<Json> argument_cases = {parse(R"({"k":"v"})"), Json(), parse("[1]"), Json("text"),
                                                  Json::object()};
        for (const auto& arguments : argument_cases) {
          auto prompt = co_await client->get_prompt("", "p", arguments, none);
          EXPECT_THAT(prompt, HasValue());
        }
        // An empty session id adds no agent entry.
        EXPECT_EQ(server->requests_of("resources/list").at(0).params->dump(), R"({"_meta":{},"cursor":"c0"})"s);
        EXPECT_EQ(server->requests_of("resources/read").at(0).params->dump(), R"({"_meta":{},"uri":"file:///a"})"s);
        auto prompts = server->requests_of("prompts/get");
        EXPECT_EQ(prompts.size(), 5u);
        if (prompts.size() == 5) {
          EXPECT_EQ(prompts[0].params->dump(), R"({"_meta":{},"name":"p","arguments":{"k":"v"}})"s);
          for (int i = 1; i < 4; ++i) EXPECT_EQ(prompts[i].params->dump(), R"({"_meta":{},"name":"p"})"s) << i;
          EXPECT_EQ(prompts[4].params->dump(), R"({"_meta":{},"name":"p","arguments":{}})"s);
        }
      });
}

TEST(McpClientLists, AnswersOfAnotherKindAreUnexpected) {
  with_client(speaking_only("2025-11-25"), options(),
              [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
                CancellationToken none;
                // Each answer has the shape of something else: a prompt list for tools, and an
                // input_required result on the path that does not run such rounds. Both become an
                // error of the client, not a partly filled value.
                server->answer("tools/list", parse(R"({"prompts":[]})"));
                server->answer("tools/call", parse(R"({"resultType":"input_required","requestState":"s"})"));
                auto listed = co_await client->list_tools("s", std::nullopt, none);
                EXPECT_THAT(listed, zelvo_testing::ErrorIs("Unexpected response type"));
                auto called = co_await client->call_tool(call_context("s"), "t", std::nullopt, none);
                EXPECT_THAT(called, zelvo_testing::ErrorIs("Unexpected response type"));
              });
}

// --- the common request path --------------------------------------------------------------------

TEST(McpClientRequests, ServerErrorsPassThrough) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    // The display text joins code, message and data: -32000, boom and {"why":1} give the line
    // expected below.
    server->answer_in_turn("tools/list", {std::unexpected(ErrorObject{-32000, "boom", parse(R"({"why":1})")})});
    auto listed = co_await client->list_tools("s", std::nullopt, none);
    EXPECT_THAT(listed, zelvo_testing::ErrorIs(R"(Mcp error: -32000: boom({"why":1}))"));
    // The client stays usable.
    server->answer("tools/list", parse(R"({"tools":[]})"));
    auto awaited7 = co_await client->list_tools("s", std::nullopt, none);
    EXPECT_THAT(awaited7, HasValue());
  });
}

TEST(McpClientRequests, ATimeOutTellsTheServerAndFails) {
  with_client(speaking_only("2025-11-25"), options(100ms),
              [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
                CancellationToken none;
                server->never_answer("tools/list");
                auto listed = co_await client->list_tools("s", std::nullopt, none);
                EXPECT_THAT(listed, zelvo_testing::ErrorIs("request timeout after PT0.1S"));
                auto awaited8 =
                    co_await eventually([&] { return !server->notifications_of("notifications/cancelled").empty(); });
                EXPECT_TRUE(awaited8);
                auto notices = server->notifications_of("notifications/cancelled");
                // The notice has to name the id the request went out with, taken here from what
                // the server recorded; with another id the server could not tell which request to
                // give up.
                const auto id = server->requests_of("tools/list").at(0).id.integer();
                if (!notices.empty()) {
                  EXPECT_EQ(notices[0].params->dump(), Json({{"requestId", id}, {"reason", "timed out"}}).dump());
                }
              });
}

TEST(McpClientRequests, ACancelledTokenTellsTheServerAndFails) {
  with_client(
      speaking_only("2025-11-25"), options(), [](Executor ex, ServerPtr server, ClientPtr client) -> awaitable<void> {
        CancellationToken none;
        server->never_answer("tools/call");
        CancellationToken cancel;
        // Cancels once the server has the request, so there is something for the notice to refer
        // to. The token is passed by copy, and the test relies on the copies sharing one state:
        // cancelling this one must stop the call that holds `cancel`.
        auto cancel_when_sent = [](std::shared_ptr<FakeMcpServer> s, CancellationToken token) -> awaitable<void> {
          co_await eventually([&] { return !s->requests_of("tools/call").empty(); });
          token.cancel();
        };
        boost::asio::co_spawn(ex, cancel_when_sent(server, cancel), boost::asio::detached);
        auto called = co_await client->call_tool(call_context("s", "call-1"), "slow", std::nullopt, cancel);
        // The caller's error and the notice to the server word the cancellation differently; a
        // change to one text does not carry over to the other.
        EXPECT_THAT(called, zelvo_testing::ErrorIs("task cancelled for reason <unknown>"));
        auto awaited9 =
            co_await eventually([&] { return !server->notifications_of("notifications/cancelled").empty(); });
        EXPECT_TRUE(awaited9);
        auto notices = server->notifications_of("notifications/cancelled");
        if (!notices.empty()) {
          EXPECT_EQ((*notices[0].params)["reason"], "operation cancelled"s);
        }
        // The call's registration went with it.
        EXPECT_TRUE(client->state().active_tool_calls->of_session("s").empty());
      });
}

TEST(McpClientRequests, AConnectionThatEndsMidCallIsClosed) {
  with_client(speaking_only("2025-11-25"), options(),
              [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
                CancellationToken none;
                // The handler closes the connection before it returns, so its empty object is not
                // what the call receives. The second request shows that the closed state lasts:
                // later calls fail the same way, without a reconnect.
                server->serve("tools/call", [](Request, FakeMcpServer& s) -> awaitable<FakeReply> {
                  co_await s.connection().close();
                  co_return Json::object();
                });
                auto called = co_await client->call_tool(call_context("s"), "t", std::nullopt, none);
                EXPECT_THAT(called, zelvo_testing::ErrorIs("Transport closed"));
                auto again = co_await client->list_tools("s", std::nullopt, none);
                EXPECT_THAT(again, zelvo_testing::ErrorIs("Transport closed"));
              });
}

TEST(McpClientRequests, OneClientServesOneSession) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    server->answer("tools/list", parse(R"({"tools":[]})"));
    auto awaited10 = co_await client->list_tools("s1", std::nullopt, none);
    EXPECT_THAT(awaited10, HasValue());
    auto awaited11 = co_await client->list_tools("s1", std::nullopt, none);
    EXPECT_THAT(awaited11, HasValue());
    // A mismatch is thrown and not returned in the result, unlike the failures of the server or
    // the transport. The flag proves that the throw happened, since an EXPECT in the catch block
    // would be skipped without one. The two requests counted after it are those of s1.
    bool refused = false;
    try {
      co_await client->list_tools("s2", std::nullopt, none);
    } catch (const SessionMismatch& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "McpClient received requests from different sessions");
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(server->requests_of("tools/list").size(), 2u);
    auto awaited12 = co_await client->state().bound_session_id->current();
    EXPECT_EQ(awaited12, std::optional<std::string>("s1"));
  });
}

// Answers that match no request are dropped, and the real answer still arrives.
TEST(McpClientRequests, AnswersToUnknownIdsAreIgnored) {
  run_io([](Executor ex) -> awaitable<void> {
    CancellationToken none;
    // Uses a bare transport pair, because the test writes raw frames itself, among them answers
    // with ids that no request had.
    auto [client_end, server_end] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    std::shared_ptr<zelvo_jsonrpc::Transport> server(std::move(server_end));
    auto script = [](std::shared_ptr<zelvo_jsonrpc::Transport> t) -> awaitable<void> {
      // Takes the id from the request's own text, so the answer matches whatever number the client
      // chose.
      auto answer = [](const std::optional<std::string>& request, Json result) {
        Json out = Json::object();
        out["jsonrpc"] = "2.0";
        out["id"] = Json::parse(*request)["id"];
        out["result"] = std::move(result);
        return out.dump();
      };
      auto init = co_await t->receive();
      std::string init_answer = answer(*init, parse(R"({"protocolVersion":"2025-11-25","capabilities":{},
          "serverInfo":{"name":"raw","version":"1"}})"));
      co_await t->send(std::move(init_answer));
      // This read must come first: without it the next receive would yield the notification, which
      // has no id, and the real answer would match nothing.
      co_await t->receive();  // notifications/initialized
      auto list = co_await t->receive();
      std::string stray = R"({"jsonrpc":"2.0","id":999,"result":{"tools":[{"name":"stray","inputSchema":{}}]}})";
      co_await t->send(std::move(stray));
      // The id is the text "0" and not a number. It must not be taken for a numeric id, so even
      // this well-formed result is dropped.
      std::string text_id = R"({"jsonrpc":"2.0","id":"0","result":{"tools":[]}})";
      co_await t->send(std::move(text_id));
      std::string real = answer(*list, parse(R"({"tools":[{"name":"real","inputSchema":{"type":"object"}}]})"));
      co_await t->send(std::move(real));
      co_await t->receive();  // the end
    };
    // Spawned before connect is awaited, since the handshake cannot finish until the script
    // answers it.
    boost::asio::co_spawn(ex, script(server), boost::asio::detached);
    auto client = co_await McpClient::connect(std::move(client_end), options());
    EXPECT_THAT(client, HasValue());
    if (!client) co_return;
    auto listed = co_await (*client)->list_tools("s", std::nullopt, none);
    EXPECT_THAT(listed, HasValue());
    if (listed) {
      EXPECT_EQ(listed->tools.size(), 1u);
      EXPECT_EQ(listed->tools.at(0).name, "real"s);
    }
  });
}

// --- tool calls ---------------------------------------------------------------------------------

TEST(McpClientToolCalls, CommonPathStampsTheCallAndRegistersItWhileItRuns) {
  with_client(
      speaking_only("2025-11-25"), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
        CancellationToken none;
        auto seen_active = std::make_shared<std::vector<std::string>>();
        // A weak pointer, so the handler kept by the server does not keep the client alive.
        // Looking at the registry from inside the handler is what shows the call registered while
        // it runs.
        auto weak = std::weak_ptr<McpClient>(client);
        server->serve("tools/call", [seen_active, weak](Request, FakeMcpServer&) -> awaitable<FakeReply> {
          if (auto c = weak.lock()) *seen_active = c->state().active_tool_calls->of_session("s");
          co_return parse(R"({"content":[],"isError":true,"x-extra":"kept"})");
        });
        auto called = co_await client->call_tool(call_context("s", "call-7"), "t", parse(R"({"a":1})"), none);
        EXPECT_THAT(called, HasValue());
        if (called) {
          // A tool that reports isError is still a successful request: the flag and unknown
          // members arrive in the value, not as an error.
          EXPECT_EQ(called->is_error, true);
          EXPECT_EQ(zelvo_common::to_json_value(*called).dump(), R"({"content":[],"isError":true,"x-extra":"kept"})"s);
        }
        EXPECT_EQ(*seen_active, std::vector<std::string>{"call-7"});
        EXPECT_TRUE(client->state().active_tool_calls->of_session("s").empty());
        auto sent = server->requests_of("tools/call").at(0);
        // Parsing and dumping the expected text drops its line break and keeps the member order,
        // so the order of the three entries is checked as well: session, working directory, tool
        // call.
        EXPECT_EQ(sent.params->dump(), parse(R"({"_meta":{"agent-session-id":"s","agent-working-dir":"/work/repo",
        "agent-tool-call-request-id":"call-7"},"name":"t","arguments":{"a":1}})")
                                           .dump());

        // No arguments: no member; an empty object: an empty object.
        server->answer("tools/call", kTextResult);
        co_await client->call_tool(call_context("s"), "t", std::nullopt, none);
        co_await client->call_tool(call_context("s"), "t", Json::object(), none);
        auto calls = server->requests_of("tools/call");
        EXPECT_FALSE(calls.at(1).params->contains("arguments"));
        EXPECT_EQ((*calls.at(2).params)["arguments"], Json::object());
      });
}

// A working directory that is not UTF-8 text is left out of the meta on both paths.
TEST(McpClientToolCalls, AWorkingDirectoryThatIsNotTextIsNotSent) {
  for (const char* version : {"2025-11-25", "2026-07-28"}) {
    with_client(speaking_only(version), options(),
                [&](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
                  CancellationToken none;
                  server->answer("tools/call", kTextResult);
                  auto context = call_context("s", "c1");
                  // The bytes 0xff and 0xfe occur in no UTF-8 text, and nlohmann's dump throws on
                  // such a string by default, so sending the entry would break the whole request.
                  // The other two entries must still go out.
                  context.working_dir = std::filesystem::path("/work/\xff\xfe");
                  auto called = co_await client->call_tool(context, "t", std::nullopt, none);
                  EXPECT_THAT(called, HasValue());
                  auto sent = server->requests_of("tools/call");
                  if (!sent.empty()) {
                    EXPECT_EQ((*sent[0].params)["_meta"].dump(),
                              R"({"agent-session-id":"s","agent-tool-call-request-id":"c1"})"s)
                        << version;
                  }
                });
  }
}

// The counter given at connect is the one a tool-list change raises.
TEST(McpClientToolCalls, ToolListChangesRaiseTheSharedCounter) {
  // Starts at 5 so that a client counting from its own zero would be noticed: two changes must
  // give 7, in this very object.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  auto o = options();
  o.tool_list_version = counter;
  with_client(FakeMcpServer::Script(), o, [&](Executor, ServerPtr server, ClientPtr) -> awaitable<void> {
    CancellationToken none;
    co_await server->notify_client("notifications/tools/list_changed", std::nullopt);
    co_await server->notify_client("notifications/tools/list_changed", std::nullopt);
    auto raised = co_await eventually([&] { return counter->load() == 7; });
    EXPECT_TRUE(raised) << counter->load();
  });
}

TEST(McpClientToolCalls, ProgressDuringACallReachesTheCallsNotifierAndSubscribers) {
  with_client(speaking_only("2025-11-25"), options(),
              [](Executor ex, ServerPtr server, ClientPtr client) -> awaitable<void> {
                CancellationToken none;
                // Both subscribe before the call, so they are listed when the notices arrive
                // during it.
                auto first = co_await client->subscribe();
                auto second = co_await client->subscribe();
                server->serve("tools/call", [](Request, FakeMcpServer& s) -> awaitable<FakeReply> {
                  co_await s.notify_client("notifications/progress", parse(R"({"progressToken":1,"progress":0.5})"));
                  co_await s.notify_client("notifications/message", parse(R"({"level":"info","data":"working"})"));
                  co_return kTextResult;
                });
                // Nobody reads until the call has returned, so the channel must hold both notices;
                // 16 slots are plenty.
                auto [tx, rx] = zelvo_common::make_bounded_channel<ServerNotification>(ex, 16);
                auto context = call_context("s", "c1");
                context.notifier = std::move(tx);
                auto called = co_await client->call_tool(context, "t", std::nullopt, none);
                // The context still holds a sender. As long as one exists the loop below waits for
                // more items, so it has to go before the reading starts.
                context.notifier.reset();
                EXPECT_THAT(called, HasValue());
                std::vector<std::string> methods;
                while (auto n = co_await rx.receive()) methods.push_back(n->method);
                // The call's channel ends with the call.
                EXPECT_EQ(methods, (std::vector<std::string>{"notifications/progress", "notifications/message"}));
                // Each subscriber gets its own copy of both notices, in the order sent, besides
                // what the call's notifier received.
                for (auto* receiver : {&first, &second}) {
                  auto p = co_await receiver->receive();
                  EXPECT_EQ(p->method, "notifications/progress"s);
                  EXPECT_EQ((*p->params)["progress"], 0.5);
                  auto m = co_await receiver->receive();
                  EXPECT_EQ(m->method, "notifications/message"s);
                }
              });
}

TEST(McpClientToolCalls, ServerRequestsDuringACallAreAnswered) {
  auto port = std::make_shared<FakeElicitationPort>();
  // Used up in this order by the three elicitations the server sends.
  port->outcomes.push_back(ElicitationAnswer{ElicitationAction::Accept, parse(R"({"name":"Ada"})")});
  port->outcomes.push_back(ElicitationAnswer{ElicitationAction::Decline, std::nullopt});
  port->outcomes.push_back(std::unexpected(std::string("Timeout waiting for user response")));
  auto o = options();
  o.action_required = port;
  with_client(speaking_only("2025-11-25"), o, [&](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    auto answers = std::make_shared<std::vector<zelvo_jsonrpc::Answer>>();
    // The server asks while its own tools/call is still open, so the client has to answer incoming
    // requests as it waits; otherwise each side would wait for the other until the time-out.
    server->serve("tools/call", [answers](Request r, FakeMcpServer& s) -> awaitable<FakeReply> {
      answers->push_back(co_await s.ask_client("ping", std::nullopt));
      answers->push_back(co_await s.ask_client("roots/list", std::nullopt));
      answers->push_back(co_await s.ask_client("sampling/createMessage", parse(R"({"messages":[],"maxTokens":1})")));
      Json ask = parse(R"({"message":"Name?","requestedSchema":{"type":"object","properties":{}}})");
      ask["_meta"] = (*r.params)["_meta"];  // echoes the agent's entries
      for (int i = 0; i < 3; ++i) answers->push_back(co_await s.ask_client("elicitation/create", ask));
      co_return kTextResult;
    });
    auto called = co_await client->call_tool(call_context("s", "call-1"), "t", std::nullopt, none);
    EXPECT_THAT(called, HasValue());
    EXPECT_EQ(answers->size(), 6u);
    // The checks below index up to 5, and at() would throw on a shorter list.
    if (answers->size() != 6) co_return;
    EXPECT_TRUE(answers->at(0).has_value() && *answers->at(0) == Json::object());
    EXPECT_EQ(dump_of(answers->at(1)), R"({"roots":[{"uri":"file:///work/repo","name":"working_directory"}]})"s);
    EXPECT_FALSE(answers->at(2).has_value());
    if (!answers->at(2)) {
      EXPECT_EQ(answers->at(2).error().peer, (ErrorObject{-32601, "sampling/createMessage", std::nullopt}));
    }
    EXPECT_EQ(dump_of(answers->at(3)), R"({"action":"accept","content":{"name":"Ada"}})"s);
    EXPECT_EQ(dump_of(answers->at(4)), R"({"action":"decline"})"s);
    EXPECT_FALSE(answers->at(5).has_value());
    if (!answers->at(5)) {
      EXPECT_EQ(answers->at(5).error().peer,
                (ErrorObject{-32603, "Elicitation request timed out or failed: Timeout waiting for user response",
                             std::nullopt}));
    }
    // Ping, roots and sampling are settled without the user, so three of the six requests reach
    // the port.
    EXPECT_EQ(port->questions.size(), 3u);
    if (!port->questions.empty()) {
      EXPECT_EQ(port->questions[0].session_id, "s"s);
      EXPECT_EQ(port->questions[0].tool_call_request_id, "call-1"s);
    }
  });
}

// --- the multi-round revision -------------------------------------------------------------------

TEST(McpClientMultiRound, InputRequestsAreAnsweredAndTheCallSentAgain) {
  auto port = std::make_shared<FakeElicitationPort>();
  port->outcomes.push_back(ElicitationAnswer{ElicitationAction::Accept, parse(R"({"ok":true})")});
  auto o = options();
  o.action_required = port;
  with_client(FakeMcpServer::Script(), o, [&](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    server->serve("tools/call", [](Request r, FakeMcpServer&) -> awaitable<FakeReply> {
      // A request without inputResponses is the first round. The server then wants two things at
      // once, under names it chose, and the client must return each answer under the same name.
      if (!r.params->contains("inputResponses")) {
        co_return parse(R"({"resultType":"input_required","requestState":"st-1","inputRequests":{
            "confirm":{"method":"elicitation/create","params":{"message":"Sure?","requestedSchema":{"type":"object","properties":{}}}},
            "where":{"method":"roots/list"}}})");
      }
      co_return kTextResult;
    });
    auto called = co_await client->call_tool(call_context("s", "call-1"), "t", parse(R"({"a":1})"), none);
    EXPECT_THAT(called, HasValue());
    auto calls = server->requests_of("tools/call");
    EXPECT_EQ(calls.size(), 2u);
    if (calls.size() != 2) co_return;
    // The first request is stamped and ordered as on the common path; the repeat adds the state
    // and the responses.
    EXPECT_EQ(calls[0].params->dump(), parse(R"({"_meta":{"agent-session-id":"s","agent-working-dir":"/work/repo",
        "agent-tool-call-request-id":"call-1"},"name":"t","arguments":{"a":1}})")
                                           .dump());
    EXPECT_EQ((*calls[1].params)["requestState"], "st-1"s);
    EXPECT_EQ((*calls[1].params)["inputResponses"].dump(),
              parse(R"({"confirm":{"action":"accept","content":{"ok":true}},
                  "where":{"roots":[{"uri":"file:///work/repo","name":"working_directory"}]}})")
                  .dump());
    // roots/list is answered by the client itself, so a single question reaches the port, with the
    // id of the call that runs across both rounds.
    EXPECT_EQ(port->questions.size(), 1u);
    if (!port->questions.empty()) {
      EXPECT_EQ(port->questions[0].tool_call_request_id, "call-1"s);
    }
    EXPECT_TRUE(client->state().active_tool_calls->of_session("s").empty());
  });
}

TEST(McpClientMultiRound, TenInputRequiredAnswersExhaustTheRounds) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    // Each answer asks for a ping, which the client can serve, so the exchange goes on until the
    // limit. The limit counts requests, the first included: ten go out, and the tenth
    // input_required answer ends the call.
    const Json again = parse(R"({"resultType":"input_required","inputRequests":{"p":{"method":"ping"}}})");
    server->answer("tools/call", again);
    server->answer("prompts/get", again);
    auto called = co_await client->call_tool(call_context("s"), "t", std::nullopt, none);
    EXPECT_THAT(called, zelvo_testing::ErrorIs("input_required did not complete within 10 MRTR rounds"));
    EXPECT_EQ(server->requests_of("tools/call").size(), 10u);
    auto prompt = co_await client->get_prompt("s", "p", Json::object(), none);
    EXPECT_THAT(prompt, zelvo_testing::ErrorIs("input_required did not complete within 10 MRTR rounds"));
    // Prompts on this revision carry no agent entries.
    EXPECT_FALSE(server->requests_of("prompts/get").at(0).params->contains("_meta"));
  });
}

TEST(McpClientMultiRound, TimeOutAndCancellationSendNoNotice) {
  // On this path a call that is given up is not announced, in contrast to the 2025-11-25 tests
  // above.
  with_client(FakeMcpServer::Script(), options(100ms),
              [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
                CancellationToken none;
                server->never_answer("tools/call");
                server->never_answer("resources/read");
                auto called = co_await client->call_tool(call_context("s", "c1"), "t", std::nullopt, none);
                EXPECT_THAT(called, zelvo_testing::ErrorIs("request timeout after PT0.1S"));
                EXPECT_TRUE(client->state().active_tool_calls->of_session("s").empty());
                CancellationToken cancel;
                // Cancelled before the request is made, so the read has to notice a token that is
                // already set, not just a change while it waits.
                cancel.cancel();
                auto read = co_await client->read_resource("s", "ui://page", cancel);
                EXPECT_THAT(read, zelvo_testing::ErrorIs("task cancelled for reason <unknown>"));
                // Give a stray notice time to arrive before looking.
                server->answer("tools/list", parse(R"({"tools":[]})"));
                // This round trip uses the same connection, so a notice sent earlier would have
                // been recorded by the time it ends.
                co_await client->list_tools("s", std::nullopt, none);
                EXPECT_TRUE(server->notifications_of("notifications/cancelled").empty());
              });
}

// An input-required answer that asks for nothing is sent again (after a short pause) with the
// server's state only.
TEST(McpClientMultiRound, AnAnswerWithOnlyAStateIsSentAgainWithThatState) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    // The state sent back is that of the latest answer: nothing the first time, then a, then b.
    // There were no input requests, so inputResponses stays out of the repeats as well and is not
    // sent empty.
    server->answer_in_turn("tools/call", {parse(R"({"resultType":"input_required","requestState":"a"})"),
                                          parse(R"({"resultType":"input_required","requestState":"b"})"), kTextResult});
    auto called = co_await client->call_tool(call_context("s"), "t", std::nullopt, none);
    EXPECT_THAT(called, HasValue());
    auto calls = server->requests_of("tools/call");
    EXPECT_EQ(calls.size(), 3u);
    if (calls.size() != 3) co_return;
    EXPECT_FALSE(calls[0].params->contains("requestState"));
    EXPECT_EQ((*calls[1].params)["requestState"], "a"s);
    EXPECT_EQ((*calls[2].params)["requestState"], "b"s);
    for (const auto& c : calls) EXPECT_FALSE(c.params->contains("inputResponses")) << c.params->dump();
  });
}

// A client bound to one session refuses another before it registers or sends anything.
TEST(McpClientMultiRound, ACallForAnotherSessionIsRefusedBeforeItIsRegistered) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    server->answer("tools/call", kTextResult);
    // Binds the client to s1; the refusal below depends on it.
    auto first = co_await client->call_tool(call_context("s1", "c1"), "t", std::nullopt, none);
    EXPECT_THAT(first, HasValue());
    bool refused = false;
    try {
      co_await client->call_tool(call_context("s2", "c2"), "t", std::nullopt, none);
    } catch (const SessionMismatch&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // The refused call leaves no trace: nothing registered for s2 and still the one request from
    // s1. A registration left behind could tie a later question to a call that never ran.
    EXPECT_TRUE(client->state().active_tool_calls->of_session("s2").empty());
    EXPECT_EQ(server->requests_of("tools/call").size(), 1u);
  });
}

// One time-out covers the whole exchange, the user's answer included.
TEST(McpClientMultiRound, ATimeOutWhileTheUserIsAskedEndsTheCall) {
  auto port = std::make_shared<FakeElicitationPort>();  // never answers
  auto o = options(200ms);
  o.action_required = port;
  with_client(FakeMcpServer::Script(), o, [&](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    // The server answers quickly and the time goes by at the port, which has no outcome queued.
    // The 200 ms still end the call, so waiting for the user is not excluded from the limit.
    server->answer("tools/call", parse(R"({"resultType":"input_required","inputRequests":{"q":{
        "method":"elicitation/create","params":{"message":"?","requestedSchema":{"type":"object","properties":{}}}}}})"));
    auto called = co_await client->call_tool(call_context("s", "c1"), "t", std::nullopt, none);
    EXPECT_THAT(called, zelvo_testing::ErrorIs("request timeout after PT0.2S"));
    EXPECT_EQ(port->questions.size(), 1u);
    EXPECT_TRUE(server->notifications_of("notifications/cancelled").empty());
  });
}

TEST(McpClientMultiRound, ReadsCarryNoMetaAndAreCachedForTheirTtl) {
  with_client(FakeMcpServer::Script(), options(), [](Executor, ServerPtr server, ClientPtr client) -> awaitable<void> {
    CancellationToken none;
    server->serve("resources/read", [](Request r, FakeMcpServer&) -> awaitable<FakeReply> {
      const auto uri = (*r.params)["uri"].get<std::string>();
      Json result = Json::object();
      result["contents"] = Json::array({Json{{"uri", uri}, {"text", "page"}}});
      result["ttlMs"] = uri == "ui://kept" ? 60000 : 0;
      co_return result;
    });
    for (int i = 0; i < 2; ++i) {
      auto awaited13 = co_await client->read_resource("s", "ui://kept", none);
      EXPECT_THAT(awaited13, HasValue());
      auto awaited14 = co_await client->read_resource("s", "ui://fresh", none);
      EXPECT_THAT(awaited14, HasValue());
    }
    auto reads = server->requests_of("resources/read");
    EXPECT_EQ(reads.size(), 3u);
    for (const auto& r : reads) EXPECT_FALSE(r.params->contains("_meta")) << r.params->dump();
  });
}

}  // namespace
