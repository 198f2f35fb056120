/*
 * Drives McpClientHandler directly, with no connection in between: a test hands it a request or a
 * notification and checks the reply, the questions that reached the fake elicitation port and the
 * shared client state. An elicitation first needs a session, from the request's `_meta` or the
 * bound session, then a running tool call registered for that session, and then the port's answer;
 * the tests break off this path at each step. A configured responder replaces the whole path.
 * Notifications are checked through channels added to the state's subscriber list and through the
 * tool-list counter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/mcp/fake_elicitation_port.hpp"
#include "zelvo-mcp/mcp_client_handler.hpp"

namespace {

using namespace zelvo_mcp;
using boost::asio::awaitable;
using zelvo_jsonrpc::ErrorObject;
using zelvo_testing::FakeElicitationPort;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;
using Reply = std::expected<Json, ErrorObject>;
using zelvo_provider_types::ElicitationAction;

Json parse(std::string_view text) { return Json::parse(text); }

// Members are initialised in this order and depend on it: the lambda for state reads port, and
// handler takes state. Tests go on changing state through the shared pointer after the handler
// exists, so they must do it before the request that should see it.
struct Fixture {
  std::shared_ptr<FakeElicitationPort> port = std::make_shared<FakeElicitationPort>();
  std::shared_ptr<McpClientState> state = [this] {
    auto s = std::make_shared<McpClientState>();
    s->working_dir = "/work/repo";
    s->action_required = port;
    return s;
  }();
  McpClientHandler handler{state};

  Reply request(std::string method, std::optional<Json> params) {
    return run_async([&]() -> awaitable<Reply> {
      zelvo_jsonrpc::RequestContext context{zelvo_jsonrpc::RequestId(1), {}};
      zelvo_jsonrpc::Request incoming{1, std::move(method), std::move(params)};
      auto reply = co_await handler.handle_request(std::move(incoming), std::move(context));
      co_return reply;
    }());
  }
  void notify(std::string method, std::optional<Json> params) {
    zelvo_jsonrpc::Notification incoming{std::move(method), std::move(params)};
    run_async(handler.handle_notification(std::move(incoming)));
  }
  // Ties the client to a session, the fallback when a request names none; the bind itself must
  // succeed for the rest of the test to mean anything.
  void bind(std::string session) { EXPECT_TRUE(run_async(state->bound_session_id->bind(session))); }
};

Json form_request(std::optional<Json> meta) {
  Json params = parse(R"({"message":"Your name?","requestedSchema":{"type":"object",
      "properties":{"name":{"type":"string"}},"required":["name"]}})");
  if (meta) params["_meta"] = *meta;
  return params;
}

TEST(McpClientHandler, AnswersPingAndRoots) {
  Fixture f;
  EXPECT_THAT(f.request("ping", std::nullopt), HasValue(Json::object()));
  auto roots = f.request("roots/list", Json::object());
  ASSERT_THAT(roots, HasValue());
  EXPECT_EQ(roots->dump(), R"({"roots":[{"uri":"file:///work/repo","name":"working_directory"}]})");
}

TEST(McpClientHandler, RefusesSamplingAndCustomRequestsWithTheMethodName) {
  Fixture f;
  // tools/call is a method a client sends, so as a request to the client it is refused like an
  // unknown one: -32601, method not found, with the method name as the whole message.
  for (const char* method : {"sampling/createMessage", "custom/thing", "tools/call"}) {
    auto reply = f.request(method, parse(R"({"messages":[],"maxTokens":5})"));
    ASSERT_FALSE(reply.has_value()) << method;
    EXPECT_EQ(reply.error(), (ErrorObject{-32601, method, std::nullopt})) << method;
  }
}

TEST(McpClientHandler, ElicitationResolvesTheSessionFromMetaOrBinding) {
  struct Case {
    const char* name;
    std::optional<Json> meta;
    std::optional<std::string> bound;
    std::string expected_session;
  };
  // The key echoed in another case still matches and wins over the binding. The number 5 is no
  // string, so the binding is used, while an empty string is one and becomes the session id as it
  // stands.
  const std::vector<Case> cases = {
      {"echoed_other_case", parse(R"({"Agent-Session-Id":"s-meta"})"), "s-bound", "s-meta"},
      {"non_string_uses_binding", parse(R"({"agent-session-id":5})"), "s-bound", "s-bound"},
      {"empty_echo_used_unchanged", parse(R"({"agent-session-id":""})"), "s-bound", ""},
      {"binding_only", std::nullopt, "s-bound", "s-bound"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.bound) f.bind(*c.bound);
    // Registered under the expected session alone: had the handler resolved another one, it would
    // find no running call and the request would fail.
    auto registration = register_active_tool_call(f.state->active_tool_calls, c.expected_session, "call-1");
    f.port->outcomes.push_back(ElicitationAnswer{ElicitationAction::Accept, parse(R"({"name":"Ada"})")});
    auto reply = f.request("elicitation/create", form_request(c.meta));
    ASSERT_THAT(reply, HasValue()) << c.name;
    EXPECT_EQ(reply->dump(), R"({"action":"accept","content":{"name":"Ada"}})") << c.name;
    ASSERT_EQ(f.port->questions.size(), 1u) << c.name;
    const auto& q = f.port->questions.front();
    EXPECT_EQ(q.session_id, c.expected_session) << c.name;
    EXPECT_EQ(q.tool_call_request_id, "call-1") << c.name;
    EXPECT_EQ(q.message, "Your name?") << c.name;
    EXPECT_EQ(q.requested_schema.dump(),
              R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})")
        << c.name;
    EXPECT_EQ(q.timeout, std::chrono::seconds(300)) << c.name;
  }
}

TEST(McpClientHandler, ElicitationWithoutASessionReachesNoUser) {
  Fixture f;
  // With neither `_meta` nor a binding the handler stops before the port, so the question list
  // stays empty and no outcome needs to be queued.
  auto reply = f.request("elicitation/create", form_request(std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (ErrorObject{-32603, std::string(kUnresolvedSession), std::nullopt}));
  EXPECT_TRUE(f.port->questions.empty());
}

TEST(McpClientHandler, ElicitationWithoutAToolCallPassesTheLookupError) {
  Fixture f;
  // The session is known here but no call is registered for it, so the lookup of the tool call is
  // the step that fails.
  auto reply = f.request("elicitation/create", form_request(parse(R"({"agent-session-id":"s"})")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (ErrorObject{-32603, std::string(kUnresolvedToolCall), std::nullopt}));
  EXPECT_TRUE(f.port->questions.empty());
}

TEST(McpClientHandler, ElicitationAnswersAndFailuresMapToTheReply) {
  struct Case {
    const char* name;
    FakeElicitationPort::Outcome outcome;
    Reply expected;
  };
  // Content is passed on for an accept, be it an object or plain text, and dropped for a decline,
  // even when the port supplies some. A failure of the port becomes -32603 with its text behind a
  // fixed prefix, whether the wait ran out or the stream was full.
  const std::vector<Case> cases = {
      {"accept_empty", ElicitationAnswer{ElicitationAction::Accept, Json::object()},
       parse(R"({"action":"accept","content":{}})")},
      {"accept_text", ElicitationAnswer{ElicitationAction::Accept, Json("yes")},
       parse(R"({"action":"accept","content":"yes"})")},
      {"decline", ElicitationAnswer{ElicitationAction::Decline, parse(R"({"ignored":1})")},
       parse(R"({"action":"decline"})")},
      {"cancel", ElicitationAnswer{ElicitationAction::Cancel, std::nullopt}, parse(R"({"action":"cancel"})")},
      {"timeout", std::unexpected(std::string("Timeout waiting for user response")),
       std::unexpected(ErrorObject{-32603, "Elicitation request timed out or failed: Timeout waiting for user response",
                                   std::nullopt})},
      {"stream_full", std::unexpected(std::string("Tool call action-required c1: stream is full")),
       std::unexpected(
           ErrorObject{-32603, "Elicitation request timed out or failed: Tool call action-required c1: stream is full",
                       std::nullopt})},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto registration = register_active_tool_call(f.state->active_tool_calls, "s", "c1");
    f.port->outcomes.push_back(c.outcome);
    auto reply = f.request("elicitation/create", form_request(parse(R"({"agent-session-id":"s"})")));
    EXPECT_EQ(reply, c.expected) << c.name;
  }
}

TEST(McpClientHandler, UrlElicitationAsksWithOnlyTheUrl) {
  Fixture f;
  auto registration = register_active_tool_call(f.state->active_tool_calls, "s", "c1");
  f.port->outcomes.push_back(ElicitationAnswer{ElicitationAction::Accept, std::nullopt});
  // The port takes a schema, so the URL travels in its place as an object with the one member url;
  // the mode and elicitationId do not appear there.
  auto reply = f.request("elicitation/create", parse(R"({"mode":"url","message":"Sign in","elicitationId":"e1",
      "url":"https://example.com/login","_meta":{"agent-session-id":"s"}})"));
  ASSERT_THAT(reply, HasValue());
  ASSERT_EQ(f.port->questions.size(), 1u);
  EXPECT_EQ(f.port->questions[0].requested_schema.dump(), R"({"url":"https://example.com/login"})");
  EXPECT_EQ(f.port->questions[0].message, "Sign in");
}

TEST(McpClientHandler, ResponderAnswersWithoutLookingForASession) {
  Fixture f;
  int calls = 0;
  // Nothing is bound or registered here, so an answer shows that the responder was asked ahead of
  // any lookup. Its error must reach the server with code, message and data intact. std::get
  // throws unless the params were read as a form request.
  f.state->client_identity.elicitation_responder = std::make_shared<ElicitationResponder>(
      [&](const ElicitRequestParams& params) -> std::expected<ElicitResult, mcp::ErrorData> {
        ++calls;
        if (std::get<ElicitRequestFormParams>(params).message == "refuse") {
          return std::unexpected(mcp::ErrorData{-32000, "scripted refusal", Json("d")});
        }
        return ElicitResult{ElicitAction::Decline, std::nullopt, std::nullopt, Json::object()};
      });
  EXPECT_THAT(f.request("elicitation/create", form_request(std::nullopt)), HasValue(parse(R"({"action":"decline"})")));
  auto refused = form_request(std::nullopt);
  refused["message"] = "refuse";
  EXPECT_EQ(f.request("elicitation/create", refused),
            Reply(std::unexpected(ErrorObject{-32000, "scripted refusal", Json("d")})));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(f.port->questions.empty());
}

TEST(McpClientHandler, ElicitationWithoutAPortFails) {
  Fixture f;
  f.state->action_required = nullptr;
  // Session and running call are both in place, so the null port is the one thing left to fail the
  // request.
  auto registration = register_active_tool_call(f.state->active_tool_calls, "s", "c1");
  auto reply = f.request("elicitation/create", form_request(parse(R"({"agent-session-id":"s"})")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, -32603);
  EXPECT_THAT(reply.error().message, ::testing::StartsWith("Elicitation request timed out or failed: "));
}

TEST(McpClientHandler, NotificationsReachSubscribersWithRoomAndDropVanishedOnes) {
  // Outlives the subscribers' channels, which wake their receivers on it.
  boost::asio::io_context io;
  Fixture f;
  // Three kinds of subscriber: full has its single slot taken by the filler, open has room for
  // everything sent, and gone loses its receiver before the first notification.
  auto [full_tx, full_rx] = zelvo_common::make_bounded_channel<ServerNotification>(io.get_executor(), 1);
  auto [open_tx, open_rx] = zelvo_common::make_bounded_channel<ServerNotification>(io.get_executor(), 16);
  auto [gone_tx, gone_rx] = zelvo_common::make_bounded_channel<ServerNotification>(io.get_executor(), 16);
  ASSERT_TRUE(full_tx.send(ServerNotification{"filler", std::nullopt}));
  f.state->subscribers->add(full_tx);
  f.state->subscribers->add(open_tx);
  f.state->subscribers->add(gone_tx);
  gone_rx.close();

  // Does not clean the list.
  f.notify("notifications/tools/list_changed", std::nullopt);
  EXPECT_EQ(f.state->subscribers->size(), 3u);

  const Json progress = parse(R"({"progressToken":"t","progress":1,"total":2,"extra":"kept"})");
  f.notify("notifications/progress", progress);
  f.notify("notifications/message", parse(R"({"level":"info","data":"hello"})"));
  f.notify("notifications/resources/list_changed", std::nullopt);
  f.notify("notifications/prompts/list_changed", std::nullopt);
  // Here progress is text instead of a number, so the notification is not delivered. Neither are
  // the two list changes before it: the open channel holds exactly the valid progress and the
  // message.
  f.notify("notifications/progress", parse(R"({"progress":"not a number"})"));

  // Delivering the progress and the message dropped the closed subscriber; the full one missed
  // both but stays listed.
  EXPECT_EQ(f.state->subscribers->size(), 2u);
  auto first = open_rx.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (ServerNotification{"notifications/progress", progress}));
  auto second = open_rx.try_receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->method, "notifications/message");
  EXPECT_FALSE(open_rx.try_receive().has_value());
  // The full one kept its place and its one item.
  EXPECT_EQ(full_rx.try_receive()->method, "filler");
  EXPECT_FALSE(full_rx.try_receive().has_value());

  f.notify("notifications/tools/list_changed", std::nullopt);
  // One raise from the first tools/list_changed and one from the second; the other list changes
  // leave the counter alone.
  EXPECT_EQ(f.state->tool_list_version->load(), 2u);
}

}  // namespace
