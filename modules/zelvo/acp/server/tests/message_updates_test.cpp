/*
 * Pins down the functions that turn provider messages, tool requests, prompt text and shell
 * notifications into protocol structures and their JSON. Most tests are tables: a case struct
 * holds a name, the input and the expected result, and a TEST_P body runs the function on each
 * row. The helpers at the top build messages and requests with fixed times and ids, so expected
 * JSON can be written out literally. Json is the ordered variant, and much of the output is
 * compared as dumped text, so the order of keys is part of what is checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

namespace zelvo::acp {
namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

// Appears as the literal 1700000000 in the expected JSON, so both have to change together.
constexpr std::int64_t kCreated = 1700000000;
// Spelled out here and not taken from the product's constant, so the fallbackContent row holds
// only while the two texts match byte for byte.
const std::string kNotice = "Response stopped because the model reached its output-token limit.";

// Leaves the metadata at its defaults, so the steer and limit flags come from the wrappers below
// or from the test itself.
pt::Message message_of(pt::Role role, std::optional<std::string> id, std::vector<pt::MessageContent> content) {
  pt::Message m;
  m.id = std::move(id);
  m.role = role;
  m.created = kCreated;
  m.content = std::move(content);
  return m;
}

pt::MessageContent text(std::string t) { return pt::text_item(std::move(t)); }

// Arguments and metadata are separate inputs: arguments are what the tool is called with, metadata
// holds the extension name and summaries. No arguments and an empty object are different cases,
// since the encoded call has no rawInput for the first and an empty one for the second.
pt::ToolRequest request(std::string name, std::optional<Json> arguments, std::optional<Json> metadata = std::nullopt) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{"call-1", std::move(call), std::move(metadata), std::nullopt};
}

// The call is an error value, so there is no tool name and there are no arguments to read. The id
// and the metadata lie outside it and stay usable.
pt::ToolRequest unparsed_request(std::optional<Json> metadata = std::nullopt) {
  return pt::ToolRequest{"call-2", std::unexpected(pt::mcp::ErrorData{-32602, "could not parse the tool call", {}}),
                         std::move(metadata), std::nullopt};
}

pt::MessageContent notification(pt::SystemNotificationType type) {
  return pt::SystemNotificationContent{type, "notice", std::nullopt};
}

// --- the message record ---------------------------------------------------------------------------

struct MetaCase {
  // Becomes part of the test name through the lambda at the end of the table, so it must be unique
  // there and hold only letters, digits and underscores.
  const char* name;
  pt::Message message;
  const char* zelvo;  // the "zelvo" object of the chunk's _meta
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name when a row
// fails; without it the struct would be shown as raw bytes. The other PrintTo overloads serve the
// same purpose.
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class ContentChunkMeta : public testing::TestWithParam<MetaCase> {};

TEST_P(ContentChunkMeta, CarriesTheMessageRecordAndId) {
  const auto& c = GetParam();
  zelvo_acp::TextContent block;
  block.text = "hello";
  const auto chunk = content_chunk_for_message(c.message, block);
  EXPECT_EQ(chunk.content, zelvo_acp::ContentBlock(block));
  EXPECT_EQ(chunk.message_id, c.message.id);
  ASSERT_TRUE(chunk.meta.has_value());
  // Wrapping the expected text in the outer object also shows that the meta has no key besides
  // zelvo.
  EXPECT_EQ(chunk.meta->dump(), std::string(R"({"zelvo":)") + c.zelvo + "}");
  const auto encoded = zelvo_acp::encode(chunk);
  // The id is also a field of the chunk itself, and a message without one leaves the key out
  // instead of sending null.
  EXPECT_EQ(encoded.contains("messageId"), c.message.id.has_value());
}

// Takes and returns the message by value, so it can be nested with steered inside a table row.
pt::Message limited(pt::Message m) {
  m.metadata.output_token_limit_reached = true;
  return m;
}
pt::Message steered(pt::Message m) {
  m.metadata.steer = true;
  return m;
}

// Four conditions make a message fallbackContent: the limit flag, the assistant role, a single
// item and the exact notice text. Row m3 meets them, and m4 to m7 break one each, down to a single
// trailing space. The errorKind comes from the first item that supplies one: in m8 the credits
// notification wins over the later authentication error, while in m9 the progress notification is
// passed over and the error behind it counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentChunkMeta,
    testing::Values(
        MetaCase{"with_id", message_of(pt::Role::Assistant, "m1", {text("hi")}),
                 R"({"created":1700000000,"messageId":"m1"})"},
        MetaCase{"without_id", message_of(pt::Role::User, std::nullopt, {text("hi")}), R"({"created":1700000000})"},
        MetaCase{"steer_from_metadata", steered(message_of(pt::Role::User, "m2", {text("hi")})),
                 R"({"created":1700000000,"messageId":"m2","steer":true})"},
        MetaCase{"notice_alone_is_fallback", steered(limited(message_of(pt::Role::Assistant, "m3", {text(kNotice)}))),
                 R"({"created":1700000000,"messageId":"m3","steer":true,"outputTokenLimitReached":true,"fallbackContent":true})"},
        MetaCase{"notice_with_trailing_space", limited(message_of(pt::Role::Assistant, "m4", {text(kNotice + " ")})),
                 R"({"created":1700000000,"messageId":"m4","outputTokenLimitReached":true})"},
        MetaCase{"notice_with_second_item",
                 limited(message_of(pt::Role::Assistant, "m5", {text(kNotice), pt::ThinkingContent{"t", "s"}})),
                 R"({"created":1700000000,"messageId":"m5","outputTokenLimitReached":true})"},
        MetaCase{"notice_of_user_message", limited(message_of(pt::Role::User, "m6", {text(kNotice)})),
                 R"({"created":1700000000,"messageId":"m6","outputTokenLimitReached":true})"},
        MetaCase{"notice_without_the_flag", message_of(pt::Role::Assistant, "m7", {text(kNotice)}),
                 R"({"created":1700000000,"messageId":"m7"})"},
        MetaCase{"credits_notification_before_error",
                 message_of(pt::Role::Assistant, "m8",
                            {pt::ThinkingContent{"t", "s"}, notification(pt::SystemNotificationType::CreditsExhausted),
                             pt::ErrorContent{pt::MessageErrorKind::Authentication, "denied"}}),
                 R"({"created":1700000000,"messageId":"m8","errorKind":"creditsExhausted"})"},
        MetaCase{"progress_notification_passed_over",
                 steered(limited(message_of(
                     pt::Role::Assistant, "m9",
                     {notification(pt::SystemNotificationType::ProgressMessage),
                      pt::ErrorContent{pt::MessageErrorKind::ContextLengthExceeded, "too long"}}))),
                 R"({"created":1700000000,"messageId":"m9","steer":true,"outputTokenLimitReached":true,"errorKind":"contextLengthExceeded"})"},
        MetaCase{"other_notifications_give_no_kind",
                 message_of(pt::Role::Assistant, "m10",
                            {notification(pt::SystemNotificationType::ThinkingMessage),
                             notification(pt::SystemNotificationType::InlineMessage), text("x")}),
                 R"({"created":1700000000,"messageId":"m10"})"},
        MetaCase{"authentication_error", message_of(pt::Role::Assistant, std::nullopt,
                                                    {pt::ErrorContent{pt::MessageErrorKind::Authentication, "x"}}),
                 R"({"created":1700000000,"errorKind":"authentication"})"},
        MetaCase{"other_error", message_of(pt::Role::Assistant, std::nullopt,
                                           {pt::ErrorContent{pt::MessageErrorKind::Other, "x"}}),
                 R"({"created":1700000000,"errorKind":"other"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MergeCase {
  const char* name;
  Json meta;
  const char* expected;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class AddMessageMeta : public testing::TestWithParam<MergeCase> {};

TEST_P(AddMessageMeta, MergesIntoWhatIsThere) {
  const auto& c = GetParam();
  // The function edits its argument in place and GetParam returns a const reference, so each row
  // works on a copy.
  Json meta = c.meta;
  add_message_meta(meta, message_of(pt::Role::Assistant, "m1", {text("hi")}), true);
  EXPECT_EQ(meta.dump(), c.expected);
}

// Merging overwrites known keys where they stand and appends new ones. In the existing object,
// created goes from 5 to 1700000000 in its old position, toolCall and keep survive, and messageId
// and steer follow at the end. A zelvo value that is not an object is replaced without moving, and
// a null meta becomes an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddMessageMeta,
    testing::Values(
        MergeCase{"empty", Json::object(), R"({"zelvo":{"created":1700000000,"messageId":"m1","steer":true}})"},
        MergeCase{"appended_after_others", Json::parse(R"({"other":1})"),
                  R"({"other":1,"zelvo":{"created":1700000000,"messageId":"m1","steer":true}})"},
        MergeCase{"existing_object_keeps_positions",
                  Json::parse(R"({"zelvo":{"toolCall":{"toolName":"t"},"created":5,"keep":true},"after":1})"),
                  R"({"zelvo":{"toolCall":{"toolName":"t"},"created":1700000000,"keep":true,"messageId":"m1","steer":true},"after":1})"},
        MergeCase{"string_replaced_in_place", Json::parse(R"({"before":0,"zelvo":"text","after":1})"),
                  R"({"before":0,"zelvo":{"created":1700000000,"messageId":"m1","steer":true},"after":1})"},
        MergeCase{"null_meta", Json(), R"({"zelvo":{"created":1700000000,"messageId":"m1","steer":true}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The steer argument alone decides `steer`; the message's own flag is only what the chunk and
// tool-call builders pass.
TEST(AddMessageMeta, SteerComesFromTheArgumentNotTheMessage) {
  Json meta = Json::object();
  add_message_meta(meta, steered(message_of(pt::Role::User, "m1", {text("hi")})), false);
  EXPECT_EQ(meta.dump(), R"({"zelvo":{"created":1700000000,"messageId":"m1"}})");
}

// --- titles ---------------------------------------------------------------------------------------

struct TitleCase {
  const char* name;
  std::string tool;
  std::optional<Json> arguments;
  std::string expected;
};
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class ToolCallTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(ToolCallTitle, ShowsNameAndTellingArgument) {
  const auto& c = GetParam();
  EXPECT_EQ(tool_call_title(c.tool, c.arguments), c.expected);
}

// Holds both keys, so the rows show which one a tool prefers: the command for the shell, with or
// without the developer prefix, and the path for the text editor.
const Json kPathAndCommand = Json::parse(R"({"path":"/w","command":"ls -la"})");

// The tool name is split at its first double underscore and the remaining underscores become
// spaces, so a_x__b__c gives two spaces before the c. From the argument just the first line is
// shown, with an ellipsis mark when something was left out; one final line break doesn't count as
// a second line. Sixty bytes stay whole, while 61 are cut to 54 characters plus three dots, 57 in
// all, and then the mark. Values that aren't strings appear as compact JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCallTitle,
    testing::Values(
        TitleCase{"shell_prefers_command", "developer__shell", kPathAndCommand, "developer: shell \u00B7 ls -la"},
        TitleCase{"bare_shell_prefers_command", "shell", kPathAndCommand, "shell \u00B7 ls -la"},
        TitleCase{"others_prefer_path", "developer__text_editor", kPathAndCommand,
                  "developer: text editor \u00B7 /w"},
        TitleCase{"no_prefix_no_arguments", "read_file", std::nullopt, "read file"},
        TitleCase{"split_at_first_separator", "a_x__b__c", std::nullopt, "a x: b  c"},
        TitleCase{"arguments_not_an_object", "read_file", Json("path"), "read file"},
        TitleCase{"none_of_the_keys", "read_file", Json::parse(R"({"other":"v"})"), "read file"},
        TitleCase{"two_lines", "shell", Json{{"command", "echo a\necho b"}}, "shell \u00B7 echo a\u2026"},
        TitleCase{"one_trailing_line_feed", "shell", Json{{"command", "echo a\n"}}, "shell \u00B7 echo a"},
        TitleCase{"carriage_return_before_line_feed", "shell", Json{{"command", "echo a\r\n"}},
                  "shell \u00B7 echo a"},
        TitleCase{"two_trailing_line_feeds", "shell", Json{{"command", "echo a\n\n"}}, "shell \u00B7 echo a\u2026"},
        TitleCase{"leading_line_feed", "shell", Json{{"command", "\necho a"}}, "shell \u00B7 \u2026"},
        TitleCase{"empty_value_passed_over", "search", Json::parse(R"({"path":"","query":"weather"})"),
                  "search \u00B7 weather"},
        TitleCase{"number_value", "fetch", Json::parse(R"({"url":42})"), "fetch \u00B7 42"},
        TitleCase{"object_value_compact", "find", Json::parse(R"({"name":{"a":1,"b":[true,null]}})"),
                  "find \u00B7 {\"a\":1,\"b\":[true,null]}"},
        TitleCase{"null_value", "find", Json::parse(R"({"pattern":null})"), "find \u00B7 null"},
        TitleCase{"long_line_cut", "shell", Json{{"command", std::string(70, 'a')}},
                  "shell \u00B7 " + std::string(54, 'a') + "...\u2026"},
        TitleCase{"sixty_bytes_stay_whole", "shell", Json{{"command", std::string(60, 'a')}},
                  "shell \u00B7 " + std::string(60, 'a')},
        TitleCase{"sixty_one_bytes_cut", "shell", Json{{"command", std::string(61, 'a')}},
                  "shell \u00B7 " + std::string(54, 'a') + "...\u2026"},
        // 31 two-byte characters: over 60 bytes, under 57 characters, so whole plus the mark.
        TitleCase{"multibyte_line_only_marked", "shell", Json{{"command", [] {
                                                                 std::string s;
                                                                 // A loop is needed because the fill constructor of
                                                                 // std::string repeats a single char, and this
                                                                 // character takes two bytes.
                                                                 for (int i = 0; i < 31; ++i) s += "\u00E9";
                                                                 return s;
                                                               }()}},
                  [] {
                    std::string s = "shell \u00B7 ";
                    for (int i = 0; i < 31; ++i) s += "\u00E9";
                    return s + "\u2026";
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- tool-request metadata ------------------------------------------------------------------------

struct ExtensionCase {
  const char* name;
  pt::ToolRequest request;
  // None stands for a request whose call could not be parsed; a parsed name without an extension
  // still gives a value, with the extension part empty.
  std::optional<ToolExtensionName> expected;
};
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class ToolExtensionNameOf : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ToolExtensionNameOf, SplitsNameOrTrustsMetadata) {
  EXPECT_EQ(tool_extension_name(GetParam().request), GetParam().expected);
}

// A string under zelvo_extension wins over splitting the name, which matters when the extension
// itself contains the separator: my__ext__tool splits into my and ext__tool, but with my__ext
// named it gives my__ext and tool. If the named extension is not a prefix, the tool is still the
// part after the first separator, or the whole name if there is none. The value 42 is ignored and
// the name is split as usual.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolExtensionNameOf,
    testing::Values(
        ExtensionCase{"split_at_first", request("my__ext__tool", std::nullopt),
                      ToolExtensionName{"ext__tool", "my"}},
        ExtensionCase{"metadata_names_extension",
                      request("my__ext__tool", std::nullopt, Json{{"zelvo_extension", "my__ext"}}),
                      ToolExtensionName{"tool", "my__ext"}},
        ExtensionCase{"metadata_not_a_prefix", request("dev__x", std::nullopt, Json{{"zelvo_extension", "other"}}),
                      ToolExtensionName{"x", "other"}},
        ExtensionCase{"metadata_without_separator", request("myext", std::nullopt, Json{{"zelvo_extension", "myext"}}),
                      ToolExtensionName{"myext", "myext"}},
        ExtensionCase{"metadata_not_a_string", request("dev__x", std::nullopt, Json{{"zelvo_extension", 42}}),
                      ToolExtensionName{"x", "dev"}},
        ExtensionCase{"no_extension", request("read_file", std::nullopt), ToolExtensionName{"read_file", std::nullopt}},
        ExtensionCase{"unparsed", unparsed_request(Json{{"zelvo_extension", "dev"}}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The title is read from the metadata alone, so a request whose call failed to parse can still
// have one. A value of another type, absent metadata and metadata that is not an object give none
// instead of an error.
TEST(ToolSummaryTitle, OnlyAStringUnderTheLiteralKey) {
  EXPECT_EQ(tool_summary_title(request("t", std::nullopt, Json{{"zelvo.toolSummary.title", "Listing files"}})),
            "Listing files");
  EXPECT_EQ(tool_summary_title(unparsed_request(Json{{"zelvo.toolSummary.title", "Listing files"}})),
            "Listing files");
  EXPECT_EQ(tool_summary_title(request("t", std::nullopt, Json{{"zelvo.toolSummary.title", 3}})), std::nullopt);
  // A nested object is not the dotted key.
  EXPECT_EQ(tool_summary_title(request("t", std::nullopt, Json::parse(R"({"zelvo":{"toolSummary":{"title":"x"}}})"))),
            std::nullopt);
  EXPECT_EQ(tool_summary_title(request("t", std::nullopt)), std::nullopt);
  EXPECT_EQ(tool_summary_title(request("t", std::nullopt, Json("x"))), std::nullopt);
}

struct ChainCase {
  const char* name;
  const char* summary;  // the value under the key, as JSON text
  std::optional<ToolChainSummary> expected;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ToolChainSummaryOf : public testing::TestWithParam<ChainCase> {};

TEST_P(ToolChainSummaryOf, NeedsSummaryAndPositiveWholeCount) {
  const auto& c = GetParam();
  // Parsing from text gives each count the number type that JSON input would have: 3 is unsigned,
  // -2 signed and 1.5 floating point.
  const auto r = request("t", std::nullopt, Json{{"zelvo.toolChain.summary", Json::parse(c.summary)}});
  EXPECT_EQ(tool_chain_summary_of(r), c.expected);
}

// A summary is taken whole or not at all. The count has to be a whole number of at least 1, so 0,
// -2, 1.5 and the text "3" each discard a usable summary text as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolChainSummaryOf,
    testing::Values(ChainCase{"valid", R"({"summary":"Read 3 files","count":3})", ToolChainSummary{"Read 3 files", 3}},
                    ChainCase{"zero", R"({"summary":"s","count":0})", std::nullopt},
                    ChainCase{"negative", R"({"summary":"s","count":-2})", std::nullopt},
                    ChainCase{"fractional", R"({"summary":"s","count":1.5})", std::nullopt},
                    ChainCase{"count_as_text", R"({"summary":"s","count":"3"})", std::nullopt},
                    ChainCase{"no_count", R"({"summary":"s"})", std::nullopt},
                    ChainCase{"summary_not_text", R"({"summary":1,"count":3})", std::nullopt},
                    ChainCase{"not_an_object", R"("s")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name of the parameterized suite, because that one is registered under
// the Cases prefix.
TEST(ToolChainSummaryOf, MissingMetadataGivesNone) {
  EXPECT_EQ(tool_chain_summary_of(request("t", std::nullopt)), std::nullopt);
}

// --- tool calls -----------------------------------------------------------------------------------

struct ToolCallCase {
  const char* name;
  pt::ToolRequest request;
  // Set on the message and not passed to the builder, which reads it from the metadata.
  bool steer;
  // Allows the summary title to replace the built one; without a summary in the metadata the usual
  // title remains.
  bool prefer_summary;
  const char* expected;  // the encoded tool call
};
void PrintTo(const ToolCallCase& c, std::ostream* os) { *os << c.name; }

class ToolCallForRequest : public testing::TestWithParam<ToolCallCase> {};

TEST_P(ToolCallForRequest, BuildsThePendingCall) {
  const auto& c = GetParam();
  // The message contains the same request that is passed beside it, as it would when an agent
  // message is walked item by item.
  auto message = message_of(pt::Role::Assistant, "m1", {c.request});
  message.metadata.steer = c.steer;
  EXPECT_EQ(zelvo_acp::encode(tool_call_for_request(c.request, message, c.prefer_summary)).dump(), c.expected);
}

// The dots are part of one literal key; the double braces build an object with that single pair.
const Json kSummary = Json{{"zelvo.toolSummary.title", "Listing files"}};

// Inside zelvo, toolCall comes before created because the message record is merged into a meta
// that already holds it. An extension named in the metadata changes extensionName but not the
// title, which still splits at the first separator: my__ext__tool reads "my: ext  tool". An
// unparsed call has neither toolCall nor rawInput and is titled "error", unless a summary title is
// present and asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCallForRequest,
    testing::Values(
        ToolCallCase{"with_extension", request("developer__shell", Json{{"command", "ls"}}), false, false,
                     R"({"toolCallId":"call-1","title":"developer: shell · ls","kind":"other","status":"pending","content":[],"locations":[],"rawInput":{"command":"ls"},"_meta":{"zelvo":{"toolCall":{"toolName":"developer__shell","extensionName":"developer"},"created":1700000000,"messageId":"m1"}}})"},
        ToolCallCase{"extension_from_metadata",
                     request("my__ext__tool", Json::object(), Json{{"zelvo_extension", "my__ext"}}), true, false,
                     R"({"toolCallId":"call-1","title":"my: ext  tool","kind":"other","status":"pending","content":[],"locations":[],"rawInput":{},"_meta":{"zelvo":{"toolCall":{"toolName":"my__ext__tool","extensionName":"my__ext"},"created":1700000000,"messageId":"m1","steer":true}}})"},
        ToolCallCase{"no_extension_no_arguments", request("read_file", std::nullopt), false, false,
                     R"({"toolCallId":"call-1","title":"read file","kind":"other","status":"pending","content":[],"locations":[],"_meta":{"zelvo":{"toolCall":{"toolName":"read_file"},"created":1700000000,"messageId":"m1"}}})"},
        ToolCallCase{"summary_title_preferred", request("developer__shell", Json{{"command", "ls"}}, kSummary), false,
                     true,
                     R"({"toolCallId":"call-1","title":"Listing files","kind":"other","status":"pending","content":[],"locations":[],"rawInput":{"command":"ls"},"_meta":{"zelvo":{"toolCall":{"toolName":"developer__shell","extensionName":"developer"},"created":1700000000,"messageId":"m1"}}})"},
        ToolCallCase{"summary_title_not_asked_for", request("read_file", std::nullopt, kSummary), false, false,
                     R"({"toolCallId":"call-1","title":"read file","kind":"other","status":"pending","content":[],"locations":[],"_meta":{"zelvo":{"toolCall":{"toolName":"read_file"},"created":1700000000,"messageId":"m1"}}})"},
        ToolCallCase{"unparsed", unparsed_request(), false, false,
                     R"({"toolCallId":"call-2","title":"error","kind":"other","status":"pending","content":[],"locations":[],"_meta":{"zelvo":{"created":1700000000,"messageId":"m1"}}})"},
        ToolCallCase{"unparsed_with_summary_title", unparsed_request(kSummary), false, true,
                     R"({"toolCallId":"call-2","title":"Listing files","kind":"other","status":"pending","content":[],"locations":[],"_meta":{"zelvo":{"created":1700000000,"messageId":"m1"}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- prompt text ----------------------------------------------------------------------------------

TEST(TextItemFromPromptText, MadeSafeAndKeepsOnlyTheAudience) {
  // Three annotations are set so that the checks at the end can tell the one that is kept from the
  // two that are dropped.
  zelvo_acp::Annotations annotations;
  annotations.audience = std::vector{zelvo_acp::Role::Assistant, zelvo_acp::Role::User};
  annotations.priority = 0.5;
  annotations.last_modified = "2026-01-02T03:04:05Z";
  // A decomposed e with its accent, and a tag character hidden between the words.
  const auto item = text_item_from_prompt_text("caf" "e\u0301 \U000E0041menu", annotations);
  const auto* t = std::get_if<pt::TextContent>(&item);
  // The fatal check has to come before the pointer is used, since get_if gives null when the item
  // is not text.
  ASSERT_NE(t, nullptr);
  // The e and its combining accent have become the single character U+00E9, and the tag character
  // is gone while the space before it stays.
  EXPECT_EQ(t->text, "caf\u00E9 menu");
  ASSERT_TRUE(t->annotations.has_value());
  EXPECT_EQ(t->annotations->audience, (std::vector{pt::Role::Assistant, pt::Role::User}));
  EXPECT_EQ(t->annotations->priority, std::nullopt);
  EXPECT_EQ(t->annotations->last_modified, std::nullopt);
}

// Covers absent annotations and annotations with a priority but no audience. As the audience is
// the one part that is kept, both leave the field unset and not an empty object.
TEST(TextItemFromPromptText, NoAudienceNoAnnotations) {
  zelvo_acp::Annotations annotations;
  annotations.priority = 1.0;
  for (const auto& given : {std::optional<zelvo_acp::Annotations>{}, std::optional{annotations}}) {
    const auto item = text_item_from_prompt_text("plain", given);
    // A different item kind would throw here, which GoogleTest reports as a failure of the test.
    const auto& t = std::get<pt::TextContent>(item);
    EXPECT_EQ(t.text, "plain");
    EXPECT_EQ(t.annotations, std::nullopt);
  }
}

// --- live shell output ----------------------------------------------------------------------------

TEST(ShellOutputNotificationParams, ReadsOnlyTheShellOutputNotification) {
  const Json params = Json::parse(R"({"sequence":3,"chunks":[{"stream":"stderr","output":"oops"}],"truncated":true})");
  const auto read = shell_output_notification_params({"zelvo/developer_shell_output", params});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sequence, 3u);
  // Must stop the test on a mismatch, because the next lines index the first chunk.
  ASSERT_EQ(read->chunks.size(), 1u);
  EXPECT_EQ(read->chunks[0].stream, zelvo::developer::ShellOutputStream::Stderr);
  EXPECT_EQ(read->chunks[0].output, "oops");
  EXPECT_TRUE(read->truncated);

  // Each entry fails for its own reason: a method name that merely starts with the right one,
  // another method, no params, no truncated field, and a stream that is neither stdout nor stderr.
  // The first two reuse params that were just read successfully, so the method alone causes the
  // refusal.
  const std::vector<zelvo_mcp::ServerNotification> refused = {
      {"zelvo/developer_shell_output_v2", params},
      {"notifications/message", params},
      {"zelvo/developer_shell_output", std::nullopt},
      {"zelvo/developer_shell_output", Json::parse(R"({"sequence":3,"chunks":[]})")},
      {"zelvo/developer_shell_output",
       Json::parse(R"({"sequence":3,"chunks":[{"stream":"tty","output":"x"}],"truncated":false})")},
  };
  for (const auto& n : refused) {
    // Three entries share a method, so the params are printed as well to tell them apart; the
    // condition avoids dereferencing the entry that has none.
    EXPECT_EQ(shell_output_notification_params(n), std::nullopt) << n.method << " " << (n.params ? n.params->dump() : "");
  }
}

}  // namespace
}  // namespace zelvo::acp
