/*
 * Checks the path from the raw bytes of a streamed chat reply to the items a caller receives.
 * `response_lines` cuts the body into lines, and `parse_openai_stream` turns those into items that
 * hold a message, a usage record, both, or an error, until the stream reports its end. Most tests
 * skip the first stage and feed lines directly, then turn each item into a short string and
 * compare the whole list, so order and number count too. `Chunks` supplies bodies in chosen pieces
 * for the framing tests, and one test near the end joins both stages.
 */
#include "zelvo-provider-types/formats/openai_stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/async_run.hpp"

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;
using zelvo_testing::run_async;

// One chunk line as services send it.
std::string chunk(std::string_view delta, std::string_view finish = "null", std::string_view id = "c1",
                  std::string_view model = "gpt-4o") {
  // Doubled braces are how fmt writes a single one. The delta and the finish reason are inserted
  // as raw JSON, so a caller must bring the quotes itself: "\"stop\"", but plain null.
  return fmt::format(
      R"(data: {{"id":"{}","object":"chat.completion.chunk","created":1700000000,"model":"{}","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})",
      id, model, delta, finish);
}
// The text goes through a JSON dump, so quotes or line breaks in it are escaped and the chunk
// stays a single line.
std::string text_chunk(std::string_view text, std::string_view finish = "null", std::string_view id = "c1") {
  return chunk(fmt::format(R"({{"role":"assistant","content":{}}})", Json(std::string(text)).dump()), finish, id);
}
// Usage arrives with an empty choices array, as a separate chunk after the text. The total is
// worked out here, so 10 and 5 give 15.
std::string usage_chunk(int in = 10, int out = 5, std::string_view id = "c1") {
  return fmt::format(
      R"(data: {{"id":"{}","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      id, in, out, in + out);
}
const std::string kDone = "data: [DONE]";

// Gives contents a compact form the tables can spell out, for example "tool#0:t1:f{}" for index,
// id, name and arguments. A thinking signature is added only when there is one.
std::string describe_content(const MessageContent& item) {
  if (const auto* t = std::get_if<TextContent>(&item)) return "text:" + t->text;
  if (const auto* t = std::get_if<ThinkingContent>(&item))
    return "think:" + t->thinking + (t->signature.empty() ? "" : "/" + t->signature);
  if (const auto* r = std::get_if<ToolRequest>(&item)) {
    // The index the provider gave lives in `meta`, apart from the extra members in `metadata` that
    // are printed last. "?" marks a request without the former.
    std::string out = "tool#" + (r->meta ? (*r->meta)[std::string(kToolCallProviderIndexKey)].dump() : "?") + ":" + r->id;
    // Missing arguments print as null and an empty object as {}, so the tables can tell them
    // apart. A failed call prints its code and message instead.
    if (r->tool_call)
      out += ":" + r->tool_call->name + r->tool_call->arguments.value_or(Json()).dump();
    else
      out += ":error " + std::to_string(r->tool_call.error().code) + " " + r->tool_call.error().message;
    if (r->metadata) out += " meta" + r->metadata->dump();
    return out;
  }
  return "other";
}

// The order is fixed: message, then usage, so an item with both reads "msg[c1] (text:!)
// usage[...]". Errors are printed with their kind, which lets the tables check more than the
// message.
std::string describe(const MessageStreamItem& item) {
  if (!item) return "error " + item.error().debug_string();
  std::string out;
  if (item->message) {
    const auto& m = *item->message;
    out += "msg[" + m.id.value_or("") + "]";
    // Placed outside the contents, so the flag is visible even on a message that has none.
    if (m.metadata.output_token_limit_reached) out += "+limit";
    for (const auto& c : m.content) out += " (" + describe_content(c) + ")";
  }
  if (item->usage) {
    const auto& u = *item->usage;
    if (!out.empty()) out += " ";
    out += "usage[" + u.model;
    // A dash stands for a count that was not given, which differs from a reported zero.
    auto n = [](std::optional<std::int32_t> v) { return v ? std::to_string(*v) : std::string("-"); };
    out += " " + n(u.usage.input_tokens) + "/" + n(u.usage.output_tokens) + "/" + n(u.usage.total_tokens);
    if (u.finish_reasons) out += " " + Json(*u.finish_reasons).dump();
    if (u.response_id) out += " " + *u.response_id;
    if (u.cost) out += fmt::format(" ${}", *u.cost);
    out += "]";
  }
  // An item may hold neither message nor usage. It gets a word of its own, as an empty string
  // would be hard to notice in a list.
  if (out.empty()) out = "empty";
  return out;
}

// Reads until the stream says it has ended. Errors are recorded like other items and do not stop
// the loop, so an item that came after an error would show up in the result.
std::vector<std::string> run(std::vector<LineItem> lines) {
  auto stream = parse_openai_stream(line_stream_of(std::move(lines)));
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. That is long enough, because `run_async` hands back the finished
  // vector.
  return run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (true) {
      auto item = co_await stream->next();
      if (!item) break;
      out.push_back(describe(*item));
    }
    // The end is final.
    auto again = co_await stream->next();
    if (again) out.push_back("item after the end");
    co_return out;
  }());
}

// Each string becomes a line that was read successfully. Tests of read failures build their list
// by hand, since it mixes in errors.
std::vector<LineItem> lines(std::vector<std::string> texts) { return {texts.begin(), texts.end()}; }

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
};

// Each row gets a stream of its own, so no state such as a kept signature or an open tool call
// carries over to the next.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(lines(c.lines)), c.expected) << c.name;
}

// Covers plain text replies and the usage record that closes them.
TEST(OpenAiStream, TextChunks) {
  // Usage is passed on with a finishing chunk or with a usage-only chunk; on an ordinary text
  // chunk it is dropped. If none was passed on, a final record with dashes is added, provided an
  // id or a finish reason was seen. A missing total is the sum, so 3 and 2 give 5. A signature
  // found in text parts is kept and attached to a later tool call that has none of its own.
  run_table({
      {"one message per chunk, usage only with the finishing chunk",
       {text_chunk("Hel"), text_chunk("lo"),
        R"(data: {"id":"c1","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
        kDone},
       {"msg[c1] (text:Hel)", "msg[c1] (text:lo)", "msg[c1] (text:!) usage[gpt-4o 3/2/5 [\"stop\"] c1]"}},
      {"usage on a text chunk without a finish reason is lost; final record added",
       {R"(data: {"id":"c2","model":"m","choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
        kDone},
       {"msg[c2] (text:a)", "usage[m -/-/- c2]"}},
      {"usage-only chunk after the text, no final record",
       {text_chunk("Hi"), text_chunk("", "\"stop\""), usage_chunk(), kDone},
       {"msg[c1] (text:Hi)", "usage[gpt-4o 10/5/15 [\"stop\"] c1]"}},
      {"empty choices without usage give an empty item",
       {R"(data: {"choices":[]})", kDone},
       {"empty"}},
      {"no model named: the final record says unknown",
       {R"(data: {"id":"x","choices":[{"delta":{"content":"a"}}]})"},
       {"msg[x] (text:a)", "usage[unknown -/-/- x]"}},
      {"role-only first chunk gives nothing; no id, no finish: no final record",
       {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", R"(data: {"choices":[{"delta":{"content":"x"}}]})"},
       {"msg[] (text:x)"}},
      {"lines that carry no data are ignored; [DONE] in any spacing",
       {"", ": keep-alive", "event: message", "DATA: {\"x\":1}", "data:", "data:   ", text_chunk("a"),
        "data:[DONE]   "},
       {"msg[c1] (text:a)", "usage[gpt-4o -/-/- c1]"}},
      {"lines after [DONE] are not read",
       {text_chunk("a"), "data: [DONE]", text_chunk("b")},
       {"msg[c1] (text:a)", "usage[gpt-4o -/-/- c1]"}},
      {"content parts: text parts joined, first signature kept for later tool calls",
       {chunk(R"({"content":[{"type":"text","text":"a","thoughtSignature":"S1"},{"type":"image","text":"no"},{"type":"text","text":"b"}]})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]})",
              "\"tool_calls\""),
        kDone},
       {"msg[c1] (text:ab)", "msg[c1] (tool#0:t1:f{} meta{\"thoughtSignature\":\"S1\"})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
  });
}

// Thinking can arrive in fields of its own or between tags in the text, and the two are treated
// differently.
TEST(OpenAiStream, ThinkingFromFieldsAndTags) {
  // Tagged thinking is held until the end or until a tool message: "pl" and "an" come out as
  // "plan" after the text "world". Thinking from a field is passed on at once, and from then on
  // tagged thinking is dropped, so "x" is lost while "ok" stays. While tool calls are being
  // collected, field thinking is joined and put before the calls, as in "R2R3", and ordinary text
  // in those chunks is not passed on.
  run_table({
      {"tags split across chunks come out at the end",
       {text_chunk("Hello <think>pl"), text_chunk("an</thi"), text_chunk("nk>world"), kDone},
       {"msg[c1] (text:Hello )", "msg[c1] (text:world)", "msg[c1] (think:plan)", "usage[gpt-4o -/-/- c1]"}},
      {"reasoning fields emitted at once; tag thinking then dropped",
       {chunk(R"({"reasoning_content":"step 1"})"), chunk(R"({"reasoning":"step 2","content":"<think>x</think>ok"})"),
        kDone},
       {"msg[c1] (think:step 1)", "msg[c1] (think:step 2) (text:ok)", "usage[gpt-4o -/-/- c1]"}},
      {"reasoning_content wins over reasoning; empty reasoning ignored",
       {chunk(R"({"reasoning_content":"A","reasoning":"B"})"), chunk(R"({"reasoning_content":"","content":""})")},
       {"msg[c1] (think:A)", "usage[gpt-4o -/-/- c1]"}},
      {"reasoning in a tool-call group comes first in the tool message",
       {chunk(R"({"reasoning_content":"R1"})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":""}}],"reasoning_content":"R2"})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}],"reasoning_content":"R3","content":"hidden"})"),
        chunk(R"({})", "\"tool_calls\""), kDone},
       {"msg[c1] (think:R1)", "msg[c1] (think:R2R3) (tool#0:t1:f{\"a\":1})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
      {"tag text flushed before the tool message",
       {text_chunk("a <think>p"), chunk(R"({"tool_calls":[{"id":"t1","function":{"name":"f"}}]})", "\"tool_calls\"", "c9"),
        kDone},
       {"msg[c1] (text:a )", "msg[c9] (think:p)", "msg[c9] (tool#0:t1:f{})", "usage[gpt-4o -/-/- [\"tool_calls\"] c9]"}},
  });
}

// Once a chunk carries tool calls, the parser collects instead of emitting. The group ends at the
// finish reasons tool_calls and length, at a chunk with empty choices, at [DONE] or at the end of
// input; the finish reason stop does not end it.
TEST(OpenAiStream, ToolCalls) {
  // Fragments are joined by index, so "{\"x\":" and "1}" make one object, and calls come out in
  // index order. Without an index the position in the first chunk counts, and later fragments
  // without one are ignored. Each call is judged on its own: an array is refused, `{"x": tru` is
  // reported as cut off after 9 characters, and an object inside a code fence is accepted. The
  // finish reason length turns even complete arguments into an error.
  run_table({
      {"indexes out of order, fragments across chunks",
       {chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"g","arguments":""}},{"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}},{"index":1,"function":{"arguments":"{\"y\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]})"),
        chunk(R"({})", "\"tool_calls\""), usage_chunk(), kDone},
       {"msg[c1] (tool#0:a:f{\"x\":1}) (tool#1:b:g{\"y\":2})", "usage[gpt-4o 10/5/15 [\"tool_calls\"] c1]"}},
      {"positions key calls without index; later elements without index ignored",
       {chunk(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"function":{"name":"skipped"}},{"id":"c","function":{"name":"h","arguments":"{}"}}]})"),
        chunk(R"({"tool_calls":[{"function":{"arguments":"ignored"}}]})", "\"tool_calls\""), kDone},
       {"msg[c1] (tool#0:a:f{}) (tool#2:c:h{})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
      {"usage of the group goes with the tool message; empty choices end the group",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})"), usage_chunk(7, 3),
        text_chunk("after", "\"stop\""), kDone},
       {"msg[c1] (tool#0:a:f{}) usage[gpt-4o 7/3/10 c1]", "msg[c1] (text:after)"}},
      {"extra keys kept and merged as metadata",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"},"extra_content":{"k":1}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":""},"extra_content":{"k":2},"more":true}]})", "\"tool_calls\"")},
       {"msg[c1] (tool#0:a:f{} meta{\"extra_content\":{\"k\":2},\"more\":true})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
      {"a later non-empty name replaces the name",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"name":"","arguments":""}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"name":"g","arguments":""}}]})", "\"tool_calls\"")},
       {"msg[c1] (tool#0:a:g{})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
      {"finish reason stop keeps collecting; [DONE] emits the calls",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})", "\"stop\""), kDone},
       {"msg[c1] (tool#0:a:f{})", "usage[gpt-4o -/-/- [\"stop\"] c1]"}},
      {"[DONE] before any finish reason emits the calls collected so far",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"p\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"), kDone},
       {"msg[c1] (tool#0:a:f{\"p\":1})", "usage[gpt-4o -/-/- c1]"}},
      {"finish reason stop keeps collecting; the end of input emits the calls",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})", "\"stop\"")},
       {"msg[c1] (tool#0:a:f{})", "usage[gpt-4o -/-/- [\"stop\"] c1]"}},
      {"arguments that cannot be used",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"[1,2]"}},{"index":1,"id":"b","function":{"name":"g","arguments":"{\"x\": tru"}},{"index":2,"id":"c","function":{"name":"h","arguments":"```json\n{\"ok\":1}\n```"}}]})",
              "\"tool_calls\"")},
       {"msg[c1] (tool#0:a:error -32602 Tool arguments for f (id a) must be a JSON object, got an array. Raw arguments: '[1,2]') "
        "(tool#1:b:error -32602 The model's response was truncated \xE2\x80\x94 it hit the output token limit while generating this tool call. Try increasing max_tokens for this provider or breaking the task into smaller steps.\nReceived 9 characters; cut off at: {\"x\": tru) "
        "(tool#2:c:h{\"ok\":1})",
        "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
      {"finish reason length: every call truncated, flag set",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}}]})", "\"length\"")},
       {"msg[c1]+limit (tool#0:a:error -32602 Tool arguments for f (id a) were truncated because the model reached its output token limit)",
        "usage[gpt-4o -/-/- [\"length\"] c1]"}},
  });
}

// Reaching the token limit must be visible to the caller even when no text is left to carry the
// news.
TEST(OpenAiStream, OutputLimitInTextStream) {
  // In the first row the held thinking "p" is still to be sent, so its message takes the flag. In
  // the second nothing is held, so an empty message is added for the flag alone, after the usage.
  run_table({
      {"the final flush carries the flag",
       {text_chunk("a <think>p"), text_chunk("", "\"length\""), kDone},
       {"msg[c1] (text:a )", "msg[c1]+limit (think:p)", "usage[gpt-4o -/-/- [\"length\"] c1]"}},
      {"nothing to flush: an empty message with the flag",
       {text_chunk("a"), text_chunk("b", "\"length\"", "c2"), usage_chunk(1, 1, "c2"), kDone},
       {"msg[c1] (text:a)", "msg[c2] (text:b)", "usage[gpt-4o 1/1/2 [\"length\"] c2]", "msg[c2]+limit"}},
  });
}

// An error is the last item: the text "b" sent after the error object is not delivered, and no
// final usage record follows.
TEST(OpenAiStream, ErrorsEndTheStream) {
  // Decode errors quote the payload and the place, here column 32, the length of the cut-off JSON.
  // An empty "data:" line is ignored in plain text but is an error while tool calls are being
  // collected, whereas a payload holding just status 200 is skipped there. For a name given twice
  // the last value wins, so id "b" and text "z" remain.
  run_table({
      {"error object in the stream",
       {text_chunk("a"), R"(data: {"error":{"message":"overloaded","type":"server_error"}})", text_chunk("b")},
       {"msg[c1] (text:a)", "error ServerError(\"overloaded\")"}},
      {"gateway status mid-stream", {R"(data: {"status":502})"}, {"error ServerError(\"Gateway returned status 502 mid-stream\")"}},
      {"malformed chunk", {text_chunk("a"), "data: {\"choices\":[{\"delta\":{\"content\":"}, {"msg[c1] (text:a)", "error NetworkError(\"Stream decode error: Failed to parse streaming chunk: EOF while parsing a value at line 1 column 32: {\\\"choices\\\":[{\\\"delta\\\":{\\\"content\\\":\")"}},
      {"a chunk that is not a chunk", {R"(data: {"choices":{"a":1}})"}, {"error NetworkError(\"Stream decode error: Failed to parse streaming chunk: invalid type: map, expected a sequence: {\\\"choices\\\":{\\\"a\\\":1}}\")"}},
      {"empty payload while collecting tool calls",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})"), "data:"},
       {"error NetworkError(\"Stream decode error: Failed to parse streaming chunk: EOF while parsing a value at line 1 column 0: \")"}},
      {"a name given twice counts once, with its last value",
       {R"(data: {"id":"a","id":"b","choices":[{"delta":{"content":"x","content":"y"}}],"choices":[{"delta":{"content":"z"}}]})"},
       {"msg[b] (text:z)", "usage[unknown -/-/- b]"}},
      {"skipped payload while collecting",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})"), R"(data: {"status":200})",
        chunk(R"({})", "\"tool_calls\"")},
       {"msg[c1] (tool#0:a:f{})", "usage[gpt-4o -/-/- [\"tool_calls\"] c1]"}},
  });
}

TEST(OpenAiStream, ReadErrorsPassThroughUnchanged) {
  // The failure takes the place of a line, the way the line reader reports it. It must keep its
  // kind and message, without the "Stream decode error" prefix of faults in the payload.
  std::vector<LineItem> input = {text_chunk("a"), std::unexpected(ProviderError::network_error("connection reset")),
                                 text_chunk("b")};
  EXPECT_EQ(run(std::move(input)),
            (std::vector<std::string>{"msg[c1] (text:a)", "error NetworkError(\"connection reset\")"}));
  // A cut mid-way through a tool call yields no half-made call.
  std::vector<LineItem> cut = {
      chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]})"),
      std::unexpected(ProviderError::request_failed("Unable to decode input as UTF8"))};
  // Compare the clean end of input, which does emit the calls collected so far. After a read error
  // the arguments may be incomplete, so only the error comes out.
  EXPECT_EQ(run(std::move(cut)), (std::vector<std::string>{"error RequestFailed(\"Unable to decode input as UTF8\")"}));
}

TEST(OpenAiStream, CostReportedWithUsage) {
  // The usage item is the whole result: it already serves as the closing record, so no second one
  // with dashes follows.
  EXPECT_EQ(run(lines({R"(data: {"id":"r","model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"cost":0.5}})"})),
            (std::vector<std::string>{"usage[m 1/2/3 r $0.5]"}));
}

TEST(OpenAiStream, HelpersOnTheirOwn) {
  // No content and empty content are kept apart: the first has no text, the second a text of
  // length zero.
  EXPECT_EQ(delta_text_and_signature(std::nullopt), DeltaTextAndSignature{});
  EXPECT_EQ(delta_text_and_signature(DeltaContentBlock(std::string())), (DeltaTextAndSignature{"", std::nullopt}));
  // The type of a part is compared with case, so the text "x" of the "Text" part is not read. The
  // signature comes from the first part, although that part has no text.
  EXPECT_EQ(delta_text_and_signature(DeltaContentBlock(std::vector<ContentBlockPart>{
                {"text", std::nullopt, "S"}, {"Text", "x", "T"}})),
            (DeltaTextAndSignature{std::nullopt, "S"}));
  // This is the message used when nothing is left to flush. It needs a role and a creation time of
  // its own, since no chunk supplies them.
  const auto limit = output_limit_message("id1");
  EXPECT_TRUE(limit.metadata.output_token_limit_reached);
  EXPECT_TRUE(limit.content.empty());
  EXPECT_EQ(limit.role, Role::Assistant);
  EXPECT_GT(limit.created, 0);
  // Keeps its place between calls, so the finish step below continues from what the push left
  // behind.
  ThinkingSplitter splitter;
  // "</th" could be the start of a closing tag, so it is held back and only "b" is reported as
  // thinking.
  EXPECT_EQ(thinking_splitter_push(splitter, "a<think>b</th"), (ThinkingSplit{"a", "b"}));
  // No more input can complete the tag, so the held characters are released. They count as
  // thinking because the opening tag was never closed.
  EXPECT_EQ(thinking_splitter_finish(splitter), (ThinkingSplit{"", "</th"}));
}


// A body delivered in the given chunks, then an optional read error.
class Chunks final : public ByteChunkSource {
 public:
  // The error is optional: without one the body ends normally after its last chunk.
  Chunks(std::vector<std::string> chunks, std::optional<ProviderError> error = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)) {}
  // Gives the chunks in order, then the error if there is one, then the end. An empty chunk is
  // still a chunk; only an optional without a value means the end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() override {
    if (!chunks_.empty()) {
      // Moved out before the pop, which destroys the element.
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (error_) {
      ProviderError error = std::move(*error_);
      // Reported once; a further call finds no error and returns the end of the body.
      error_.reset();
      co_return std::unexpected(std::move(error));
    }
    co_return std::optional<std::string>();
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<ProviderError> error_;
};

// The prefix "line:" makes an empty line visible in the result and keeps a line apart from an
// error. The source is handed over to the line stream, which stays alive until the loop has ended.
std::vector<std::string> read_lines(std::vector<std::string> chunks, std::optional<ProviderError> error = std::nullopt) {
  auto stream = response_lines(std::make_unique<Chunks>(std::move(chunks), std::move(error)));
  return run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (true) {
      auto item = co_await stream->next();
      if (!item) break;
      out.push_back(*item ? "line:" + **item : "error " + item->error().debug_string());
    }
    co_return out;
  }());
}

TEST(ResponseLines, FramingOfABody) {
  using V = std::vector<std::string>;
  // A line may span chunks, and so may its end: "b" and "c" join into one line, and the CR and LF
  // around the cut after "d" count as one line end. The blank line is kept, and "e" is delivered
  // although nothing ends it.
  EXPECT_EQ(read_lines({"a\r\nb", "c\n\nd\r", "\ne"}), (V{"line:a", "line:bc", "line:", "line:d", "line:e"}));
  EXPECT_EQ(read_lines({"x\r"}), (V{"line:x\r"}));  // a lone CR at the very end is not a line end
  // The empty first chunk must not be taken for the end of the body, or the line after it would be
  // lost.
  EXPECT_EQ(read_lines({"", "only\n"}), (V{"line:only"}));
  EXPECT_EQ(read_lines({}), V{});
  // The size is 100000 characters plus the 5 of the "line:" prefix.
  EXPECT_EQ(read_lines({std::string(100000, 'x') + "\n"}).front().size(), 100005u);  // long lines are fine
  // A character cut between chunks is whole again in its line.
  EXPECT_EQ(read_lines({"caf\xC3", "\xA9\n"}), (V{"line:caf\xC3\xA9"}));
  // Bytes that are not UTF-8 end the stream. The line before them has already been delivered, and
  // the valid line after them is not.
  EXPECT_EQ(read_lines({"ok\n\xFF\xFE\nnever\n"}),
            (V{"line:ok", "error RequestFailed(\"Unable to decode input as UTF8\")"}));
  // The rest "parti" is dropped when the read fails. At a normal end it would have been delivered
  // as the last line.
  EXPECT_EQ(read_lines({"a\nparti"}, ProviderError::network_error("reset")),
            (V{"line:a", "error NetworkError(\"reset\")"}));
}

// Sets a bound on how much of an unfinished line is held, so a body without line ends cannot use
// up memory without limit.
TEST(ResponseLines, ALineThatNeverEndsIsRefusedAtTheLimit) {
  using V = std::vector<std::string>;
  // Takes the wording from the code under test, so the message can change without touching this
  // test.
  const std::string too_long = "error RequestFailed(\"" + line_too_long_text() + "\")";
  // A body that never sends a line end is cut when the open line passes the limit, wherever the
  // chunks fall; the lines before it still arrive.
  const std::string piece(1 << 20, 'x');
  std::vector<std::string> endless{"first\n"};
  // Runs once more than the whole pieces that fit in the limit, so the total is sure to pass it
  // whether or not the limit is a multiple of the piece size.
  for (std::size_t i = 0; i <= LineSplitter::kMaxLineBytes / piece.size(); ++i) endless.push_back(piece);
  // Ends the line at last, but only after the limit was passed, so its arrival must not change the
  // result.
  endless.push_back("never read\n");
  EXPECT_EQ(read_lines(endless), (V{"line:first", too_long}));
  // A line of exactly the limit is whole; one byte more inside a single chunk is refused.
  EXPECT_EQ(read_lines({std::string(LineSplitter::kMaxLineBytes, 'y') + "\n"}).front().size(),
            5 + LineSplitter::kMaxLineBytes);
  // The line end is in the same chunk here, and the line is still refused. The line "next" behind
  // it is not delivered either.
  EXPECT_EQ(read_lines({std::string(LineSplitter::kMaxLineBytes + 1, 'y') + "\nnext\n"}), V{too_long});
}

TEST(OpenAiStream, LoopsOverRealFraming) {
  // The lines of a body cut at awkward places come out as the chunk lines they were.
  const std::string body = text_chunk("Hel") + "\r\n\r\n" + text_chunk("lo", "\"stop\"") + "\n\n" + usage_chunk() +
                           "\n\ndata: [DONE]\n\n";
  std::vector<std::string> pieces;
  // Seven bytes are shorter than a chunk line, so each one is spread over many pieces and the cuts
  // fall inside names and values. The body also mixes both kinds of line end.
  for (std::size_t i = 0; i < body.size(); i += 7) pieces.push_back(body.substr(i, 7));
  auto stream = parse_openai_stream(response_lines(std::make_unique<Chunks>(std::move(pieces))));
  // Runs the stream to its end and merges the items into one reply, the way a caller without
  // interest in single chunks would use it.
  auto reply = run_async(collect_stream(std::move(stream)));
  // Stops the test on failure, because the next lines read the value.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(concat_text(reply->message), "Hello");
  // The sum of the 10 and 5 tokens in the usage chunk, which arrives after the finishing text
  // chunk and must still reach the reply.
  EXPECT_EQ(reply->usage.usage.total_tokens, 15);
}

TEST(OpenAiStream, HostileInputNeverCrashes) {
  // Shapes a broken or hostile server may send, each sent twice and followed by a good chunk: a
  // payload that does not read ends the stream with that one error; the others are read as far as
  // they make sense, and nothing is half-made.
  const std::string decode = "error NetworkError(\"Stream decode error: Failed to parse streaming chunk: ";
  struct Row {
    std::string line;
    std::string first;  // the first item, or its beginning for an error
    // Counts the items from both copies and the good chunk. It is 1 where the first copy ends the
    // stream, so that neither the second copy nor "tail" adds anything.
    std::size_t items;
  };
  // Text with a zero byte gives 4 items: two copies, the tail and the final usage. Its expected
  // string has an explicit length of 15, as it would otherwise end at that byte. A lone "<think"
  // may be the start of a tag and is held back, which leaves one item fewer. Tool calls swallow
  // the tail and give 2 items, and the indexes 2147483647 and -1 are passed through as they are.
  const std::vector<Row> rows = {
      {"data: " + std::string(10000, '['), decode, 1},
      {R"(data: {"choices":[{"delta":{"content":7}}]})", decode + "data did not match any variant", 1},
      {R"(data: {"choices":[null]})", decode + "invalid type: null", 1},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})", decode + "missing field `function`", 1},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":"x","completion_tokens":1e400}})", decode + "number out of range", 1},
      {"data: \"just a string\"", decode + "invalid type: string", 1},
      {"data: [DONE", decode + "expected value", 1},
      {R"(data: {"choices":[{"delta":{"content":"a\u0000b"}}]})", std::string("msg[] (text:a\0b", 15), 4},
      {R"(data: {"choices":[{"delta":{"content":"<think"}}]})", "msg[] (text:<think)", 3},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2147483647,"id":"a","function":{"name":"f"}}]}}]})",
       "msg[] (tool#2147483647:a:f{})", 2},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"a","function":{"name":"f","arguments":"{"}}]}}]})",
       "msg[] (tool#-1:a:error -32602 The model's response was truncated", 2},
  };
  for (const auto& row : rows) {
    const auto out = run(lines({row.line, row.line, text_chunk("tail")}));
    // Reading the first element of an empty list is undefined, so an empty result must stop here.
    ASSERT_FALSE(out.empty()) << row.line;
    // Compares the beginning only, because decode errors go on to quote the payload, which in the
    // first row is 10000 characters long.
    EXPECT_TRUE(out.front().starts_with(row.first)) << row.line << "\n" << out.front();
    EXPECT_EQ(out.size(), row.items) << row.line;
  }
}

}  // namespace
}  // namespace zelvo_provider_types::chat
