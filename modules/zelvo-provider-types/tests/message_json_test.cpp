/*
 * Pins down the JSON form of messages and content items: the exact text written, what reads back
 * from it, and the wording and column of errors. Items read alone go through read_message_content,
 * while whole messages go through message_from_json, which also converts some item kinds and
 * cleans text. Many tests write a record with to_compact_json, read it again and compare. The
 * later ones set content_list_from_json against read_message_content_list on the same text,
 * damaged text included, and require equal results. A last table fixes the plain text
 * content_display_text gives for an item.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-provider-types/message_json.hpp"

using namespace zelvo_provider_types;
using Json = nlohmann::ordered_json;
using zelvo_testing::HasValue;

namespace {

const std::string kTagA = "\xF3\xA0\x81\x81";  // U+E0041

// The text before content is 47 characters long, so the first character of content stands at
// column 48. Error columns in the tests below depend on this: changing the id, role or time here
// shifts them. extra goes in after metadata and so must begin with a comma.
std::string message_json(std::string_view content, std::string_view extra = "") {
  return std::string(R"({"id":"m1","role":"user","created":5,"content":)") + std::string(content) +
         R"(,"metadata":{"userVisible":true,"agentVisible":true})" + std::string(extra) + "}";
}

// Reads one item by itself, so columns count from the item's own first character and the changes
// made only for items inside a message don't take place. A successful read gives "ok", which makes
// wrongly accepted input show up as a plain mismatch.
std::string content_error(std::string_view item) {
  auto r = zelvo_common::read_from_text(item, read_message_content);
  return r ? std::string("ok") : r.error();
}

std::string message_error(std::string_view text) {
  auto r = message_from_json(text);
  return r ? std::string("ok") : r.error();
}

const char* kAllTags =
    "expected one of `text`, `image`, `document`, `toolRequest`, `toolResponse`, `toolConfirmationRequest`, "
    "`actionRequired`, `thinking`, `redactedThinking`, `systemNotification`, `error`";

}  // namespace

TEST(MessageJson, WritesTheDocumentedForm) {
  auto m = with_text(new_user_message(), "hi");
  // created is taken from the message because its value isn't fixed by the test. A missing id is
  // written as null, not left out.
  EXPECT_EQ(to_compact_json(m), R"({"id":null,"role":"user","created":)" + std::to_string(m.created) +
                                    R"(,"content":[{"type":"text","text":"hi"}],"metadata":{"userVisible":true,"agentVisible":true}})");
  auto pretty = to_pretty_json(m);
  EXPECT_NE(pretty.find("\n  \"role\": \"user\",\n"), std::string::npos);
  // Json is ordered_json, whose objects compare as sequences, so this also fails when the two
  // forms put the same members in a different order.
  EXPECT_EQ(Json::parse(pretty), to_json_value(m));
}

TEST(MessageJson, OptionalMembers) {
  // Absent values aren't treated alike: a confirmation request without a prompt writes null, while
  // the name of a document, the metadata of a tool request and the data of a notification are left
  // out. Making these uniform would change the stored text.
  EXPECT_EQ(to_compact_json(MessageContent(ToolConfirmationRequest{"c1", "shell", Json::object(), std::nullopt})),
            R"({"type":"toolConfirmationRequest","id":"c1","toolName":"shell","arguments":{},"prompt":null})");
  EXPECT_EQ(to_compact_json(MessageContent(DocumentContent{"ZGF0YQ==", "application/pdf", std::nullopt})),
            R"({"type":"document","data":"ZGF0YQ==","mimeType":"application/pdf"})");
  mcp::CallToolRequestParams params;
  params.name = "shell";
  EXPECT_EQ(to_compact_json(MessageContent(ToolRequest{"r1", params, std::nullopt, std::nullopt})),
            R"({"type":"toolRequest","id":"r1","toolCall":{"status":"success","value":{"name":"shell"}}})");
  EXPECT_EQ(to_compact_json(MessageContent(SystemNotificationContent{SystemNotificationType::CreditsExhausted, "m", {}})),
            R"({"type":"systemNotification","notificationType":"creditsExhausted","msg":"m"})");
}

TEST(MessageJson, EveryKindRoundTrips) {
  // With a nested brace list, Json builds an object when each element is a pair that starts with a
  // string, so the first argument is {"k":1}. A list without such pairs, like Json{1, 2} further
  // down, is the array [1,2].
  mcp::CallToolRequestParams params{Json{{"k", 1}}, "shell", Json{{"cmd", "ls"}}};
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"out", std::nullopt, mcp::Annotations{std::vector{Role::User}, 0.5, "2025-01-01T00:00:00Z"}});
  result.content.push_back(mcp::EmbeddedResource{{"file:///a", "text/plain", "t", std::nullopt, std::nullopt}, {}, {}});
  result.content.push_back(mcp::ResourceLink{"file:///b", "b", "B", std::nullopt, "text/plain", 12, std::nullopt, std::nullopt});
  result.structured_content = Json{{"x", 1}};
  result.is_error = false;
  Message m = new_assistant_message();
  m.id = "msg_1";
  // Holds each of the eleven kinds in kAllTags, with actionRequired in its four forms, which makes
  // fourteen items. A new kind belongs here too, or this test says nothing about its round trip.
  m.content = {
      text_item("t"),
      ImageContent{"AAAA", "image/png", Json{{"m", true}}, std::nullopt},
      DocumentContent{"ZA==", "application/pdf", "doc.pdf"},
      ToolRequest{"r1", params, Json{{"thoughtSignature", "sig"}}, Json("meta")},
      ToolResponse{"r1", result, Json::object()},
      ToolConfirmationRequest{"c1", "shell", Json{{"a", 1}}, "ok?"},
      ActionRequired{ToolConfirmationData{"c2", "t", Json::object(), std::nullopt}},
      ActionRequired{ElicitationData{"e1", "name?", Json(nullptr)}},
      ActionRequired{ElicitationResponseData{"e1", Json{{"name", "x"}}, ElicitationAction::Decline}},
      ActionRequired{ToolConfirmationResponseData{"c2", Permission::AlwaysDeny}},
      ThinkingContent{"why", "sig"},
      RedactedThinkingContent{"xx"},
      SystemNotificationContent{SystemNotificationType::ProgressMessage, "p", Json{1, 2}},
      ErrorContent{MessageErrorKind::ContextLengthExceeded, "too long"},
  };
  m.metadata.usage = MessageUsage{1, 2, 3, 4, 5, 0.25, CostSource::ProviderReported, 10, 20, false};
  auto back = message_from_json(to_compact_json(m));
  ASSERT_THAT(back, HasValue());
  EXPECT_EQ(*back, m);
  auto from_value = message_from_json_value(to_json_value(m));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, m);
}

TEST(MessageJson, ToolErrorTextRoundTrip) {
  ToolRequest req{"r", ToolResult<mcp::CallToolRequestParams>(std::unexpect, mcp::ErrorData{-32602, "bad args", std::nullopt}),
                  std::nullopt, std::nullopt};
  auto written = to_compact_json(MessageContent(req));
  EXPECT_EQ(written, R"({"type":"toolRequest","id":"r","toolCall":{"status":"error","error":"-32602: bad args"}})");
  auto back = zelvo_common::read_from_text(written, read_message_content);
  ASSERT_TRUE(back);
  // Only one string is kept for a tool error, so the code can't come back as a field of its own.
  // The error -32602 with "bad args" is written as "-32602: bad args" and read as code -32603 with
  // that whole string as its message.
  const auto& err = std::get<ToolRequest>(*back).tool_call.error();
  EXPECT_EQ(err.code, -32603);
  EXPECT_EQ(err.message, "-32602: bad args");
  // Read and written again, any number of times, the stored text stays as it was.
  for (int rewrite = 0; rewrite < 3; ++rewrite) {
    // Were the code put in front each time, the second writing would give "-32603: -32602: bad
    // args" and the text would grow with every rewrite. tool_error_text prevents this by writing
    // an internal error's message unchanged when it already begins with a code.
    auto again = zelvo_common::read_from_text(to_compact_json(*back), read_message_content);
    ASSERT_TRUE(again);
    back = std::move(again);
    EXPECT_EQ(to_compact_json(*back), written);
  }
  EXPECT_EQ(tool_error_text(mcp::ErrorData{7, "m", Json{{"a", 1}}}), R"(7: m({"a":1}))");
}

// The stored text of a tool error: "<code>: <message>", with "(<data>)" after the message when
// the error has data; an internal error whose message already has that form is written as it is.
TEST(MessageJson, ToolErrorTexts) {
  struct Case {
    mcp::ErrorData error;
    const char* text;
  };
  // The shortcut needs all of this: code -32603, no data, and a message starting with a 32-bit
  // integer, a colon and a blank. 4294967296 is 2 to the 32nd, too large for 32 bits, so that
  // message gets the code in front. A minus sign is accepted, a plus sign isn't.
  const Case cases[] = {
      {{-32603, "disk on fire", std::nullopt}, "-32603: disk on fire"},
      {{-32603, "-32602: bad args", std::nullopt}, "-32602: bad args"},
      {{-32603, "-32603: disk on fire", std::nullopt}, "-32603: disk on fire"},
      {{-32603, "404: not found", std::nullopt}, "404: not found"},
      // not the written form: no code, no blank after the colon, a code beyond 32 bits, a sign
      {{-32603, ": x", std::nullopt}, "-32603: : x"},
      {{-32603, "-32602:bad", std::nullopt}, "-32603: -32602:bad"},
      {{-32603, "4294967296: x", std::nullopt}, "-32603: 4294967296: x"},
      {{-32603, "+5: x", std::nullopt}, "-32603: +5: x"},
      {{-32603, "a5: x", std::nullopt}, "-32603: a5: x"},
      // other codes and errors with data are always written whole
      {{-32602, "-32602: bad args", std::nullopt}, "-32602: -32602: bad args"},
      {{-32603, "-32602: bad args", Json{{"a", 1}}}, R"(-32603: -32602: bad args({"a":1}))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_error_text(c.error), c.text) << c.error.message;
    // Read back, the error is an internal one with the whole text as its message, and writes the same text.
    ToolResponse response{"r", ToolResult<mcp::CallToolResult>(std::unexpect, c.error), std::nullopt};
    auto back = zelvo_common::read_from_text(to_compact_json(MessageContent(response)), read_message_content);
    ASSERT_TRUE(back) << back.error();
    const auto& read = std::get<ToolResponse>(*back).tool_result.error();
    // Data is lost as a field as well: {"a":1} is now part of the message and the error reads back
    // with none. Each text in the table starts with a code, a colon and a blank, so the next line
    // finds it in the written form and leaves it alone.
    EXPECT_EQ(read, (mcp::ErrorData{-32603, c.text, std::nullopt}));
    EXPECT_EQ(tool_error_text(read), c.text);
  }
}

TEST(MessageJson, ResultObjectForms) {
  struct Case {
    const char* item;
    const char* result;
  };
  // The members present choose the form and the status is checked against it: an error member
  // alone needs "error", while value together with error is taken as a value and needs "success".
  // A status other than these two, or a value that can't be read, fits neither form and gives the
  // general message. Columns point at the closing brace of the result object, 74 in the first
  // case, where the item itself ends at 75.
  const Case cases[] = {
      {R"({"type":"toolRequest","id":"r","toolCall":{"status":"success","error":"x"}})",
       "Expected status 'error', got 'success' at line 1 column 74"},
      {R"({"type":"toolRequest","id":"r","toolCall":{"status":"error","value":{"name":"a"},"error":"x"}})",
       "Expected status 'success', got 'error' at line 1 column 93"},
      {R"({"type":"toolRequest","id":"r","toolCall":{"status":"ok"}})",
       "data did not match any variant of untagged enum ResultFormat at line 1 column 57"},
      {R"({"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[{"type":"video"}]}}})",
       "data did not match any variant of untagged enum ResultFormat at line 1 column 104"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_error(c.item), c.result) << c.item;
}

TEST(MessageJson, OlderStoredToolForms) {
  // Puts args into the item as raw JSON text, so a string argument has to bring its own quotes.
  // Returns a copy of the call, since the item it comes from ends with the lambda.
  auto call = [](const char* args) {
    auto r = zelvo_common::read_from_text(
        std::string(R"({"type":"toolRequest","id":"r","toolCall":{"status":"success","value":{"name":"shell","arguments":)") +
            args + "}}}",
        read_message_content);
    EXPECT_THAT(r, HasValue());
    return std::get<ToolRequest>(*r).tool_call.value();
  };
  // Arguments that aren't an object are wrapped under the key value: "ls" becomes {"value":"ls"}
  // and [1] becomes {"value":[1]}. Null counts as no arguments, and an object stays as it is.
  EXPECT_EQ(call(R"("ls")").arguments, (Json{{"value", "ls"}}));
  EXPECT_FALSE(call("null").arguments.has_value());
  EXPECT_EQ(call(R"({"cmd":"ls"})").arguments, (Json{{"cmd", "ls"}}));
  EXPECT_EQ(call("[1]").arguments, (Json{{"value", Json{1}}}));

  // Here the value is a bare list of items instead of an object with a content member. It becomes
  // the content, and the members the list can't express stay unset instead of getting defaults
  // such as false.
  auto r = zelvo_common::read_from_text(
      R"({"type":"toolResponse","id":"r","toolResult":{"status":"success","value":[{"type":"text","text":"done"}]}})",
      read_message_content);
  ASSERT_THAT(r, HasValue());
  const auto& res = std::get<ToolResponse>(*r).tool_result.value();
  ASSERT_EQ(res.content.size(), 1u);
  EXPECT_EQ(std::get<mcp::TextContent>(res.content[0]).text, "done");
  EXPECT_FALSE(res.is_error.has_value());
  EXPECT_FALSE(res.structured_content.has_value());
}

TEST(MessageJson, ContentListConversions) {
  auto m = message_from_json(message_json(R"([{"type":"reasoning","text":"why"}])"));
  ASSERT_THAT(m, HasValue());
  ASSERT_EQ(m->content.size(), 1u);
  EXPECT_EQ(std::get<ThinkingContent>(m->content[0]), (ThinkingContent{"why", ""}));
  // A reasoning item without text and a conversationCompacted item disappear without an error, so
  // a message can end up with no content at all and fewer items than its text lists: here two
  // become zero.
  auto dropped = message_from_json(message_json(R"([{"type":"reasoning"},{"type":"conversationCompacted","x":1}])"));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->content.empty());
  // Read on its own, a reasoning item is an unknown kind.
  EXPECT_EQ(content_error(R"({"type":"reasoning","text":"why"})").rfind("unknown variant `reasoning`", 0), 0u);
}

TEST(MessageJson, ContentErrors) {
  // The same unknown kind is reported in two places. In a message the column is 65, the closing
  // bracket of the list (47 characters before it plus 18 of its own), and the error gets a prefix;
  // read alone it is 15, the last quote of "video".
  EXPECT_EQ(message_error(message_json(R"([{"type":"video"}])")),
            std::string("Failed to deserialize MessageContent: unknown variant `video`, ") + kAllTags +
                " at line 1 column 65");
  EXPECT_EQ(content_error(R"({"type":"video"})"),
            std::string("unknown variant `video`, ") + kAllTags + " at line 1 column 15");
  EXPECT_EQ(content_error(R"("text")"),
            "invalid type: string \"text\", expected internally tagged enum MessageContentBlock at line 1 column 6");
  EXPECT_EQ(content_error(R"({"text":"a"})"), "missing field `type` at line 1 column 12");
  // Column 32 is the end of the second text key, so the duplicate is refused before its value is
  // read.
  EXPECT_EQ(content_error(R"({"type":"text","text":"a","text":"b"})"), "duplicate field `text` at line 1 column 32");
  EXPECT_EQ(content_error(R"({"type":"actionRequired","data":5})"),
            "invalid type: integer `5`, expected internally tagged enum ActionRequiredData at line 1 column 33");
  EXPECT_EQ(content_error(R"({"type":"actionRequired","data":{"actionType":"elicitation","id":"e","message":"m"}})"),
            "missing field `requested_schema` at line 1 column 83");
  EXPECT_EQ(content_error(R"({"type":"error","kind":"fatal","message":"m"})").rfind(
                "unknown variant `fatal`, expected one of `authentication`, `contextLengthExceeded`, `creditsExhausted`, `other`", 0),
            0u);
}

TEST(MessageJson, MessageMemberRules) {
  // Missing members come to light at the closing brace, here column 40, after the members present
  // have been read. id is absent too but isn't complained about, because it is optional.
  EXPECT_EQ(message_error(R"({"role":"user","created":1,"content":[]})"), "missing field `metadata` at line 1 column 40");
  EXPECT_EQ(message_error(R"({"role":"system","created":1,"content":[],"metadata":{"userVisible":true,"agentVisible":true}})"),
            "unknown variant `system`, expected `user` or `assistant` at line 1 column 16");
  EXPECT_EQ(message_error(R"({"role":"user","created":1.5,"content":[],"metadata":{"userVisible":true,"agentVisible":true}})"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 28");
  auto no_id = message_from_json(R"({"id":null,"role":"user","created":-1,"content":[],"metadata":{"userVisible":true,"agentVisible":true}})");
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->id.has_value());
  EXPECT_EQ(no_id->created, -1);
}

TEST(MessageJson, TagAnywhereAndUnknownMembersDropped) {
  // type stands last here, so the reader has to keep the earlier members until it knows the kind.
  // Writing puts type first again, and extra is gone because the record has no field for it.
  auto a = zelvo_common::read_from_text(R"({"text":"a","extra":{"x":1},"type":"text"})", read_message_content);
  ASSERT_TRUE(a);
  EXPECT_EQ(to_compact_json(*a), R"({"type":"text","text":"a"})");
}

TEST(MessageJson, ElicitationResponseDefaultsToAccept) {
  auto r = zelvo_common::read_from_text(
      R"({"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"e","user_data":null}})",
      read_message_content);
  ASSERT_THAT(r, HasValue());
  // The missing action is filled in on reading and then written out, so this text isn't the one
  // that was read. user_data null is a value and stays.
  EXPECT_EQ(to_compact_json(*r),
            R"({"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"e","user_data":null,"action":"accept"}})");
}

TEST(MessageJson, CleansTextOnlyInsideMessages) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = zelvo_common::log_target("zelvo_provider_types::message");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);

  std::string dirty_text = R"({"type":"text","text":"a)" + kTagA + R"("})";
  auto m = message_from_json(message_json("[" + dirty_text + "]"));
  ASSERT_THAT(m, HasValue());
  EXPECT_EQ(std::get<TextContent>(m->content[0]).text, "a");
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unicode Tags sanitized during Message deserialization"), std::string::npos);
  // One character was removed, yet the count is 4, which is the length of kTagA in bytes.
  EXPECT_NE(lines[0].find("removed_count=4"), std::string::npos);

  // On its own a text item keeps the tag; a tool response is cleaned wherever it is read.
  auto alone = zelvo_common::read_from_text(dirty_text, read_message_content);
  EXPECT_EQ(std::get<TextContent>(*alone).text, "a" + kTagA);
  auto response = zelvo_common::read_from_text(
      R"({"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[{"type":"text","text":"x)" +
          kTagA + R"("}]}}})",
      read_message_content);
  ASSERT_THAT(response, HasValue());
  EXPECT_EQ(std::get<mcp::TextContent>(std::get<ToolResponse>(*response).tool_result->content[0]).text, "x");
  // Still the one line from the message above: neither the kept tag nor the cleaned tool response
  // logged anything to this target.
  EXPECT_EQ(sink->last_formatted().size(), 1u);
  logger->sinks().pop_back();
}

TEST(MessageJson, MutatedInputNeverCrashes) {
  Message m = with_text(new_assistant_message(), "text");
  mcp::CallToolRequestParams params{std::nullopt, "shell", Json{{"cmd", "ls"}}};
  m.content.push_back(ToolRequest{"r1", params, std::nullopt, std::nullopt});
  m.content.push_back(ActionRequired{ElicitationData{"e", "q", Json{{"type", "object"}}}});
  m.metadata.usage = MessageUsage{1, 2, 3, std::nullopt, std::nullopt, 0.5, CostSource::Estimated, 7, 8, true};
  const std::string good = to_compact_json(m);
  ASSERT_TRUE(message_from_json(good));
  // Every truncation, and single-byte replacements with characters that matter to JSON, must
  // give a value or an error, never a crash or a partial record.
  std::size_t failures = 0;
  for (std::size_t cut = 0; cut < good.size(); ++cut) failures += message_from_json(good.substr(0, cut)) ? 0 : 1;
  // good ends with the brace that closes the message, so each shorter piece, the empty one
  // included, is incomplete and has to fail; the count of failures must equal the number of cuts.
  EXPECT_EQ(failures, good.size());
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', 'x', '\\', '\0', '\x80'};
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (char r : replacements) {
      std::string bad = good;
      bad[i] = r;
      auto result = message_from_json(bad);
      if (result) {
        // A changed byte inside a text or number can still leave a valid message. Its role can't
        // have changed, since no single byte turns assistant into user and a damaged role key
        // leaves the role missing.
        EXPECT_EQ(result->role, Role::Assistant);
      }
    }
  }
}

TEST(MessageJson, HostileInputFailsCleanly) {
  // The 200 nested lists go past the depth limit, and the error has to name that limit rather than
  // the wrong type of the item, so reading stops before the full depth is reached.
  std::string deep = message_json(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(message_error(deep).rfind("recursion limit exceeded", 0), 0u);
  EXPECT_NE(message_error(R"({"role":"user",)"), "ok");
  EXPECT_NE(message_error("[]"), "ok");
  EXPECT_NE(message_error(message_json(R"([{"type":"toolResponse","id":5,"toolResult":{}}])")), "ok");
}

// Every record of a message reports the first bad value in document order, before a bad value of
// a member declared earlier that stands later, and before any missing member.
TEST(MessageJson, FirstBadValueInDocumentOrderWins) {
  // In the first entry the bad metadata at column 13 wins over the bad role after it, though role
  // comes first in the written form. In the last entry both role and metadata are missing, and
  // role is the one named.
  const std::pair<const char*, const char*> messages[] = {
      {R"({"metadata":5,"role":"x"})", "invalid type: integer `5`, expected struct MessageMetadata at line 1 column 13"},
      {R"({"content":5})", "invalid type: integer `5`, expected a sequence at line 1 column 12"},
      {R"({"created":1,"id":2})", "invalid type: integer `2`, expected a string at line 1 column 19"},
      {R"({"created":1,"content":[]})", "missing field `role` at line 1 column 26"},
  };
  for (const auto& [text, error] : messages) EXPECT_EQ(message_error(text), error) << text;
  // A bad value is reported even when the tag that names its kind comes later: in the last entry
  // permission ends at column 53, ahead of actionType, and is still the error given.
  const std::pair<const char*, const char*> items[] = {
      {R"({"type":"document","name":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"type":"thinking","signature":5,"thinking":6})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"type":"systemNotification","msg":5})", "invalid type: integer `5`, expected a string at line 1 column 36"},
      {R"({"type":"error","message":1,"kind":"x"})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"type":"toolRequest","metadata":5})", "invalid type: integer `5`, expected a map at line 1 column 34"},
      {R"({"type":"toolConfirmationRequest","prompt":1,"id":2})",
       "invalid type: integer `1`, expected a string at line 1 column 44"},
      {R"({"type":"actionRequired","data":{"actionType":"elicitation","message":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 71"},
      {R"({"type":"actionRequired","data":{"actionType":"elicitationResponse","action":"no","id":1}})",
       "unknown variant `no`, expected one of `accept`, `decline`, `cancel` at line 1 column 81"},
      {R"({"type":"actionRequired","data":{"permission":"never","actionType":"toolConfirmationResponse"}})",
       "unknown variant `never`, expected one of `always_allow`, `allow_once`, `cancel`, `deny_once`, `always_deny` "
       "at line 1 column 53"},
  };
  for (const auto& [text, error] : items) EXPECT_EQ(content_error(text), error) << text;
}

// Each kind of item, and messages, written and read back: the same record. Members without a
// value, defaults and values that need care (null data, an absent prompt) included. (A tool error
// is written as its text only; ToolErrorTextRoundTrip shows what it reads back as.)
TEST(MessageJson, WrittenRecordsReadBackEqual) {
  // Several entries are close pairs that must not run together: an empty prompt and an absent one,
  // empty metadata and none, null user data and an empty list.
  const MessageContent items[] = {
      DocumentContent{"", "", std::nullopt},
      ToolRequest{"r", mcp::CallToolRequestParams{std::nullopt, "t", std::nullopt}, std::nullopt, std::nullopt},
      ToolRequest{"r", mcp::CallToolRequestParams{Json::object(), "t", Json{{"k", 1}}}, Json::object(), Json("m")},
      ToolResponse{"r", mcp::CallToolResult{}, std::nullopt},
      ToolConfirmationRequest{"c", "t", Json::object(), std::nullopt},
      ToolConfirmationRequest{"c", "t", Json{{"a", {1, 2}}}, ""},
      ActionRequired{ElicitationData{"e", "", Json{{"type", "object"}}}},
      ActionRequired{ElicitationResponseData{"e", Json(nullptr), ElicitationAction::Accept}},
      ActionRequired{ElicitationResponseData{"e", Json::array(), ElicitationAction::Cancel}},
      ActionRequired{ToolConfirmationResponseData{"c", Permission::AllowOnce}},
      ThinkingContent{"", ""},
      RedactedThinkingContent{""},
      SystemNotificationContent{SystemNotificationType::CreditsExhausted, "m", std::nullopt},
      SystemNotificationContent{SystemNotificationType::ThinkingMessage, "m", Json("d")},
      ErrorContent{MessageErrorKind::Authentication, ""},
      ErrorContent{MessageErrorKind::Other, "m"},
  };
  for (const auto& item : items) {
    SCOPED_TRACE(to_compact_json(item));
    // A std::expected equals a plain value only when it holds one and the two match, so a failed
    // read shows up here as a difference without a check of its own.
    EXPECT_EQ(zelvo_common::read_from_text(to_compact_json(item), read_message_content), item);
    EXPECT_EQ(zelvo_common::read_from_value(to_json_value(item), read_message_content), item);
  }
  Message plain = new_user_message();
  plain.created = -5;
  Message full = new_assistant_message();
  full.id = "m";
  full.content = {items, items + std::size(items)};
  full.metadata.steer = true;
  for (const auto& m : {plain, full}) {
    SCOPED_TRACE(to_compact_json(m));
    EXPECT_EQ(message_from_json(to_pretty_json(m)), m);
    EXPECT_EQ(message_from_json_value(to_json_value(m)), m);
  }
}

namespace {

using ContentRead = std::expected<std::vector<MessageContent>, std::string>;

// The yardstick for content_list_from_json. Both return a list or an error string, so two results
// are equal only if the records, or the error texts with their columns, are the same.
ContentRead content_through_tree(std::string_view text) {
  return zelvo_common::read_from_text(text, read_message_content_list);
}

// Besides each kind of item, this covers strings with quotes, line breaks and bytes beyond ASCII,
// resources with different members set, and tool errors with and without data. A new kind belongs
// here as well, so that the two readers are compared on it.
std::vector<MessageContent> every_kind_of_item() {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"out \xC3\xA9\n\t\"q\"", std::nullopt,
                                            mcp::Annotations{std::vector{Role::User, Role::Assistant}, 0.5, "t"}});
  result.content.push_back(mcp::ImageContent{"AAAA", "image/png", Json{{"m", 1}}, std::nullopt});
  result.content.push_back(mcp::EmbeddedResource{{"file:///a", "text/plain", "t", std::nullopt, std::nullopt}, {}, {}});
  result.content.push_back(mcp::EmbeddedResource{{"file:///b", std::nullopt, std::nullopt, "Yg==", Json::object()}, {}, {}});
  result.content.push_back(mcp::ResourceLink{"file:///c", "c", "C", "d", "text/plain", 12, std::nullopt, std::nullopt});
  result.structured_content = Json{{"x", {1, 2}}};
  result.is_error = true;
  return {
      text_item("plain"),
      MessageContent(mcp::TextContent{"caf\xC3\xA9", Json{{"k", "v"}}, mcp::Annotations{std::nullopt, 1.0, std::nullopt}}),
      ImageContent{"AAAA", "image/png", std::nullopt, std::nullopt},
      DocumentContent{"ZA==", "application/pdf", "doc.pdf"},
      ToolRequest{"r1", mcp::CallToolRequestParams{Json{{"k", 1}}, "shell", Json{{"cmd", "ls"}, {"n", {1, 2.5}}}},
                  Json{{"thoughtSignature", "sig"}}, Json("meta")},
      ToolRequest{"r2", ToolResult<mcp::CallToolRequestParams>(std::unexpect, mcp::ErrorData{-32602, "bad", std::nullopt}),
                  std::nullopt, std::nullopt},
      ToolResponse{"r1", result, Json::object()},
      ToolResponse{"r2", ToolResult<mcp::CallToolResult>(std::unexpect, mcp::ErrorData{-32603, "boom", Json{{"a", 1}}}),
                   std::nullopt},
      ToolConfirmationRequest{"c7", "editor", Json{{"path", "a.txt"}, {"lines", {1, 2}}}, std::nullopt},
      ActionRequired{ToolConfirmationData{"c8", "editor", Json{{"path", "b"}}, "sure?"}},
      ActionRequired{ElicitationData{"e7", "which file?", Json{{"type", "object"}, {"required", {"path"}}}}},
      ActionRequired{ElicitationResponseData{"e7", Json::array(), ElicitationAction::Cancel}},
      ActionRequired{ToolConfirmationResponseData{"c8", Permission::AllowOnce}},
      ThinkingContent{"because \xE2\x80\x94 it reads", ""},
      RedactedThinkingContent{"opaque=="},
      SystemNotificationContent{SystemNotificationType::InlineMessage, "note", std::nullopt},
      ErrorContent{MessageErrorKind::Authentication, "denied"},
  };
}

}  // namespace

// Content lists from text are read straight, without a tree of the whole: every kind of item
// reads back as written, and the results, values and errors, are those of the tree's reader,
// forms the straight path leaves to the tree included.
TEST(MessageJson, ContentListsFromTextReadAsThroughTheTree) {
  const auto items = every_kind_of_item();
  std::string written;
  // The writer fills written. Its output has to be the compact form, because the text is compared
  // with to_compact_json below.
  zelvo_common::TextJsonWriter w(written, false);
  write_json(w, items);
  auto straight = content_list_from_json(written);
  ASSERT_THAT(straight, HasValue());
  // The comparison is with the tree's reading and not with items, because tool errors change on
  // the way: -32602 with "bad" comes back as -32603 with "-32602: bad".
  EXPECT_EQ(*straight, content_through_tree(written).value());
  // Tool errors come back as their stored text; everything else as it was.
  EXPECT_EQ(to_compact_json(*straight), written);

  // Forms that differ from what write_json gives: members in another order, value together with
  // error, duplicate keys, wrong types, text after the list. The raw strings pass escapes on to
  // the parser, and the pair DB40 DC41 stands for U+E0041: (0xDB40 - 0xD800) * 0x400 + 0x41 +
  // 0x10000. Some entries are valid and some aren't; the test doesn't say which, it asks for the
  // same answer from both readers.
  const std::string irregular[] = {
      R"([{"id":"r","type":"toolRequest","toolCall":{"status":"success","value":{"name":"t"}}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"value":{"content":[]},"status":"success"}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"error","error":"-32603: boom"}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[]},"error":"x"}}])",
      R"([{"type":"toolRequest","id":"r","toolCall":{"status":"success","value":{"name":"t","arguments":5}}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"success","value":[{"type":"text","text":"old"}]}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"failure","value":{"content":[]}}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[]},"value":{}}}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[{"type":"text","text":"a\udb40\udc41b"}]}}}])",
      R"([{"type":"text","text":"e\u0301\udb40\udc41"}])",
      R"([{"type":"actionRequired","data":{"permission":"cancel","actionType":"toolConfirmationResponse","id":"c"}}])",
      R"([{"type":"actionRequired","data":{"actionType":"elicitationResponse","id":"e","user_data":1,"action":null}}])",
      R"([{"type":"text","text":"a","text":"b"}])",
      R"([{"type":"text","type":"text","text":"b"}])",
      R"([{"type":"video"}])",
      R"([{"type":"reasoning","text":"why"}])",
      R"([{"type":"toolRequest","id":"r","toolCall":{"status":"success","value":{"name":"t"}},"metadata":5}])",
      R"([{"type":"toolResponse","id":"r","toolResult":{"status":"success","value":{"content":[{"type":"text"}]}}}])",
      R"([{"type":"text","text":"a"}] [])",
      R"({"type":"text","text":"a"})",
  };
  for (const auto& text : irregular) EXPECT_EQ(content_list_from_json(text), content_through_tree(text)) << text;

  // Every truncation, and single-byte changes everywhere.
  for (std::size_t cut = 0; cut < written.size(); ++cut) {
    const auto text = written.substr(0, cut);
    // ASSERT ends the test at the first difference; with EXPECT one fault could print a long text
    // for a great many positions.
    ASSERT_EQ(content_list_from_json(text), content_through_tree(text)) << text;
  }
  const char replacements[] = {'"', '}', ']', ',', ':', 'x', '\\', '\x80'};
  for (std::size_t i = 0; i < written.size(); ++i) {
    for (char r : replacements) {
      std::string text = written;
      text[i] = r;
      ASSERT_EQ(content_list_from_json(text), content_through_tree(text)) << text;
    }
  }
}

TEST(ContentDisplayText, EveryKind) {
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = Json{{"command", "ls"}, {"n", 2}};
  mcp::CallToolRequestParams bare_call;
  bare_call.name = "noop";
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"a", {}, {}});
  result.content.push_back(mcp::TextContent{"b", {}, {}});
  const mcp::ErrorData failure{-32603, "broke", std::nullopt};
  // Arguments are shown as indented JSON, and a call without them shows null. A tool response
  // shows how many items it holds, two here, not their text; signatures, redacted data and the
  // kind of an error don't appear.
  const struct {
    MessageContent item;
    std::string text;
  } cases[] = {
      {text_item("plain"), "plain"},
      {ImageContent{"aGk=", "image/png", {}, {}}, "[Image: image/png]"},
      {DocumentContent{"ZA==", "application/pdf", std::nullopt}, "[Document: application/pdf]"},
      {DocumentContent{"ZA==", "application/pdf", "r.pdf"}, "[Document: r.pdf (application/pdf)]"},
      {ToolRequest{"c1", call, std::nullopt, std::nullopt},
       "[ToolRequest: Tool: shell, Args: {\n  \"command\": \"ls\",\n  \"n\": 2\n}]"},
      {ToolRequest{"c2", bare_call, std::nullopt, std::nullopt}, "[ToolRequest: Tool: noop, Args: null]"},
      {ToolRequest{"c3", std::unexpected(failure), std::nullopt, std::nullopt},
       "[ToolRequest: Invalid tool call: " + tool_error_text(failure) + "]"},
      {ToolResponse{"c1", result, std::nullopt}, "[ToolResponse: 2 content item(s)]"},
      {ToolResponse{"c1", std::unexpected(failure), std::nullopt}, "[ToolResponse: Error: " + tool_error_text(failure) + "]"},
      {ToolConfirmationRequest{"c1", "shell", Json::object(), std::nullopt}, "[ToolConfirmationRequest: shell]"},
      {ActionRequired{ToolConfirmationData{"c1", "shell", Json::object(), std::nullopt}},
       "[ActionRequired: ToolConfirmation for shell]"},
      {ActionRequired{ElicitationData{"e1", "Which?", Json::object()}}, "[ActionRequired: Elicitation - Which?]"},
      {ActionRequired{ElicitationResponseData{"e1", Json::object(), ElicitationAction::Accept}},
       "[ActionRequired: ElicitationResponse for e1]"},
      {ActionRequired{ToolConfirmationResponseData{"c1", Permission::DenyOnce}},
       "[ActionRequired: ToolConfirmationResponse for c1]"},
      {ThinkingContent{"hmm", "sig"}, "[Thinking: hmm]"},
      {RedactedThinkingContent{"x"}, "[RedactedThinking]"},
      {SystemNotificationContent{SystemNotificationType::InlineMessage, "note", std::nullopt},
       "[SystemNotification: note]"},
      {ErrorContent{MessageErrorKind::Other, "boom"}, "[Error: boom]"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_display_text(c.item), c.text);
}
