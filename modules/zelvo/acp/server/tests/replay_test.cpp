/*
 * Checks how a stored conversation is sent to a client again as session/update notifications. The
 * choice of where to begin, replay_tail_of and replay_start, is tested directly with tables. The
 * remaining tests open a Served connection, build a Session in memory, call replay_conversation
 * with the connection's context and read the notifications in the order they were sent. Where a
 * test has to prove that nothing further was sent, expect_nothing_more comes after the expected
 * messages have been read, because it takes the next message as the answer to its own probe.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "conversation_builders.hpp"
#include "served_agent.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/acp/server/load_session/replay.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::Json;
using acp_testing::message_of;
using acp_testing::Served;
using acp_testing::SharedServices;
using acp_testing::text;
using acp_testing::tool_request;
using acp_testing::tool_response;
using boost::asio::awaitable;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// session_with puts this id into the session and describe_update expects it in each notification
// it reads.
constexpr const char* kSessionId = "20260101_1";

// The JSON type decides, not the numeric value: 2.0 and 1e2 are whole numbers but parse as
// floating point, so they count as no tail. The largest accepted value is 18446744073709551615,
// the maximum of a 64-bit unsigned integer.
TEST(ReplayTailOf, OnlyAWholeNonNegativeNumberCounts) {
  struct Case {
    // Kept as text because the parser picks the number type; a value built in C++ would skip that
    // step.
    const char* meta;  // JSON text of `_meta`, as it comes off the wire; null: no `_meta`
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {R"({})", std::nullopt},
      {R"({"replayTail":2})", 2},
      {R"({"replayTail":0})", 0},
      {R"({"replayTail":18446744073709551615})", 18446744073709551615ull},
      {R"({"replayTail":2.0})", std::nullopt},
      {R"({"replayTail":2.5})", std::nullopt},
      {R"({"replayTail":1e2})", std::nullopt},
      {R"({"replayTail":-1})", std::nullopt},
      {R"({"replayTail":"2"})", std::nullopt},
      {R"({"replayTail":true})", std::nullopt},
      {R"({"replayTail":null})", std::nullopt},
      {R"({"replayTail":{"n":2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty for the null case, which keeps a missing _meta apart from an empty object. Both
    // are expected to give no tail.
    std::optional<Json> meta;
    if (c.meta) meta = Json::parse(c.meta);
    EXPECT_EQ(replay_tail_of(meta), c.expected) << (c.meta ? c.meta : "no _meta");
  }
}

// Ten messages; message 6 opened the last turn, 7 is a user message carrying a tool result.
std::vector<pt::Message> ten_messages() {
  std::vector<pt::Message> messages;
  // Even positions are user messages and odd ones assistant messages, so before message 6 turns
  // open at 0, 2 and 4.
  for (int i = 0; i < 6; ++i) {
    messages.push_back(message_of(i % 2 == 0 ? pt::Role::User : pt::Role::Assistant, i, {text("m")}));
  }
  messages.push_back(message_of(pt::Role::User, 6, {text("open the last turn")}));
  messages.push_back(message_of(pt::Role::Assistant, 7, {tool_request("t1", "developer__shell", Json::object())}));
  messages[7] = message_of(pt::Role::User, 7, {tool_response("t1", "done")});
  messages.push_back(message_of(pt::Role::Assistant, 8, {text("a")}));
  messages.push_back(message_of(pt::Role::Assistant, 9, {text("b")}));
  return messages;
}

// The expected start is the message count minus the tail, moved back to a user message that is not
// a tool result. With ten messages, tail 2 gives 8, an assistant message; 7 is a tool result; 6
// opens the turn. Tail 5 gives 5, an assistant message, and goes back to 4.
TEST(ReplayStart, StartsAtTheUserMessageThatOpenedATurn) {
  const auto ten = ten_messages();
  std::vector<pt::Message> one_user_then_replies = {message_of(pt::Role::User, 0, {text("q")}),
                                                    message_of(pt::Role::Assistant, 1, {text("a")}),
                                                    message_of(pt::Role::Assistant, 2, {text("b")})};
  struct Case {
    const char* label;
    // Points at the locals above, so the cases share the conversations instead of copying them.
    const std::vector<pt::Message>* messages;
    std::optional<std::uint64_t> tail;
    std::size_t expected;
  };
  // Tail 0 means the whole conversation, the same as no tail, not an empty replay. Tail 11 exceeds
  // the ten messages and must give 0 too, although the plain subtraction would wrap around in an
  // unsigned type.
  const std::vector<Case> cases = {
      {"no tail", &ten, std::nullopt, 0},
      {"a tail of 0", &ten, 0, 0},
      {"a tail as long as the conversation", &ten, 10, 0},
      {"a longer tail", &ten, 11, 0},
      {"tail 2 passes an assistant and a tool-result message", &ten, 2, 6},
      {"tail 4 starts right at the opening message", &ten, 4, 6},
      {"tail 5 lands on an older user message", &ten, 5, 4},
      {"tail 1 searches back to the first message", &one_user_then_replies, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay_start(*c.messages, c.tail), c.expected) << c.label;
  }
  // With no user message to stop at, the search ends at the beginning, so the replay covers both
  // messages.
  std::vector<pt::Message> only_replies = {message_of(pt::Role::Assistant, 0, {text("a")}),
                                           message_of(pt::Role::Assistant, 1, {text("b")})};
  EXPECT_EQ(replay_start(only_replies, 1), 0u);
}

// What one session/update notification says, in short: its kind and the text or id it carries.
std::string describe_update(const Json& message) {
  // The method and the session are checked on each call, so a test that merely compares the short
  // forms still covers them.
  EXPECT_EQ(message["method"], "session/update") << message.dump();
  EXPECT_EQ(message["params"]["sessionId"], kSessionId) << message.dump();
  const Json& update = message["params"]["update"];
  std::string kind = update.value("sessionUpdate", "?");
  // The object check matters: a tool call update holds its content as an array, and such an update
  // is described by its toolCallId instead.
  if (update.contains("content") && update["content"].is_object()) {
    const Json& content = update["content"];
    if (content["type"] == "text") return kind + ":" + content["text"].get<std::string>();
    // Content without text is described by its type, so an image in a user message reads
    // "user_message_chunk:image".
    return kind + ":" + content["type"].get<std::string>();
  }
  if (update.contains("toolCallId")) return kind + ":" + update["toolCallId"].get<std::string>();
  return kind;
}

// Fails the test unless the next message is the answer to a fresh request: nothing else was sent.
awaitable<void> expect_nothing_more(Served& served) {
  Json probe{{"methodId", "x"}};
  // A leftover notification would arrive ahead of this answer and would not carry id 99. Read the
  // expected messages first, or they fail this check themselves.
  Json answer = co_await served.call(99, "authenticate", probe);
  EXPECT_EQ(answer["id"], 99) << answer.dump();
}

// Fills in just the id and the conversation. The session is handed to the replay directly and is
// not written to a store by these tests.
session::Session session_with(std::vector<pt::Message> messages) {
  session::Session s;
  s.id = kSessionId;
  s.conversation = std::move(messages);
  return s;
}

// Mixes content that has an update with content that has none, and checks both the order and the
// details carried along.
TEST(ReplayConversation, EachItemBecomesItsUpdateInStoredOrder) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    co_await served.initialize();

    // Has an audience, a priority and a modification time; the text below has just a priority.
    // Together they show which annotations survive the replay.
    pt::ImageContent image{.data = "aGk=", .mime_type = "image/png", .meta = std::nullopt,
                           .annotations = pt::mcp::Annotations{.audience = std::vector<pt::Role>{pt::Role::Assistant},
                                                               .priority = 0.5,
                                                               .last_modified = "2026-01-01T00:00:00Z"}};
    pt::TextContent annotated{.text = "look", .meta = std::nullopt,
                              .annotations = pt::mcp::Annotations{.audience = std::nullopt, .priority = 1.0,
                                                                  .last_modified = std::nullopt}};
    // The tool result sits in a user message of its own, m-4, with the steer flag set, so the
    // update for call t1 can be traced to that message and not to m-2, which made the request.
    auto steered = message_of(pt::Role::User, 4, {tool_response("t1", "file list")}, "m-4");
    steered.metadata.steer = true;
    auto session = session_with({
        message_of(pt::Role::User, 1, {annotated, image}, "m-1"),
        message_of(pt::Role::Assistant, 2,
                   {pt::ThinkingContent{"pondering", "sig"}, text("answer"),
                    tool_request("t1", "developer__shell", Json{{"command", "ls"}})},
                   "m-2"),
        message_of(pt::Role::Assistant, 3,
                   {acp_testing::confirmation_asked("t1", "developer__shell"),
                    pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, "note", std::nullopt},
                    pt::RedactedThinkingContent{"x"}, pt::DocumentContent{"ZG9j", "text/plain", std::nullopt}},
                   "m-3"),
        steered,
        message_of(pt::Role::Assistant, 5, {pt::ErrorContent{pt::MessageErrorKind::Other, "the provider failed"}},
                   "m-5"),
    });
    // The two flags turn off custom notifications and label enrichment, and the missing tail asks
    // for the whole conversation. The result is the number of messages left out, here 0.
    auto skipped = co_await replay_conversation(served.connection->context(), session, false, false, std::nullopt);
    EXPECT_EQ(skipped, AcpResult<std::uint64_t>(0));

    std::vector<Json> got;
    // Seven updates from five messages: two from m-1, three from m-2, one from m-4 and one from
    // m-5. The confirmation, the system notification, the redacted thinking and the document in
    // m-3 produce none.
    for (int i = 0; i < 7; ++i) got.push_back(co_await served.receive());
    std::vector<std::string> kinds;
    for (const auto& m : got) kinds.push_back(describe_update(m));
    // The stored error of m-5 reaches the client as ordinary agent text, since its kind is
    // agent_message_chunk.
    EXPECT_EQ(kinds, (std::vector<std::string>{"user_message_chunk:look", "user_message_chunk:image",
                                               "agent_thought_chunk:pondering", "agent_message_chunk:answer",
                                               "tool_call:t1", "tool_call_update:t1",
                                               "agent_message_chunk:the provider failed"}));
    co_await expect_nothing_more(served);

    // Only the audience of annotations is carried; text without an audience has none.
    EXPECT_FALSE(got[0]["params"]["update"]["content"].contains("annotations")) << got[0].dump();
    // The priority of 0.5 and the modification time are gone.
    EXPECT_EQ(got[1]["params"]["update"]["content"]["annotations"], (Json{{"audience", Json::array({"assistant"})}}));
    EXPECT_EQ(got[1]["params"]["update"]["messageId"], "m-1");
    // The 1 is the creation time given to message_of for m-1.
    EXPECT_EQ(got[1]["params"]["update"]["_meta"]["zelvo"]["created"], 1) << got[1].dump();
    // The response carries its own message's record, steer flag included, and how the call ended.
    const Json& response = got[5]["params"]["update"];
    EXPECT_EQ(response["status"], "completed") << response.dump();
    EXPECT_EQ(response["content"], Json::parse(R"([{"type":"content","content":{"type":"text","text":"file list"}}])"))
        << response.dump();
    // A tool update is expected to name its message inside _meta, whereas the image chunk above
    // has messageId directly on the update.
    EXPECT_EQ(response["_meta"]["zelvo"]["messageId"], "m-4") << response.dump();
    EXPECT_EQ(response["_meta"]["zelvo"]["steer"], true) << response.dump();
    co_await served.close();
  });
}

// Five messages with tail 2 point at index 3, the tool result, and the start moves back to index
// 2, "second". Two messages are skipped, and one of them holds the request t9, yet the result of
// t9 is still sent.
TEST(ReplayConversation, ATailStartsAtATurnAndAnEarlierRequestIsNotNeeded) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    co_await served.initialize();
    auto session = session_with({
        message_of(pt::Role::User, 1, {text("first")}),
        message_of(pt::Role::Assistant, 2, {tool_request("t9", "developer__shell", Json::object())}),
        message_of(pt::Role::User, 3, {text("second")}),
        message_of(pt::Role::User, 4, {tool_response("t9", "failed", true)}),
        message_of(pt::Role::Assistant, 5, {text("done")}),
    });
    auto skipped = co_await replay_conversation(served.connection->context(), session, false, false, 2);
    EXPECT_EQ(skipped, AcpResult<std::uint64_t>(2));
    std::vector<std::string> kinds;
    Json response;
    for (int i = 0; i < 3; ++i) {
      Json m = co_await served.receive();
      kinds.push_back(describe_update(m));
      // The second notification is the tool result; it is kept because its status is checked after
      // the loop.
      if (i == 1) response = m;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"user_message_chunk:second", "tool_call_update:t9",
                                               "agent_message_chunk:done"}));
    // The true passed to tool_response above marks the call as failed, and the status must show it
    // even though the request was not replayed.
    EXPECT_EQ(response["params"]["update"]["status"], "failed") << response.dump();
    co_await expect_nothing_more(served);
    co_await served.close();
  });
}

// Runs one conversation with custom notifications on or off. The three standard updates must be
// the same either way; the usage notice is the sole difference.
awaitable<void> usage_case(boost::asio::any_io_executor ex, std::filesystem::path dir, bool custom) {
  Served served(ex, dir);
  co_await served.initialize();
  // Two text items in one message show that the usage comes once, after the message's last chunk,
  // and not after each chunk. The user message has no usage and so brings no notice.
  auto answered = message_of(pt::Role::Assistant, 2, {text("one"), text("two")}, "m-2");
  pt::MessageUsage usage;
  usage.input_tokens = 12;
  usage.output_tokens = 3;
  answered.metadata.usage = usage;
  auto session = session_with({message_of(pt::Role::User, 1, {text("q")}, "m-1"), answered});
  auto skipped = co_await replay_conversation(served.connection->context(), session, custom, false, std::nullopt);
  EXPECT_TRUE(skipped.has_value());
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i) kinds.push_back(describe_update(co_await served.receive()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message_chunk:q", "agent_message_chunk:one",
                                             "agent_message_chunk:two"}));
  // Read without describe_update, which insists on the standard session/update method, while this
  // notice uses a method of its own.
  if (custom) {
    Json notice = co_await served.receive();
    EXPECT_EQ(notice["method"], "_zelvo/unstable/session/update") << notice.dump();
    EXPECT_EQ(notice["params"]["sessionId"], kSessionId);
    EXPECT_EQ(notice["params"]["update"]["sessionUpdate"], "message_usage") << notice.dump();
    EXPECT_EQ(notice["params"]["update"]["messageId"], "m-2") << notice.dump();
    EXPECT_EQ(notice["params"]["update"]["usage"]["inputTokens"], 12) << notice.dump();
  }
  co_await expect_nothing_more(served);
  co_await served.close();
}

TEST(ReplayConversation, MessageUsageFollowsItsMessageOnlyForClientsThatTakeCustomNotifications) {
  for (bool custom : {true, false}) {
    SCOPED_TRACE(custom ? "custom notifications" : "standard only");
    zelvo_testing::TempDir dir;
    // The lambda is not a coroutine itself: it returns the one made by usage_case, which takes the
    // path by value and so keeps its own copy.
    run_io([&](boost::asio::any_io_executor ex) { return usage_case(ex, dir.path(), custom); });
  }
}

// Replays one tool call that has a stored title and chain summary, with label enrichment on or
// off.
awaitable<void> enrichment_case(boost::asio::any_io_executor ex, std::filesystem::path dir, bool enrichment) {
  Served served(ex, dir);
  co_await served.initialize();
  // The keys are flat strings with dots in them, not nested objects. In the update the title goes
  // to the standard title field and the chain summary under _meta.zelvo.
  Json metadata{{"zelvo.toolSummary.title", "Listing files"},
                {"zelvo.toolChain.summary", {{"summary", "Looked around"}, {"count", 3}}}};
  auto session = session_with(
      {message_of(pt::Role::Assistant, 1, {tool_request("t1", "developer__shell", Json{{"command", "ls"}}, metadata)})});
  auto skipped = co_await replay_conversation(served.connection->context(), session, false, enrichment, std::nullopt);
  EXPECT_TRUE(skipped.has_value());
  Json call = co_await served.receive();
  const Json& update = call["params"]["update"];
  EXPECT_EQ(update["sessionUpdate"], "tool_call") << call.dump();
  if (enrichment) {
    EXPECT_EQ(update["title"], "Listing files") << call.dump();
    EXPECT_EQ(update["_meta"]["zelvo"]["toolChainSummary"], (Json{{"summary", "Looked around"}, {"count", 3}}))
        << call.dump();
    // The summary joins the call's own record instead of replacing it.
    EXPECT_TRUE(update["_meta"]["zelvo"].contains("toolCall")) << call.dump();
  } else {
    // Checks just that the stored title is not used; the title sent in its place is left open.
    EXPECT_NE(update["title"], "Listing files") << call.dump();
    EXPECT_FALSE(update["_meta"]["zelvo"].contains("toolChainSummary")) << call.dump();
  }
  co_await expect_nothing_more(served);
  co_await served.close();
}

TEST(ReplayConversation, StoredTitlesAndChainSummariesOnlyForClientsThatAskForLabels) {
  for (bool enrichment : {true, false}) {
    SCOPED_TRACE(enrichment ? "label enrichment" : "no label enrichment");
    zelvo_testing::TempDir dir;
    run_io([&](boost::asio::any_io_executor ex) { return enrichment_case(ex, dir.path(), enrichment); });
  }
}

// Covers the failure path: with the connection closed, the first send cannot succeed, and the
// replay has to return that error instead of a count of skipped messages.
TEST(ReplayConversation, AFailedSendEndsTheReplayWithItsError) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    Served served(ex, dir.path());
    co_await served.initialize();
    // Taken while the connection is open and used after it is closed, so the replay itself starts
    // normally and meets the failure when it sends.
    auto context = served.connection->context();
    co_await served.close();
    auto session = session_with({message_of(pt::Role::User, 1, {text("q")})});
    auto replayed = co_await replay_conversation(context, session, false, false, std::nullopt);
    EXPECT_FALSE(replayed.has_value());
    // EXPECT does not stop the test, so the error is read only when there is one. The expected
    // code is JSON-RPC's internal error.
    if (!replayed) {
      EXPECT_EQ(replayed.error().code, -32603);
    }
  });
}

}  // namespace
}  // namespace zelvo::acp
