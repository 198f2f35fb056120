/*
 * Checks how a conversation, a model configuration and a tool list become the JSON of a Responses
 * API request, and tests several helpers that this conversion shares with other code. Small
 * builders make messages and contents; `items_of` and `body_of` run the conversion and return
 * compact text, which the tests compare as a whole. Because the JSON type keeps insertion order,
 * the expected strings fix the order of members as well as their values. Failures of the request
 * builder come back as plain error strings, and the tables also fix which one wins when several
 * parameters are wrong.
 */
#include "zelvo-provider-types/formats/openai_responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

// Every comparison of JSON goes through this text form. Two objects with the same members in a
// different order therefore count as different, which comparing maps with sorted keys would hide.
std::string text_of(const Json& value) { return zelvo_common::to_compact_text(value); }

// The metadata stays at its defaults. Tests that depend on it, such as the hidden message or the
// replayed reasoning, change it on the finished value.
Message message(Role role, std::vector<MessageContent> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

MessageContent text(std::string t) { return text_item(std::move(t)); }

// The payload string reappears unchanged in the expected data URLs, so a change here must be
// carried into those strings too.
MessageContent image() { return ImageContent{"QUJD", "image/png", std::nullopt, std::nullopt}; }

// Arguments are optional on purpose: a call with no arguments at all must still be sent with the
// text "{}", since the request item carries its arguments as a string.
MessageContent call(std::string id, std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return ToolRequest{std::move(id), params, std::nullopt, std::nullopt};
}

// Puts an error where the call parameters would be, the state of a tool request whose arguments
// could not be read. There is no tool name to send, so the converter can write only an output item
// for it.
MessageContent failed_call(std::string id, std::string message) {
  return ToolRequest{std::move(id), std::unexpected(mcp::ErrorData{-32602, std::move(message), std::nullopt}),
                     std::nullopt, std::nullopt};
}

// Builds a successful response. A response that failed as a whole holds an `ErrorData` instead,
// and the tests that need one construct it in place.
MessageContent result(std::string id, std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return ToolResponse{std::move(id), r, std::nullopt};
}

mcp::Content text_result(std::string t) { return mcp::TextContent{std::move(t), std::nullopt, std::nullopt}; }
mcp::Content image_result() { return mcp::ImageContent{"QUJD", "image/png", std::nullopt, std::nullopt}; }

// Records which model produced the message. The requested and resolved names are what decides
// whether signed reasoning may be replayed to the current model; the provider is fixed to
// "openai".
Message with_inference(Message m, std::string requested, std::optional<std::string> resolved) {
  m.metadata.inference = InferenceMetadata{"openai", std::move(requested), std::move(resolved), std::nullopt};
  return m;
}

// The converter appends to an array owned by the caller, so a fresh one is made for each call. The
// default model "gpt-5" is the name that the reasoning tests match against.
std::string items_of(const std::vector<Message>& conversation, bool vision = false,
                     std::string_view model = "gpt-5") {
  Json items = Json::array();
  responses_input_items(conversation, vision, model, items);
  return text_of(items);
}

// --- input items -------------------------------------------------------------------------------

struct ItemCase {
  // Printed when the comparison fails, as the expected text alone would not show which row it
  // belongs to.
  const char* name;
  std::vector<Message> conversation;
  bool vision;
  // The complete item array as compact text, so an extra or missing item fails the row just like a
  // wrong member.
  const char* expected;
};

// Shows how neighbouring contents are grouped. Text and images collect into one message item until
// a call or a tool response interrupts them, and then a new message item starts. The assistant
// contents "a", call c1, "b" therefore give three items in that order, and the user contents
// "before", result c9, "after" are split the same way.
TEST(ResponsesInputItems, ConversationTable) {
  // Visibility is checked on the message as a whole: its text is not empty and vision is on in
  // that row, yet the result is "[]".
  Message hidden = message(Role::User, {text("secret")});
  hidden.metadata.agent_visible = false;
  // Tool results have two output shapes. With vision and an image among the contents (c5) the
  // output is an array of input parts; without vision (c6) it is one string, the parts joined by a
  // newline and the image replaced by a note. A result of text alone (c7) stays a string even with
  // vision, and an empty one (c8) gives an empty string, so the call still has its output. Errors
  // get the prefix "Error: ", whether the call or the result failed.
  const std::vector<ItemCase> cases = {
      {"hidden message", {hidden}, true, "[]"},
      {"user text and image with vision",
       {message(Role::User, {text("hi"), image()})},
       true,
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"}]}])"},
      {"image without vision",
       {message(Role::Assistant, {image()})},
       false,
       R"([{"type":"message","role":"assistant","content":[{"type":"input_text",)"
       R"("text":"[image omitted: model does not support vision]"}]}])"},
      {"empty text only", {message(Role::User, {text("")})}, true, "[]"},
      {"assistant text, call, text",
       {message(Role::Assistant, {text("a"), call("c1", "shell", std::nullopt), text("b")})},
       false,
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]},)"
       R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{}"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"b","annotations":[]}]}])"},
      {"arguments in stored order, name rewritten",
       {message(Role::Assistant, {call("c2", "dev.tools/read", Json{{"path", "a"}, {"n", 1}})})},
       false,
       R"([{"type":"function_call","call_id":"c2","name":"dev_tools_read","arguments":"{\"path\":\"a\",\"n\":1}"}])"},
      {"tool request in a user message is dropped", {message(Role::User, {call("c3", "x", std::nullopt)})}, false, "[]"},
      {"failed call gives only its output",
       {message(Role::Assistant, {failed_call("c4", "bad json")})},
       false,
       R"([{"type":"function_call_output","call_id":"c4","output":"Error: bad json"}])"},
      {"text and image result with vision",
       {message(Role::User, {result("c5", {text_result("t"), image_result()})})},
       true,
       R"([{"type":"function_call_output","call_id":"c5","output":[{"type":"input_text","text":"t"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"}]}])"},
      {"text and image result without vision",
       {message(Role::User, {result("c6", {text_result("t"), image_result()})})},
       false,
       R"([{"type":"function_call_output","call_id":"c6","output":"t\n[image omitted: model does not support vision]"}])"},
      {"text-only result stays text for vision",
       {message(Role::User, {result("c7", {text_result("only")})})},
       true,
       R"([{"type":"function_call_output","call_id":"c7","output":"only"}])"},
      {"empty result", {message(Role::User, {result("c8", {})})}, false,
       R"([{"type":"function_call_output","call_id":"c8","output":""}])"},
      {"user text around a tool response",
       {message(Role::User, {text("before"), result("c9", {text_result("r")}), text("after")})},
       false,
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"before"}]},)"
       R"({"type":"function_call_output","call_id":"c9","output":"r"},)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"after"}]}])"},
      {"error result",
       {message(Role::User, {ToolResponse{"c10", std::unexpected(mcp::ErrorData{1, "denied", std::nullopt}),
                                          std::nullopt}})},
       false,
       R"([{"type":"function_call_output","call_id":"c10","output":"Error: denied"}])"},
  };
  // Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(items_of(c.conversation, c.vision), c.expected) << c.name;
}

// Covers the contents that are neither plain text nor an image. Each is reduced to text: an
// embedded text resource gives its text, the others a short note in brackets.
TEST(ResponsesInputItems, ToolResultContentKinds) {
  mcp::EmbeddedResource text_resource;
  text_resource.resource.uri = "file:///a";
  text_resource.resource.text = "resource text";
  mcp::EmbeddedResource binary;
  binary.resource.uri = "file:///b";
  // The note reports the decoded size, 3 bytes, and not the 4 characters of Base64. Bytes that did
  // form UTF-8 would be shown as text instead.
  binary.resource.blob = "//79";  // three bytes that are not UTF-8
  binary.resource.mime_type = "application/x-thing";
  mcp::ResourceLink link;
  link.uri = "file:///c";
  link.name = "c";
  const std::vector<mcp::Content> content = {
      mcp::AudioContent{"AAAA", "audio/wav", std::nullopt, std::nullopt}, text_resource, binary, link};
  std::string joined;
  // The bar after each piece marks where one content ends, so text that slipped into a neighbour's
  // piece would be noticed.
  for (const auto& c : content) joined += tool_content_text(c) + "|";
  EXPECT_EQ(joined, "[Audio content]|resource text|[Binary content (application/x-thing) - 3 bytes]|[Resource link]|");
  // The array form of a tool output uses the same notes, wrapped as input_text parts. Audio and
  // links thus look alike to the model whichever shape the output takes.
  EXPECT_EQ(text_of(tool_content_input_part(content[0])), R"({"type":"input_text","text":"[Audio content]"})");
  EXPECT_EQ(text_of(tool_content_input_part(content[3])), R"({"type":"input_text","text":"[Resource link]"})");
}

// A document is sent as a file only when it is a PDF in a user message. In the other cases a note
// in brackets takes its place, so the model can tell that something was left out.
TEST(ResponsesInputItems, Documents) {
  const DocumentContent pdf{"UERG", "application/pdf", std::string("r.pdf")};
  const DocumentContent plain{"dGV4dA==", "text/plain", std::nullopt};
  const DocumentContent upper_pdf{"UERG", "Application/PDF", std::nullopt};
  // `items_of` leaves vision off here, and the PDF is still sent: sending documents does not
  // depend on that switch.
  EXPECT_EQ(items_of({message(Role::User, {pdf})}),
            R"([{"type":"message","role":"user","content":[{"filename":"r.pdf",)"
            R"("file_data":"data:application/pdf;base64,UERG","type":"input_file"}]}])");
  // The note becomes an output_text part because it stands in an assistant message, and it quotes
  // the file name when there is one. The plain text document below has no name, so its note goes
  // straight to the media type.
  EXPECT_EQ(items_of({message(Role::Assistant, {pdf})}),
            R"([{"type":"message","role":"assistant","content":[{"type":"output_text",)"
            R"("text":"[document \"r.pdf\" (application/pdf) not sent: documents can only be sent in user messages]",)"
            R"("annotations":[]}]}])");
  EXPECT_EQ(items_of({message(Role::User, {plain})}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text",)"
            R"("text":"[document (text/plain) not sent: only application/pdf documents can be sent to this provider]"}]}])");
  // The media type is compared with case, so "Application/PDF" is refused like any other type.
  // Only part of the note is searched for, which leaves the rest of its wording free.
  EXPECT_NE(items_of({message(Role::User, {upper_pdf})}).find("only application/pdf"), std::string::npos);
}

// Signed reasoning goes back only in assistant messages, and only when the requested or the
// resolved name is the model now being called, here "gpt-5". The signature travels as
// encrypted_content and the thinking text as the summary.
TEST(ResponsesInputItems, ReasoningReplay) {
  const auto thinking = [](std::string t, std::string s) -> MessageContent {
    return ThinkingContent{std::move(t), std::move(s)};
  };
  // The reasoning item comes before the message item of the text collected before it.
  EXPECT_EQ(items_of({with_inference(message(Role::Assistant, {text("a"), thinking("why", "enc")}), "gpt-5",
                                     std::nullopt)}),
            R"([{"type":"reasoning","summary":[{"type":"summary_text","text":"why"}],"encrypted_content":"enc"},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]}])");
  // An empty thinking text gives an empty summary; the resolved model counts as well.
  EXPECT_EQ(items_of({with_inference(message(Role::Assistant, {thinking("", "enc")}), "alias", "gpt-5")}),
            R"([{"type":"reasoning","summary":[],"encrypted_content":"enc"}])");
  // Both names empty: replayed.
  EXPECT_EQ(items_of({with_inference(message(Role::Assistant, {thinking("t", "e")}), "", std::nullopt)}),
            R"([{"type":"reasoning","summary":[{"type":"summary_text","text":"t"}],"encrypted_content":"e"}])");
  // Dropped: no signature, other models, no inference metadata, a user message.
  EXPECT_EQ(items_of({with_inference(message(Role::Assistant, {thinking("t", "")}), "gpt-5", std::nullopt)}), "[]");
  // Neither "o3" nor "o3-2025" equals "gpt-5", so the signature is withheld from a model that did
  // not make it.
  EXPECT_EQ(items_of({with_inference(message(Role::Assistant, {thinking("t", "e")}), "o3", "o3-2025")}), "[]");
  // Missing metadata is not the same as metadata with two empty names: this message is dropped,
  // while the one with empty names above is replayed.
  EXPECT_EQ(items_of({message(Role::Assistant, {thinking("t", "e")})}), "[]");
  EXPECT_EQ(items_of({with_inference(message(Role::User, {thinking("t", "e")}), "gpt-5", std::nullopt)}), "[]");
}

TEST(ResponsesInputItems, DebugEventsShowTheNameUnchanged) {
  // This name has to be the one the converter logs under; with another, the capture would stay
  // empty and the comparison below would fail.
  auto& logger = *zelvo_common::log_target("zelvo_provider_types::formats::openai_responses");
  // Set up before the conversion runs, and at debug level, because both expected messages are
  // debug messages.
  zelvo_testing::LogCapture capture(logger, spdlog::level::debug);
  // The returned text is not used; the call is made for what it logs. One conversation holds both
  // a call and a failed response, so a single run gives both messages in order.
  items_of({message(Role::Assistant, {call("c1", "a.b/c", std::nullopt)}),
            message(Role::User, {ToolResponse{"c1", std::unexpected(mcp::ErrorData{1, "x", std::nullopt}),
                                              std::nullopt}})});
  // The log keeps "a.b/c" as the conversation has it, while the request item would carry the
  // rewritten name. Someone searching the log for a tool finds it under its real name.
  EXPECT_EQ(capture.at("debug"), (std::vector<std::string>{"Replaying function_call with call_id: c1, name: a.b/c",
                                                           "Sending function_call_output error with call_id: c1"}));
}

// --- request body ------------------------------------------------------------------------------

ModelConfig config_of(std::string name, Json params = nullptr) {
  ModelConfig config;
  config.model_name = std::move(name);
  // Null means that no parameters were set at all. An empty object is still stored, so the two
  // cases can be tested apart.
  if (!params.is_null()) config.request_params = std::move(params);
  return config;
}

// Returns either the body as text or the builder's error string, so a test can compare both with
// one expected value. An empty system prompt adds no system item.
std::expected<std::string, std::string> body_of(const ModelConfig& config, std::string_view system = "",
                                                std::vector<Message> conversation = {},
                                                std::vector<mcp::Tool> tools = {}) {
  // The effort suffix is split off for the model name that is sent, but the full name is passed as
  // well, because the builder reads the effort from it.
  const auto split = split_model_effort_suffix(config.model_name);
  auto body = create_responses_request(config, split.base, config.model_name, system, conversation, tools);
  if (!body) return std::unexpected(body.error());
  return text_of(*body);
}

TEST(ResponsesRequest, PlainModelBody) {
  auto config = config_of("gpt-4o");
  config.temperature = 0.7f;
  // The first tool has no description and the second no schema. Both members still appear in the
  // body, as null and as an empty object, rather than being left out.
  mcp::Tool tool;
  tool.name = "shell";
  tool.input_schema = Json{{"type", "object"}, {"properties", {{"cmd", {{"type", "string"}}}}}};
  mcp::Tool bare;
  bare.name = "ping";
  bare.description = "Ping";
  // The system prompt becomes the first input item. The temperature is a float widened to double,
  // so 0.7f is written as 0.699999988079071; comparing with 0.7 would fail.
  EXPECT_EQ(body_of(config, "Be brief.", {message(Role::User, {text("hi")})}, {tool, bare}),
            R"({"model":"gpt-4o","input":[{"type":"message","role":"system","content":[{"type":"input_text",)"
            R"("text":"Be brief."}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("store":false,"tools":[{"type":"function","name":"shell","description":null,"parameters":{"type":)"
            R"("object","properties":{"cmd":{"type":"string"}}},"strict":false},{"type":"function","name":"ping",)"
            R"("description":"Ping","parameters":{},"strict":false}],"temperature":0.699999988079071})");
  // With no tools and no temperature those members are absent, not null or empty; `store` is
  // written even when nothing asks for it.
  EXPECT_EQ(body_of(config_of("gpt-4o")), R"({"model":"gpt-4o","input":[],"store":false})");
}

// Fixes how the reasoning member is put together from the name suffix and the parameters, and what
// a reasoning model gets in every case: the include entry for encrypted reasoning.
TEST(ResponsesRequest, ReasoningModels) {
  auto config = config_of("gpt-5");
  config.temperature = 0.5f;
  // No effort: include only, never a temperature.
  EXPECT_EQ(body_of(config), R"({"model":"gpt-5","input":[],"store":false,"include":["reasoning.encrypted_content"]})");
  struct Case {
    const char* name;
    Json params;
    const char* reasoning;  // the "reasoning" member, or "" for none
  };
  // An explicit parameter beats the suffix: "gpt-5-high" with reasoning.effort "low" gives low,
  // and "gpt-5-low" with reasoning_effort "minimal" gives minimal. Where an effort is present a
  // missing summary is filled with "auto", but a given summary such as "detailed" stays. The
  // suffix "none" is sent as none, whereas thinking_effort "off" falls back to low. An unknown
  // word or a number as effort is ignored without an error, and an empty reasoning object is kept
  // as "{}".
  const std::vector<Case> cases = {
      {"gpt-5-none", nullptr, R"({"effort":"none","summary":"auto"})"},
      {"gpt-5-NONE", nullptr, R"({"effort":"none","summary":"auto"})"},
      {"gpt-5-xhigh", nullptr, R"({"effort":"high","summary":"auto"})"},  // no canonical effort list
      {"gpt-5-low", nullptr, R"({"effort":"low","summary":"auto"})"},
      {"gpt-5", Json{{"thinking_effort", "off"}}, R"({"effort":"low","summary":"auto"})"},
      {"gpt-5", Json{{"thinking_effort", "medium"}}, R"({"effort":"medium","summary":"auto"})"},
      {"gpt-5", Json{{"thinking_effort", "bogus"}}, ""},
      {"gpt-5-high", Json{{"reasoning", {{"effort", "low"}}}}, R"({"effort":"low","summary":"auto"})"},
      {"gpt-5-high", Json{{"reasoning", {{"summary", "detailed"}}}}, R"({"summary":"detailed","effort":"high"})"},
      {"gpt-5", Json{{"reasoning", Json::object()}}, "{}"},
      {"gpt-5", Json{{"reasoning_mode", "PRO"}}, R"({"mode":"pro"})"},
      {"gpt-5-low", Json{{"reasoning_effort", "minimal"}, {"reasoning_mode", "standard"}},
       R"({"effort":"minimal","summary":"auto","mode":"standard"})"},
      {"gpt-5", Json{{"reasoning_effort", 3}}, ""},
  };
  for (const auto& c : cases) {
    // "m" is passed as the model to send, which shows that the family and the effort are taken
    // from the configured name and not from the name in the body.
    auto body = create_responses_request(config_of(c.name, c.params), "m", c.name, "", {}, {});
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    // The member is looked up first because `operator[]` on a non-const JSON object would insert a
    // null for a missing key.
    EXPECT_EQ(body->contains("reasoning") ? text_of((*body)["reasoning"]) : "", c.reasoning) << c.name;
    EXPECT_EQ(text_of((*body)["include"]), R"(["reasoning.encrypted_content"])") << c.name;
  }
  // A model outside the reasoning families with an effort parameter keeps its temperature.
  auto plain = config_of("gpt-4o", Json{{"reasoning_effort", "high"}});
  // The expected body has a reasoning member but no include entry, so asking for an effort does
  // not turn the model into one of the reasoning families.
  plain.temperature = 1.0f;
  EXPECT_EQ(body_of(plain), R"({"model":"gpt-4o","input":[],"store":false,"reasoning":{"effort":"high",)"
                            R"("summary":"auto"},"temperature":1.0})");
}

// Two parameter names and one setting all feed max_output_tokens. This table fixes which value is
// used and which are refused.
TEST(ResponsesRequest, TokenLimits) {
  struct Case {
    Json params;
    // Takes precedence over the parameters: 1000 here and max_tokens 4096 give 1000.
    std::optional<std::int32_t> configured;
    const char* expected;  // "max_output_tokens" value, "-" for none, or the error
  };
  // The parameters are checked even when the setting wins: 500 against 600 is an error although
  // 1000 is configured, while 600 and 600 agree. Accepted values are whole numbers from 1 up to
  // the 32-bit limit, so 2147483648, one above it, fails like 0, 1.5 and "4096". When both names
  // are wrong, max_completion_tokens is reported.
  const std::vector<Case> cases = {
      {Json{{"max_tokens", 4096}}, std::nullopt, "4096"},
      {Json{{"max_completion_tokens", 500}}, std::nullopt, "500"},
      {Json{{"max_tokens", 4096}}, 1000, "1000"},
      {Json::object(), 1000, "1000"},
      {Json::object(), std::nullopt, "-"},
      {Json{{"max_completion_tokens", 600}, {"max_tokens", 600}}, std::nullopt, "600"},
      {Json{{"max_completion_tokens", 500}, {"max_tokens", 600}}, 1000,
       "max_completion_tokens and max_tokens must agree for Responses API"},
      {Json{{"max_tokens", 0}}, std::nullopt, "max_tokens must be a positive integer"},
      {Json{{"max_tokens", "4096"}}, std::nullopt, "max_tokens must be a positive integer"},
      {Json{{"max_tokens", 2147483648LL}}, std::nullopt, "max_tokens must be a positive integer"},
      {Json{{"max_tokens", 1.5}}, std::nullopt, "max_tokens must be a positive integer"},
      {Json{{"max_tokens", -3}, {"max_completion_tokens", "x"}}, std::nullopt,
       "max_completion_tokens must be a positive integer"},
  };
  for (const auto& c : cases) {
    auto config = config_of("gpt-4o", c.params);
    config.max_tokens = c.configured;
    auto body = create_responses_request(config, "gpt-4o", "gpt-4o", "", {}, {});
    // Folds error, value and absence into one string, so a row needs a single expected text. "-"
    // cannot be mistaken for a number or for one of the messages.
    const std::string got = !body ? body.error()
                            : body->contains("max_output_tokens") ? text_of((*body)["max_output_tokens"])
                                                                  : "-";
    EXPECT_EQ(got, c.expected) << text_of(c.params);
  }
}

// Covers the move of response_format into text.format, and after that the order in which wrong
// parameters are reported.
TEST(ResponsesRequest, TextFormat) {
  struct Case {
    Json params;
    const char* expected;  // the "text" member, "-" for none, or the error
  };
  // The members of this object are lifted one level up, directly into format, and the type is
  // added after them.
  const Json schema = {{"name", "r"}, {"schema", {{"type", "object"}}}, {"strict", true}};
  // A type inside json_schema is overwritten where it stands, so "x" becomes "json_schema" and
  // remains the first member. A format object already in `text` beats response_format, but an
  // unsupported response_format is still an error when text.format is the number 1. The last rows
  // remove one fault at a time and so show the order of checks: reasoning_mode, reasoning, token
  // limits, text.
  const std::vector<Case> cases = {
      {Json{{"response_format", {{"type", "json_schema"}, {"json_schema", schema}}}},
       R"({"format":{"name":"r","schema":{"type":"object"},"strict":true,"type":"json_schema"}})"},
      {Json{{"response_format", {{"type", "json_schema"}, {"json_schema", {{"type", "x"}, {"name", "n"}}}}}},
       R"({"format":{"type":"json_schema","name":"n"}})"},
      {Json{{"response_format", {{"type", "json_object"}}}}, R"({"format":{"type":"json_object"}})"},
      {Json{{"response_format", {{"type", "text"}}}}, R"({"format":{"type":"text"}})"},
      {Json{{"response_format", {{"type", "json_schema"}}}}, "response_format.json_schema must be an object"},
      {Json{{"response_format", {{"type", "grammar"}, {"g", 1}}}},
       R"(Unsupported response_format for Responses API: {"type":"grammar","g":1})"},
      {Json{{"response_format", "json"}}, R"(Unsupported response_format for Responses API: "json")"},
      {Json{{"text", {{"verbosity", "low"}}}}, R"({"verbosity":"low"})"},
      {Json{{"text", Json::object()}}, "{}"},
      {Json{{"text", {{"format", {{"type", "text"}}}}}, {"response_format", {{"type", "json_object"}}}},
       R"({"format":{"type":"text"}})"},
      {Json{{"text", {{"format", 1}}}, {"response_format", {{"type", "bad"}}}},
       R"(Unsupported response_format for Responses API: {"type":"bad"})"},
      {Json{{"text", "plain"}}, "text must be an object"},
      {Json{{"reasoning", 5}}, "reasoning must be an object"},
      {Json{{"reasoning_mode", "Turbo"}}, "Invalid reasoning_mode 'Turbo'. Supported values are: standard, pro"},
      {Json{{"reasoning_mode", ""}}, "Invalid reasoning_mode ''. Supported values are: standard, pro"},
      // The first failure in the fixed order wins.
      {Json{{"text", 1}, {"max_tokens", 0}, {"reasoning", 1}, {"reasoning_mode", "x"}},
       "Invalid reasoning_mode 'x'. Supported values are: standard, pro"},
      {Json{{"text", 1}, {"max_tokens", 0}, {"reasoning", 1}}, "reasoning must be an object"},
      {Json{{"text", 1}, {"max_tokens", 0}}, "max_tokens must be a positive integer"},
      {Json::object(), "-"},
  };
  for (const auto& c : cases) {
    auto body = create_responses_request(config_of("gpt-4o", c.params), "gpt-4o", "gpt-4o", "", {}, {});
    const std::string got = !body ? body.error() : body->contains("text") ? text_of((*body)["text"]) : "-";
    EXPECT_EQ(got, c.expected) << text_of(c.params);
  }
}

// Separates parameters the builder handles itself from those it copies. The first group must not
// leak into the body under their own names; anything else is passed on.
TEST(ResponsesRequest, PassThroughParameters) {
  Json params = Json::object();
  // Each key starts as null, so one that was copied by mistake would show up in the body as a null
  // member, as for "stream" or "messages".
  for (const char* key : {"text", "model", "input", "tools", "stream", "messages", "cache_ttl", "reasoning",
                          "max_tokens", "reasoning_mode", "stream_options", "response_format", "thinking_effort",
                          "reasoning_effort", "emit_clear_thinking", "disable_prompt_cache", "max_completion_tokens",
                          "preserve_thinking_context", "preserve_unsigned_thinking"})
    params[key] = nullptr;
  // Null values: the object readers see them as present and of the wrong type, so drop those.
  params["text"] = Json::object();
  params["reasoning"] = Json::object();
  params["max_tokens"] = 10;
  params.erase("reasoning_mode");
  params.erase("response_format");
  params.erase("max_completion_tokens");
  // A boolean here replaces the default false, and the member keeps its early place after the
  // input.
  params["store"] = true;
  // Beats the 0.5 of the configuration set below. The member stays ahead of max_output_tokens,
  // since overwriting a key in an ordered object does not move it.
  params["temperature"] = 0.25;
  // This model gets no include entry of its own, so the parameter is added at the end, followed by
  // tool_choice in the order the parameters were set.
  params["include"] = Json::array({"x"});
  params["tool_choice"] = "auto";
  auto config = config_of("gpt-4o", params);
  config.temperature = 0.5f;
  EXPECT_EQ(body_of(config),
            R"({"model":"gpt-4o","input":[],"store":true,"reasoning":{},"temperature":0.25,"max_output_tokens":10,)"
            R"("text":{},"include":["x"],"tool_choice":"auto"})");
}

TEST(ResponsesRequest, StoreNeedsABoolean) {
  // Not a boolean: "store" is false, then the parameter is copied over it as it is.
  EXPECT_EQ(body_of(config_of("gpt-4o", Json{{"store", "true"}})).value_or(""),
            R"({"model":"gpt-4o","input":[],"store":"true"})");
  // `stream` and `messages` are dropped without an error, whatever their values. The `value_or`
  // turns a failed build into an empty string, which fails the comparison without reading a
  // missing value.
  EXPECT_EQ(body_of(config_of("gpt-4o", Json{{"stream", true}, {"messages", 1}})).value_or(""),
            R"({"model":"gpt-4o","input":[],"store":false})");
}

// --- shared services -----------------------------------------------------------------------------

CanonicalModelRegistry registry_of(std::vector<CanonicalModel> models) {
  // A failed build is recorded, and an empty registry is returned so that the caller can carry on
  // instead of moving out of an error.
  auto r = CanonicalModelRegistry::build(std::move(models));
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : CanonicalModelRegistry{};
}

// The rules apply in this order: a record of another provider means no, then the setting in the
// configuration decides, then the flag of the record, and last the pattern of the name.
TEST(OpenAiReasoningModel, RulesInOrder) {
  CanonicalModel listed{.id = "openai/gpt-9", .name = "g"};
  listed.reasoning = true;
  // Leaves out low, medium and high on purpose, so that the checks below must pick a neighbour
  // rather than find an exact match.
  listed.reasoning_efforts = std::vector<std::string>{"minimal", "xhigh", "none"};
  CanonicalModel plain{.id = "openai/o7", .name = "o"};
  plain.reasoning = false;
  CanonicalModel foreign{.id = "x-ai/grok-5", .name = "f"};  // found from the maker of the name
  CanonicalModel empty{.id = "openai/gpt-5-empty", .name = "e"};
  // The list is present but empty, which is not the same as having no list: the first yields no
  // effort at all, the second a fixed set of words.
  empty.reasoning_efforts = std::vector<std::string>{};
  const auto registry = registry_of({listed, plain, foreign, empty});
  ModelConfig config;
  EXPECT_TRUE(is_openai_reasoning_model(registry, config, "gpt-9"));
  EXPECT_FALSE(is_openai_reasoning_model(registry, config, "o7"));         // the record's flag beats the pattern
  EXPECT_TRUE(is_openai_reasoning_model(registry, config, "o4-mini"));     // no record: the pattern
  EXPECT_FALSE(is_openai_reasoning_model(registry, config, "gpt-4o"));
  // The configuration is shared by the checks around it, so this must come after those that rely
  // on the record or the pattern.
  config.reasoning = true;
  EXPECT_TRUE(is_openai_reasoning_model(registry, config, "o7"));          // the setting beats the record
  EXPECT_FALSE(is_openai_reasoning_model(registry, config, "grok-5"));  // another provider's record

  // With minimal, xhigh and none on offer, Max takes xhigh and Off takes none. Low moves down to
  // minimal, while Medium moves up to xhigh.
  EXPECT_EQ(supported_reasoning_effort(registry, "gpt-9", ThinkingEffort::Max), "xhigh");
  EXPECT_EQ(supported_reasoning_effort(registry, "gpt-9", ThinkingEffort::Off), "none");
  EXPECT_EQ(supported_reasoning_effort(registry, "gpt-9", ThinkingEffort::Low), "minimal");
  EXPECT_EQ(supported_reasoning_effort(registry, "gpt-9", ThinkingEffort::Medium), "xhigh");
  EXPECT_EQ(supported_reasoning_effort(registry, "gpt-5-empty", ThinkingEffort::High), std::nullopt);
  // The record of "o7" has no effort list, so these words apply: Max is lowered to high and Off is
  // raised to low, the ends of the fixed range.
  const std::vector<std::pair<ThinkingEffort, const char*>> fallback = {{ThinkingEffort::Off, "low"},
                                                                          {ThinkingEffort::Low, "low"},
                                                                          {ThinkingEffort::Medium, "medium"},
                                                                          {ThinkingEffort::High, "high"},
                                                                          {ThinkingEffort::Max, "high"}};
  for (const auto& [effort, word] : fallback) EXPECT_EQ(supported_reasoning_effort(registry, "o7", effort), word);
}

TEST(SharedServices, NameRewriteAndResourceText) {
  EXPECT_EQ(regex_name_rewrite("a.b/c-d_e9"), "a_b_c-d_e9");
  // The accented letter is two bytes in UTF-8 but gives one underscore, so the replacement works
  // by character and not by byte.
  EXPECT_EQ(regex_name_rewrite("caf\xC3\xA9"), "caf_");
  // The same object is used to the end of the test, so each check depends on the fields set before
  // it.
  mcp::ResourceContents contents;
  contents.uri = "u";
  contents.blob = "aGk\xF3\xA0\x80\x81";  // not Base64: the text itself, cleaned
  EXPECT_EQ(embedded_resource_text(contents), "aGk");
  contents.blob = "aGk=";
  EXPECT_EQ(embedded_resource_text(contents), "hi");
  contents.blob = "aGk";  // the padding is required
  EXPECT_EQ(embedded_resource_text(contents), "aGk");
  // Valid Base64 whose single byte is not UTF-8, so a note replaces the content. No media type is
  // set, and application/octet-stream is written in its place.
  contents.blob = "/w==";
  EXPECT_EQ(embedded_resource_text(contents), "[Binary content (application/octet-stream) - 1 bytes]");
  // The blob from the step before is still set, so this also shows that text is preferred when
  // both are present.
  contents.text = "e\xCC\x81\xF3\xA0\x80\x81";  // NFC, then tags removed
  EXPECT_EQ(embedded_resource_text(contents), "\xC3\xA9");
  // Only tag characters go; the letter and its combining accent stay separate. The composed form
  // comes from the resource text function, not from this one.
  EXPECT_EQ(strip_tag_chars("e\xCC\x81\xF3\xA0\x80\x81x"), "e\xCC\x81x");
}

TEST(SharedServices, ResponsesToolArguments) {
  // Empty or malformed arguments become an empty object rather than an error. Other valid JSON,
  // such as the array below, is passed on without being forced into an object.
  EXPECT_EQ(text_of(*parse_tool_arguments_json("")), "{}");
  EXPECT_EQ(text_of(*parse_tool_arguments_json("{not json")), "{}");
  EXPECT_EQ(text_of(*parse_tool_arguments_json("[1,\"a\xF3\xA0\x80\x81\"]")), R"([1,"a"])");
  // Cleaning reaches keys and values at every depth shown, and the members keep their order: "z"
  // still comes before "a".
  EXPECT_EQ(text_of(*parse_tool_arguments_json(
                "{\"k\xF3\xA0\x80\x81\":{\"z\":\"v\xF3\xA0\x81\xBF\",\"a\":null},\"b\":true}")),
            R"({"k":{"z":"v","a":null},"b":true})");
  // Both keys become "a" once the tag character is removed. Keeping either one would silently lose
  // the other value, so this is an error and not an empty object.
  EXPECT_EQ(parse_tool_arguments_json("{\"a\":1,\"a\xF3\xA0\x80\x81\":2}").error(),
            "Responses tool arguments contain duplicate key after Unicode tag sanitization");
}

}  // namespace
}  // namespace zelvo_provider_types
