/*
 * Runs lists of messages through the chat formatter and compares the resulting JSON as exact text,
 * so the order of keys and entries counts as much as the values. Small builders make the messages
 * and tool results, convert() dumps the formatter's entries as one array, and the tables pair each
 * input with its options and expected text. The later tests check a merge entry by entry and use
 * files in a temporary directory to see which paths in a text are taken for pictures.
 */
#include "zelvo-provider-types/formats/openai_chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-provider-types/image_path.hpp"

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;

Message user(std::vector<MessageContent> content) {
  Message m;
  m.role = Role::User;
  m.content = std::move(content);
  return m;
}
Message assistant(std::vector<MessageContent> content) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(content);
  return m;
}
MessageContent text(std::string t) { return TextContent{std::move(t), std::nullopt, std::nullopt}; }
// The data is handed over as base64 text already; the expected data URLs repeat it unchanged after
// "base64,".
MessageContent image(std::string data = "QUJD", std::string mime = "image/png") {
  return ImageContent{std::move(data), std::move(mime), std::nullopt, std::nullopt};
}
// The name is optional because the notice for a document that is not sent quotes it when there is
// one and otherwise shows just the type in parentheses.
MessageContent doc(std::string mime, std::optional<std::string> name = std::nullopt) {
  return DocumentContent{"UERG", std::move(mime), std::move(name)};
}
MessageContent think(std::string t) { return ThinkingContent{std::move(t), "sig"}; }
// Passing std::nullopt for args is not the same input as the default empty object, yet both are
// expected to go out as the string "{}".
MessageContent call(std::string id, std::string name, std::optional<Json> args = Json::object(),
                    std::optional<Json> metadata = std::nullopt) {
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = mcp::CallToolRequestParams{std::nullopt, std::move(name), std::move(args), std::nullopt, std::nullopt};
  r.metadata = std::move(metadata);
  r.meta = Json{{"zelvo.toolCall.providerIndex", 0}};  // never sent
  return r;
}
// Holds an error in place of the call's parameters, so there is no tool name to send. The entry is
// still expected in the list, under "unparseable_tool_call" with empty arguments, which keeps its
// id there for a result to refer to.
MessageContent failed_call(std::string id) {
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt});
  return r;
}
// The items keep their order, and their texts are joined by one space in the tool entry.
MessageContent result(std::string id, std::vector<mcp::Content> items) {
  ToolResponse r;
  r.id = std::move(id);
  r.tool_result = mcp::CallToolResult{std::move(items), std::nullopt, std::nullopt, std::nullopt, Json::object()};
  return r;
}
// Optional data is expected in parentheses straight after the message: code 7, "bad" and {"a":1}
// give "7: bad({"a":1})".
MessageContent result_error(std::string id, std::int32_t code, std::string message, std::optional<Json> data) {
  ToolResponse r;
  r.id = std::move(id);
  r.tool_result = std::unexpected(mcp::ErrorData{code, std::move(message), std::move(data)});
  return r;
}
mcp::Content item_text(std::string t) { return mcp::TextContent{std::move(t), std::nullopt, std::nullopt}; }
mcp::Content item_image() { return mcp::ImageContent{"SU1H", "image/jpeg", std::nullopt, std::nullopt}; }
mcp::Content item_audio() { return mcp::AudioContent{"QQ==", "audio/wav", std::nullopt, std::nullopt}; }
// A caller must split the literal where a letter from a to f follows a hex escape, as the row for
// hidden tag characters does before "cret": \x takes in every hex digit after it, so "\x81c" would
// be one number too large for a char.
mcp::Content item_resource_text(std::string text) {
  mcp::EmbeddedResource r;
  r.resource.uri = "file:///t";
  r.resource.text = std::move(text);
  return r;
}
// The blob may be anything, which lets the table try three ways: base64 of "plain" is sent as
// "plain", text that is not base64 goes out as it stands, and decoded bytes that are not UTF-8,
// such as FF FE, give a note with the type and the size of 2 bytes.
mcp::Content item_blob(std::string blob, std::optional<std::string> mime = std::nullopt) {
  mcp::EmbeddedResource r;
  r.resource.uri = "file:///x";
  r.resource.blob = std::move(blob);
  r.resource.mime_type = std::move(mime);
  return r;
}

// Starts from Json::array() because a default Json is null, and an empty message list would then
// dump as "null" instead of "[]". The ordered JSON type keeps keys in insertion order, which the
// expected strings rely on.
std::string convert(const std::vector<Message>& messages, MessageFormatOptions options = {}) {
  Json out = Json::array();
  for (auto& entry : format_messages_openai(messages, ImageFormat::OpenAi, options)) out.push_back(entry);
  return out.dump();
}

const MessageFormatOptions kVision{.preserves_thinking = false, .supports_vision = true,
                                   .thinking_preservation_format = std::nullopt};
// No format is named here, and the tables still expect the reasoning under "reasoning_content",
// the same place that the ReasoningContent format gives it.
const MessageFormatOptions kThinking{.preserves_thinking = true, .supports_vision = false,
                                     .thinking_preservation_format = std::nullopt};

// An empty {} for the options takes the defaults of MessageFormatOptions, under which the rows
// expect neither pictures nor reasoning to be sent.
struct Case {
  const char* name;
  std::vector<Message> messages;
  MessageFormatOptions options;
  const char* expected;
};

// The shape of "content" depends on what the message holds. Text alone gives a string, with the
// pieces joined by a newline and empty ones skipped, so "a", "" and "b" give "a\nb"; a picture or
// a PDF that is sent turns it into an array of typed parts. A message left with nothing to send
// gives no entry, whereas an assistant turn holding only calls keeps its entry with a null
// content.
TEST(OpenAiChat, ConversionTable) {
  // Each tool result becomes an entry of its own with a string as content. With vision on, that
  // string gets a notice and the picture follows in a user entry after the message's tool entries:
  // results c1 with a picture and c2 with text give tool c1, tool c2, then the picture. An audio
  // item leaves an empty piece, and joining "a", "" and "b" by spaces gives the two spaces in "a
  // b".
  const std::vector<Case> cases = {
      {"empty", {}, {}, "[]"},
      {"one text", {user({text("hi")})}, {}, R"([{"role":"user","content":"hi"}])"},
      {"two texts joined", {user({text("a"), text(""), text("b")})}, {}, R"([{"role":"user","content":"a\nb"}])"},
      {"nothing to send",
       {user({ToolConfirmationRequest{"c", "t", Json::object(), std::nullopt}, text("")}), user({})},
       {},
       "[]"},
      {"assistant tool call only",
       {assistant({call("call_1", "dev.read file", Json{{"path", "/a"}, {"n", 2}})})},
       {},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"dev_read_file","arguments":"{\"path\":\"/a\",\"n\":2}"}}]}])"},
      {"call without arguments and a failed call",
       {assistant({text("ok"), call("c1", "t", std::nullopt), failed_call("c2")})},
       {},
       R"([{"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}},{"id":"c2","type":"function","function":{"name":"unparseable_tool_call","arguments":"{}"}}]}])"},
      {"metadata flattened, id replaced in place",
       {assistant({call("c1", "t", Json::object(), Json{{"thoughtSignature", "s"}, {"id", "other"}})})},
       {},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"other","type":"function","function":{"name":"t","arguments":"{}"},"thoughtSignature":"s"}]}])"},
      {"image with vision", {user({text("see"), image()})}, kVision,
       R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}])"},
      {"image without vision", {user({text("see"), image()})}, {},
       R"([{"role":"user","content":"see\n[image omitted: model does not support vision]"}])"},
      {"image in assistant message", {assistant({image()})}, kVision,
       R"([{"role":"assistant","content":"[Image content removed - not supported in assistant messages]"}])"},
      {"pdf in user message", {user({doc("application/pdf", "a.pdf")})}, {},
       R"([{"role":"user","content":[{"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,UERG"}}]}])"},
      {"documents that are not sent",
       {user({doc("text/plain", "notes.txt"), doc("Application/PDF")}), assistant({doc("application/pdf")})},
       {},
       R"([{"role":"user","content":"[document \"notes.txt\" (text/plain) not sent: only application/pdf documents can be sent to this provider]\n[document (Application/PDF) not sent: only application/pdf documents can be sent to this provider]"},{"role":"assistant","content":"[document (application/pdf) not sent: documents can only be sent in user messages]"}])"},
      {"tool result with text and image, vision", {user({result("c1", {item_text("done"), item_image()})})}, kVision,
       R"([{"role":"tool","content":"done This tool result included an image that is uploaded in the next message.","tool_call_id":"c1"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SU1H"}}]}])"},
      {"tool result with image, no vision", {user({result("c1", {item_image()})})}, {},
       R"([{"role":"tool","content":"This tool result included an image that was omitted as the model does not support vision.","tool_call_id":"c1"}])"},
      {"audio leaves an empty piece; resources decoded",
       {user({result("c1", {item_text("a"), item_audio(), item_text("b")}),
              result("c2", {item_blob(zelvo_common::base64_encode("plain")), item_blob("not base64!"),
                            item_blob(zelvo_common::base64_encode("\xFF\xFE"), "image/x")})})},
       {},
       R"([{"role":"tool","content":"a  b","tool_call_id":"c1"},{"role":"tool","content":"plain not base64! [Binary content (image/x) - 2 bytes]","tool_call_id":"c2"}])"},
      {"hidden tag characters removed from resources",
       {user({result("c1", {item_resource_text("se\xF3\xA0\x81\x81" "cret"),
                            item_blob(zelvo_common::base64_encode("x\xF3\xA0\x81\x81y"))})})},
       {},
       R"([{"role":"tool","content":"secret xy","tool_call_id":"c1"}])"},
      {"tool errors", {user({result_error("c1", -32603, "boom", std::nullopt), result_error("c2", 7, "bad", Json{{"a", 1}})})},
       {},
       R"x([{"role":"tool","content":"The tool call returned the following error:\n-32603: boom","tool_call_id":"c1"},{"role":"tool","content":"The tool call returned the following error:\n7: bad({\"a\":1})","tool_call_id":"c2"}])x"},
      {"text before tool entries, pictures after them",
       {user({result("c1", {item_image()}), text("next"), result("c2", {item_text("x")})})},
       kVision,
       R"([{"role":"user","content":"next"},{"role":"tool","content":"This tool result included an image that is uploaded in the next message.","tool_call_id":"c1"},{"role":"tool","content":"x","tool_call_id":"c2"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SU1H"}}]}])"},
      {"thinking dropped without preservation", {assistant({think("R"), call("c1", "t")})}, {},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}]}])"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which of the
  // long strings differed.
  for (const auto& c : cases) EXPECT_EQ(convert(c.messages, c.options), c.expected) << c.name;
}

// With reasoning kept, the format decides where it goes. ContentXml wraps it in a think block
// inside the content, and ContentPrepend puts it first with a blank line after it, so "R" and
// "old" give "R\n\nold". If the content is an array, the prepended reasoning becomes a new first
// text part instead.
TEST(OpenAiChat, ThinkingPreservationTable) {
  const MessageFormatOptions xml{.preserves_thinking = true, .supports_vision = false,
                                 .thinking_preservation_format = ThinkingPreservationFormat::ContentXml};
  const MessageFormatOptions prepend{.preserves_thinking = true, .supports_vision = false,
                                     .thinking_preservation_format = ThinkingPreservationFormat::ContentPrepend};
  const MessageFormatOptions kept{.preserves_thinking = true, .supports_vision = false,
                                  .thinking_preservation_format = ThinkingPreservationFormat::ReasoningContent};
  // Reasoning from an assistant turn that holds nothing else is carried to the next assistant turn
  // and joined with a look at the overlap. "A" then "B" gives "AB"; "A" then "AB" stays "AB"
  // because the new text already starts with the carried one; "AB" then "B" stays "AB" because the
  // carried one already ends with the new. A user message in between drops the carried piece.
  const std::vector<Case> cases = {
      {"carried reasoning joins the next turn", {assistant({think("A")}), assistant({think("B"), text("t")})},
       kThinking, R"([{"role":"assistant","content":"t","reasoning_content":"AB"}])"},
      {"carried reasoning not doubled", {assistant({think("A")}), assistant({think("AB"), text("t")})}, kThinking,
       R"([{"role":"assistant","content":"t","reasoning_content":"AB"}])"},
      {"carried reasoning that already ends with the turn's",
       {assistant({think("AB")}), assistant({think("B"), text("t")})}, kThinking,
       R"([{"role":"assistant","content":"t","reasoning_content":"AB"}])"},
      {"carried reasoning does not cross a user message",
       {assistant({think("A")}), user({text("q")}), assistant({text("t")})}, kThinking,
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"t"}])"},
      {"tool-call turns with the same reasoning merged",
       {assistant({think("R"), call("c1", "t")}), user({result("c1", {item_text("r1")})}),
        assistant({think("R"), call("c2", "t")}), user({result("c2", {item_text("r2")})})},
       kThinking,
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}},{"id":"c2","type":"function","function":{"name":"t","arguments":"{}"}}],"reasoning_content":"R"},{"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"tool","content":"r2","tool_call_id":"c2"}])"},
      {"different reasoning not merged",
       {assistant({think("R"), call("c1", "t")}), user({result("c1", {item_text("r1")})}),
        assistant({think("S"), call("c2", "t")})},
       kThinking,
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}],"reasoning_content":"R"},{"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"t","arguments":"{}"}}],"reasoning_content":"S"}])"},
      {"last reasoning goes to a following tool-call turn",
       {assistant({think("R"), text("a")}), assistant({call("c1", "t")})}, kThinking,
       R"([{"role":"assistant","content":"a","reasoning_content":"R"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}],"reasoning_content":"R"}])"},
      {"last reasoning stops at a user message",
       {assistant({think("R"), text("a")}), user({result("x", {})}), assistant({call("c1", "t")})}, kThinking,
       R"([{"role":"assistant","content":"a","reasoning_content":"R"},{"role":"tool","content":"","tool_call_id":"x"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}]}])"},
      {"user thinking with text kept, alone dropped", {user({think("u"), text("q")}), user({think("only")})},
       kThinking, R"([{"role":"user","content":"q","reasoning_content":"u"}])"},
      {"xml fold of a null content", {assistant({think("R"), call("c1", "t")})}, xml,
       R"([{"role":"assistant","content":"<think>\nR\n</think>","tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}]}])"},
      {"prepend fold of a text", {assistant({think("R"), text("old")})}, prepend,
       R"([{"role":"assistant","content":"R\n\nold"}])"},
      {"prepend fold of an array", {user({think("R"), image()})},
       MessageFormatOptions{.preserves_thinking = true, .supports_vision = true,
                            .thinking_preservation_format = ThinkingPreservationFormat::ContentPrepend},
       R"([{"role":"user","content":[{"type":"text","text":"R\n\n"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}])"},
      {"reasoning_content format keeps the key", {assistant({think("R"), text("old")})}, kept,
       R"([{"role":"assistant","content":"old","reasoning_content":"R"}])"},
  };
  // Merging needs equal reasoning: calls c1 and c2 under "R" share one assistant entry with both
  // results after it, while "R" followed by "S" stays two entries. A tool-call turn without
  // reasoning takes that of the assistant turn before it, but a user message in between, even one
  // with just an empty tool result, stops this.
  for (const auto& c : cases) EXPECT_EQ(convert(c.messages, c.options), c.expected) << c.name;
}

// Unmerged, these messages would give five entries: assistant, tool c1, user picture, assistant,
// tool c2. The merge has to look past the picture entry although its role is "user", since it
// belongs to the result of c1, and move call c2 up into the first entry, which leaves four.
TEST(OpenAiChat, MergeCarriesPictureEntriesAlong) {
  const MessageFormatOptions options{.preserves_thinking = true, .supports_vision = true,
                                     .thinking_preservation_format = std::nullopt};
  const auto out = format_messages_openai(
      std::vector<Message>{assistant({think("R"), call("c1", "t")}), user({result("c1", {item_image()})}),
                           assistant({think("R"), call("c2", "t")}), user({result("c2", {item_text("r2")})})},
      ImageFormat::OpenAi, options);
  // Stops the test on a wrong count, because the indexes up to 3 below would run past the end of a
  // shorter result.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["tool_calls"].size(), 2u);
  EXPECT_EQ(out[1]["role"], "tool");
  EXPECT_EQ(out[2]["role"], "user");
  EXPECT_EQ(out[2]["content"][0]["type"], "image_url");
  EXPECT_EQ(out[3]["tool_call_id"], "c2");
}

TEST(OpenAiChat, PictureNamedInUserText) {
  const zelvo_testing::TempDir dir;
  // The first eight bytes are the PNG signature. They are needed besides the ending, as the
  // FindImagePath table refuses a notes.png that holds plain text. The upper-case ending shows
  // that its case does not matter.
  const auto png = dir.write("shot.PNG", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  const std::string named = "look at " + png.string() + " please";
  // The text stays whole, path included, and the picture is added as a second part. The expected
  // URL encodes the same 12 bytes that were written, 8 of signature and 4 of "rest", which proves
  // that the file's content is sent.
  EXPECT_EQ(convert({user({text(named)})}, kVision),
            R"([{"role":"user","content":[{"type":"text","text":")" + named +
                R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                zelvo_common::base64_encode(std::string("\x89PNG\r\n\x1a\nrest", 12)) + R"("}}]}])");
  // Without vision the file is not looked at.
  EXPECT_EQ(convert({user({text(named)})}), R"([{"role":"user","content":")" + named + R"("}])");
  // A path that names no file leaves the text alone.
  const std::string missing = "look at " + (dir.path() / "none.png").string();
  EXPECT_EQ(convert({user({text(missing)})}, kVision), R"([{"role":"user","content":")" + missing + R"("}])");
}

TEST(FindImagePath, PathBoundariesAndFileChecks) {
  const zelvo_testing::TempDir dir;
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  const std::string base = dir.path().string();
  dir.write("shot.PNG", png);
  dir.write("my pic.jpg", std::string("\xFF\xD8\xFF\xE0xxxx", 8));
  dir.write("notes.png", "just some text here");
  dir.write("x.png", png);
  // Shares its start with x.png, so a text with this path has two candidates, and the longer one
  // is expected. In "x.png then ..." no file has the longer name, and the search settles on x.png.
  dir.write("x.png x.png", png);
  // Makes "a.png" a directory, so a search that took the first ending it met, without checking for
  // a file, would stop too early; it has to go on to "b.png".
  dir.write("a.png/b.png", png);
  struct Row {
    std::string text;
    std::optional<std::string> found;
  };
  const std::vector<Row> rows = {
      {"look at " + base + "/shot.PNG please", base + "/shot.PNG"},
      {base + "/shot.PNG.txt", std::nullopt},
      {"see " + base + "/shot.PNG.", std::nullopt},
      {"see " + base + "/notes.png", std::nullopt},
      {"see '" + base + "/my\\ pic.jpg'", base + "/my pic.jpg"},
      {base + "/x.png x.png", base + "/x.png x.png"},
      {"first " + base + "/x.png then " + base + "/shot.PNG", base + "/x.png"},
      {base + "/a.png/b.png", base + "/a.png/b.png"},
      {"relative shot.PNG", std::nullopt},
  };
  // An ending counts only at a boundary: ".txt" or even a full stop straight after ".PNG" gives no
  // path. A bare "shot.PNG" without a leading directory is not taken either.
  for (const auto& row : rows) EXPECT_EQ(find_image_path(row.text), row.found) << row.text;
}

}  // namespace
}  // namespace zelvo_provider_types::chat
