/*
 * Checks which session updates a client receives when agent messages, system notifications and
 * tool server notifications are forwarded, and which of them send nothing. The coroutine tests
 * follow one path: build a TurnServed, initialize it, seed a session, forward, then drain what
 * arrived and compare its kinds and JSON. The request map and the chain tracker belong to the test
 * and are passed to each forward call, so a later message sees the state an earlier one left. Tool
 * server notifications and the output-limit notice are tested as plain function calls, without a
 * connection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/run_io.hpp"
#include "turn_fixture.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/prompt_turn/message_forwarding.hpp"

namespace zelvo::acp {
namespace {

using namespace turn_testing;
using zelvo_testing::run_io;

// The session id and the message are taken by value, so the coroutine frame owns them while the
// send is suspended. The map and the tracker are references and must outlive the awaited call.
awaitable<AcpResult<void>> forward(TurnServed& served, std::string session_id, pt::Message message,
                                   ToolRequestMap& requests, ToolChainTracker& chain) {
  auto client = served.context();
  std::optional<zelvo_common::CancellationToken> no_turn;
  auto forwarded = co_await forward_agent_message(served.agent, std::move(client), std::move(session_id),
                                                  std::move(message), requests, &chain, std::move(no_turn));
  co_return forwarded;
}

// Returns a reference into the notification, so the drained list must stay alive while it is used.
// The const operator[] of the JSON library requires both keys to exist.
const Json& update_of(const Json& notification) { return notification["params"]["update"]; }

TEST(MessageForwarding, TextAndAToolRequestAreSentInItemOrder) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    ToolRequestMap requests;
    ToolChainTracker chain;
    auto message = with_items(assistant_text("looking", "msg-1"),
                              {tool_request("call-1", "developer__shell", Json{{"command", "ls"}})});
    auto forwarded = co_await forward(served, id, std::move(message), requests, chain);
    EXPECT_TRUE(forwarded.has_value());
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"agent_message_chunk", "tool_call"}));
    // EXPECT_EQ records a failure and goes on, so the size is checked again before indexing.
    // ASSERT_EQ won't do here: it expands to a plain return, which a coroutine body doesn't allow.
    if (got.size() == 2) {
      EXPECT_EQ(update_of(got[0])["content"], (Json{{"type", "text"}, {"text", "looking"}}));
      EXPECT_EQ(update_of(got[0])["messageId"], "msg-1");
      EXPECT_EQ(update_of(got[0])["_meta"]["zelvo"]["messageId"], "msg-1");
      EXPECT_EQ(update_of(got[1])["toolCallId"], "call-1");
      EXPECT_EQ(update_of(got[1])["status"], "pending");
      EXPECT_EQ(update_of(got[1])["title"], "developer: shell \u00B7 ls");
      EXPECT_EQ(update_of(got[1])["_meta"]["zelvo"]["messageId"], "msg-1");
    }
    // The tool call is the last item sent, so its id stays in the map for a later response and the
    // chain is left open.
    EXPECT_EQ(requests.count("call-1"), 1u);
    EXPECT_TRUE(chain.has_open_chain());
    co_await served.close();
  });
}

// An empty kinds list means the item is accepted, with a successful result, but sends nothing.
struct KindCase {
  std::string name;
  pt::Role role;
  pt::MessageContent item;
  std::vector<std::string> kinds;
  Json content;  // of the one chunk, when one is sent
};

awaitable<void> kind_case(boost::asio::any_io_executor ex, KindCase c) {
  TurnServed served(ex);
  // The first flag is the one notice_case fills from custom_notifications. The progress notice row
  // needs it on to get its zelvo:status_message.
  co_await served.initialize({true, false});
  auto id = co_await served.seed();
  ToolRequestMap requests;
  ToolChainTracker chain;
  pt::Message message = c.role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  message.content.push_back(c.item);
  auto forwarded = co_await forward(served, id, std::move(message), requests, chain);
  EXPECT_TRUE(forwarded.has_value()) << c.name;
  auto got = co_await served.drain();
  EXPECT_EQ(kinds_of(got), c.kinds) << c.name;
  // A null content skips the comparison. The progress notice row relies on this, since its one
  // update has a status in place of a content block.
  if (got.size() == 1 && !c.content.is_null()) {
    EXPECT_EQ(update_of(got[0])["content"], c.content) << c.name;
  }
  co_await served.close();
}

TEST(MessageForwarding, EachItemKindIsSentAsItsUpdate) {
  pt::ImageContent image{"aGk=", "image/png", std::nullopt,
                         pt::mcp::Annotations{std::vector{pt::Role::User}, 0.5, std::nullopt}};
  // The role picks the chunk kind for plain text, but an error item becomes an agent_message_chunk
  // even in a user message. The image row expects its audience and priority under annotations,
  // with no key for the annotation left unset.
  const std::vector<KindCase> cases = {
      {"user text",
       pt::Role::User,
       pt::text_item("hi"),
       {"user_message_chunk"},
       Json{{"type", "text"}, {"text", "hi"}}},
      {"an error in a user message reads as the agent's",
       pt::Role::User,
       pt::ErrorContent{pt::MessageErrorKind::Other, "it broke"},
       {"agent_message_chunk"},
       Json{{"type", "text"}, {"text", "it broke"}}},
      {"thinking",
       pt::Role::Assistant,
       pt::ThinkingContent{"pondering", "sig"},
       {"agent_thought_chunk"},
       Json{{"type", "text"}, {"text", "pondering"}}},
      {"an image keeps its audience",
       pt::Role::Assistant,
       image,
       {"agent_message_chunk"},
       Json{{"type", "image"},
            {"annotations", {{"audience", {"user"}}, {"priority", 0.5}}},
            {"data", "aGk="},
            {"mimeType", "image/png"}}},
      {"document", pt::Role::Assistant, pt::DocumentContent{"ZGF0YQ==", "application/pdf", std::nullopt}, {}, nullptr},
      {"redacted thinking", pt::Role::Assistant, pt::RedactedThinkingContent{"xyz"}, {}, nullptr},
      {"confirmation request", pt::Role::Assistant, pt::ToolConfirmationRequest{"c", "developer__shell"}, {}, nullptr},
      {"progress notice",
       pt::Role::Assistant,
       pt::SystemNotificationContent{pt::SystemNotificationType::ProgressMessage, "working", std::nullopt},
       {"zelvo:status_message"},
       nullptr},
  };
  // Each row gets its own run and so a fresh map and tracker. The lambda is no coroutine itself;
  // it copies the case into kind_case's by-value parameter, so the suspended coroutine doesn't
  // depend on the capture.
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return kind_case(ex, c); });
}

// Runs three messages through one tracker: a tool call opens the chain, a message of silent items
// leaves it open, and a text that is sent closes it. If silent items closed it, the chain would
// break at a point where the client sees nothing.
TEST(MessageForwarding, ItemsThatSendNothingLeaveTheToolChainAlone) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    ToolRequestMap requests;
    ToolChainTracker chain;
    auto first = with_items(pt::new_assistant_message(), {tool_request("call-1", "developer__shell")});
    auto one = co_await forward(served, id, std::move(first), requests, chain);
    EXPECT_TRUE(one.has_value());
    auto quiet = with_items(
        pt::new_assistant_message(),
        {pt::DocumentContent{"ZGF0YQ==", "application/pdf", std::nullopt}, pt::RedactedThinkingContent{"xyz"}});
    auto two = co_await forward(served, id, std::move(quiet), requests, chain);
    EXPECT_TRUE(two.has_value());
    EXPECT_TRUE(chain.has_open_chain());
    auto text = assistant_text("done");
    auto three = co_await forward(served, id, std::move(text), requests, chain);
    EXPECT_TRUE(three.has_value());
    EXPECT_FALSE(chain.has_open_chain());
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"tool_call", "agent_message_chunk"}));
    co_await served.close();
  });
}

TEST(MessageForwarding, AToolResponseFindsItsRequestOrGoesWithoutIt) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    ToolRequestMap requests;
    ToolChainTracker chain;
    auto request = with_items(pt::new_assistant_message(),
                              {tool_request("call-1", "developer__read", Json{{"path", "/w/a.txt"}, {"line", 12}})});
    auto asked = co_await forward(served, id, std::move(request), requests, chain);
    EXPECT_TRUE(asked.has_value());
    auto responses =
        with_items(pt::new_user_message(), {tool_response("call-1", "contents"), tool_response("call-9", "stray")});
    auto answered = co_await forward(served, id, std::move(responses), requests, chain);
    EXPECT_TRUE(answered.has_value());
    auto got = co_await served.drain();
    EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"tool_call", "tool_call_update", "tool_call_update"}));
    if (got.size() == 3) {
      EXPECT_EQ(update_of(got[1]), Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1",
          "status":"completed","content":[{"type":"content","content":{"type":"text","text":"contents"}}],
          "locations":[{"path":"/w/a.txt","line":12}]})"));
      EXPECT_EQ(update_of(got[2]), Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-9",
          "status":"completed","content":[{"type":"content","content":{"type":"text","text":"stray"}}]})"));
    }
    // The request stays known for later responses.
    EXPECT_EQ(requests.count("call-1"), 1u);
    co_await served.close();
  });
}

TEST(MessageForwarding, AFailedSendStopsTheMessageBeforeTheChainIsUpdated) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    TurnServed served(ex);
    co_await served.initialize({});
    auto id = co_await served.seed();
    // Closing before the forward makes the first send fail, which separates what is stored before
    // a send from what is stored after it.
    co_await served.close();
    ToolRequestMap requests;
    ToolChainTracker chain;
    auto message = with_items(pt::new_assistant_message(), {tool_request("call-1", "developer__shell")});
    message = pt::with_text(std::move(message), "after");
    auto forwarded = co_await forward(served, id, std::move(message), requests, chain);
    EXPECT_FALSE(forwarded.has_value());
    if (!forwarded) {
      // -32603 is the JSON-RPC code for an internal error.
      EXPECT_EQ(forwarded.error().code, -32603);
    }
    // The request was recorded before its send; the chain only after a send that worked.
    EXPECT_EQ(requests.count("call-1"), 1u);
    EXPECT_FALSE(chain.has_open_chain());
  });
}

struct NoticeCase {
  std::string name;
  pt::SystemNotificationType type;
  bool custom_notifications;
  std::optional<std::string> status_type;  // none: nothing is sent
};

awaitable<void> notice_case(boost::asio::any_io_executor ex, NoticeCase c) {
  TurnServed served(ex);
  co_await served.initialize({c.custom_notifications, false});
  auto id = co_await served.seed();
  auto client = served.context();
  pt::SystemNotificationContent notice{c.type, "a notice", std::nullopt};
  auto sent = co_await forward_system_notification(std::move(client), c.custom_notifications, id, std::move(notice));
  // Holding a notification back counts as success, so the rows that send nothing expect a value
  // here too.
  EXPECT_TRUE(sent.has_value()) << c.name;
  auto got = co_await served.drain();
  if (!c.status_type) {
    EXPECT_TRUE(got.empty()) << c.name;
  } else {
    EXPECT_EQ(got.size(), 1u) << c.name;
    if (got.size() == 1) {
      // A status message travels under this custom method, not the standard session/update, and
      // goes out only when the capability flag is on.
      EXPECT_EQ(got[0]["method"], "_zelvo/unstable/session/update") << c.name;
      EXPECT_EQ(update_of(got[0]), (Json{{"sessionUpdate", "status_message"},
                                         {"status", {{"type", *c.status_type}, {"message", "a notice"}}}}))
          << c.name;
    }
  }
  co_await served.close();
}

TEST(MessageForwarding, SystemNotificationsBecomeStatusMessagesForClientsThatTakeThem) {
  using T = pt::SystemNotificationType;
  // Thinking and progress notices share the status type progress, while inline ones become notice.
  // Exhausted credits send nothing with the flag on or off; for an inline notice the flag decides.
  const std::vector<NoticeCase> cases = {
      {"thinking", T::ThinkingMessage, true, "progress"},
      {"progress", T::ProgressMessage, true, "progress"},
      {"inline", T::InlineMessage, true, "notice"},
      {"credits are left to the end of the turn", T::CreditsExhausted, true, std::nullopt},
      {"credits without the capability", T::CreditsExhausted, false, std::nullopt},
      {"inline without the capability", T::InlineMessage, false, std::nullopt},
  };
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return notice_case(ex, c); });
}

struct ToolNotificationCase {
  std::string name;
  zelvo_mcp::ServerNotification notification;
  std::optional<Json> tool_notification;  // none: no update
};

TEST(MessageForwarding, ToolServerNotificationsThatTheClientIsToldOf) {
  const Json shell = Json::parse(R"({"sequence":2,"chunks":[{"stream":"stdout","output":"hi"}],"truncated":false})");
  const Json log{{"level", "info"}, {"data", "started"}};
  // The params go through unchanged under a type that depends on the method. Shell output without
  // its truncated field gives no update, whereas a platform event without params still gives one,
  // with params set to null.
  const std::vector<ToolNotificationCase> cases = {
      {"log message", {"notifications/message", log}, Json{{"type", "message"}, {"params", log}}},
      {"progress",
       {"notifications/progress", Json{{"progress", 1}}},
       Json{{"type", "progress"}, {"params", {{"progress", 1}}}}},
      {"live shell output", {"zelvo/developer_shell_output", shell}, Json{{"type", "live_output"}, {"params", shell}}},
      {"shell output that does not read",
       {"zelvo/developer_shell_output", Json{{"sequence", 2}, {"chunks", Json::array()}}},
       std::nullopt},
      {"platform event without params",
       {"platform_event", std::nullopt},
       Json{{"type", "platform_event"}, {"params", nullptr}}},
      {"platform event",
       {"platform_event", Json{{"app_name", "notes"}}},
       Json{{"type", "platform_event"}, {"params", {{"app_name", "notes"}}}}},
      {"another custom method", {"zelvo/something_else", Json::object()}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto update = tool_notification_update("call-7", c.notification);
    EXPECT_EQ(update.has_value(), c.tool_notification.has_value()) << c.name;
    // A mismatch is already recorded above. Skipping here keeps the row from dereferencing an
    // empty optional.
    if (!update || !c.tool_notification) continue;
    EXPECT_EQ(update->tool_call_id, "call-7") << c.name;
    EXPECT_EQ(update->meta, (Json{{"toolNotification", *c.tool_notification}})) << c.name;
    // The notification sits in meta alone, so the update reports no change to the call's status,
    // content or title.
    EXPECT_FALSE(update->status.has_value() || update->content.has_value() || update->title.has_value()) << c.name;
  }
}

// The notice needs three things together: the assistant role, no content and the limit flag. The
// second half breaks one of them at a time and expects the message unchanged.
TEST(MessageForwarding, OnlyAnEmptyReplyThatHitTheLimitGetsTheNotice) {
  auto empty_limited = pt::new_assistant_message();
  empty_limited.metadata.output_token_limit_reached = true;
  auto noticed = empty_limited;
  add_output_limit_notice(noticed);
  ASSERT_EQ(noticed.content.size(), 1u);
  const auto* text = std::get_if<pt::TextContent>(&noticed.content[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, kOutputLimitNotice);
  // The line above compares with the constant itself and would follow a change of wording; the
  // fixed byte count catches one that changes the length.
  EXPECT_EQ(text->text.size(), 66u);

  auto with_content = pt::with_text(empty_limited, "partial");
  auto user = empty_limited;
  user.role = pt::Role::User;
  auto unflagged = pt::new_assistant_message();
  for (auto m : {with_content, user, unflagged}) {
    auto before = m;
    add_output_limit_notice(m);
    EXPECT_EQ(m, before);
  }
}

}  // namespace
}  // namespace zelvo::acp
