/*
 * Drives the Responses API stream reader with scripted input and compares what it yields as plain
 * strings. Byte chunks pass through response_lines to become lines, and
 * responses_stream_to_messages turns lines into messages, usage and errors; most tests start at
 * the line level, and one runs both stages together. The run and lines_of helpers drain a stream
 * inside run_async and then ask once more, so the end of a stream has to be lasting. The last part
 * bypasses the streams and gives damaged payloads straight to the event reader.
 */
#include "zelvo-provider-types/formats/openai_responses_stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/common/hostile_inputs.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

// --- rendering of what a stream yields, one line per item ---------------------------------------

std::string content_text(const MessageContent& item) {
  if (const auto* text = std::get_if<TextContent>(&item)) return "text:" + text->text;
  // The signature follows the bar, so "thinking:partial|" means reasoning with an empty signature.
  if (const auto* thinking = std::get_if<ThinkingContent>(&item))
    return "thinking:" + thinking->thinking + "|" + thinking->signature;
  if (const auto* request = std::get_if<ToolRequest>(&item)) {
    // Has to come before the lines below, which dereference tool_call; a failed call has only its
    // id to show.
    if (!request->tool_call) return "call-error:" + request->id;
    // Missing arguments would print as null, so {} in an expectation is an actual empty object.
    return "call:" + request->id + "|" + request->tool_call->name + "|" +
           zelvo_common::to_compact_text(request->tool_call->arguments.value_or(Json()));
  }
  return "other";
}

// A message and a usage record in the same item are joined by a space, while separate items become
// separate strings. The expectations therefore also pin whether the usage arrives together with
// the last message or on its own.
std::string item_text(const MessageStreamItem& item) {
  // Uses the debug form of the error, which quotes its text; that is why the expected error
  // strings carry extra levels of backslashes.
  if (!item) return "error:" + item.error().debug_string();
  std::string out;
  if (item->message) {
    const auto& m = *item->message;
    // A missing id prints as "-", and ",limit" appears only when the output token limit flag is
    // set: "message(resp_1,limit)[]" is an empty message that was cut at the limit.
    out += "message(" + m.id.value_or("-") + (m.metadata.output_token_limit_reached ? ",limit" : "") + ")[";
    for (std::size_t i = 0; i < m.content.size(); ++i) out += (i ? ", " : "") + content_text(m.content[i]);
    out += "]";
    // Checked here and left out of the string, so every rendered message is tested for its role
    // and creation time without a varying timestamp in the expectations.
    EXPECT_EQ(m.role, Role::Assistant);
    EXPECT_GT(m.created, 0);
  }
  if (item->usage) {
    const auto& u = *item->usage;
    const auto count = [](const std::optional<std::int32_t>& c) { return c ? std::to_string(*c) : "-"; };
    // The counts are input/output/total/cache read/cache write with "-" for an absent one, so
    // "10/5/15/4/-" has four cached tokens read and no cache write count. The finish reason prints
    // as "?" unless there is exactly one.
    out += (out.empty() ? "" : " ") + std::string("usage(") + u.model + "," + count(u.usage.input_tokens) + "/" +
           count(u.usage.output_tokens) + "/" + count(u.usage.total_tokens) + "/" +
           count(u.usage.cache_read_input_tokens) + "/" + count(u.usage.cache_write_input_tokens) + "," +
           (u.finish_reasons && u.finish_reasons->size() == 1 ? u.finish_reasons->front() : "?") + "," +
           u.response_id.value_or("-") + ")";
  }
  return out;
}

// Reads the whole stream; also checks that it stays ended.
std::vector<std::string> run(LineStreamPtr lines) {
  // The coroutine reaches lines through the closure, not through a copy in its own frame. The
  // closure is a temporary that lives to the end of this return statement, so the coroutine has to
  // finish inside run_async.
  return zelvo_testing::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto stream = responses_stream_to_messages(std::move(lines));
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await stream->next();
      // Only an empty optional ends the loop. An error is an item like the others, so reading goes
      // on after it, and an expectation that ends in "error:..." also proves that the stream
      // yields nothing afterwards.
      if (!item) break;
      out.push_back(item_text(*item));
    }
    // Asking a finished stream again must give nothing once more.
    auto after = co_await stream->next();
    EXPECT_FALSE(after.has_value());
    co_return out;
  }());
}

// Wraps each string as a successful line. Tests that need a failing line build the LineItem vector
// themselves and use the other overload.
std::vector<std::string> run(std::vector<std::string> lines) {
  std::vector<LineItem> given(lines.begin(), lines.end());
  return run(line_stream_of(std::move(given)));
}

using Lines = std::vector<std::string>;
using Items = std::vector<std::string>;

// The model here is gpt-5-2025 while completed() says gpt-5-final, so the rendered usage reveals
// which of the two events supplied the name.
const std::string kCreated =
    R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response",)"
    R"("status":"in_progress","model":"gpt-5-2025"}})";

// Dumping the text as JSON adds the quotes and escapes, so callers pass plain UTF-8.
std::string delta(std::string text) {
  return R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m1","output_index":0,)"
         R"("content_index":0,"delta":)" +
         Json(text).dump() + "}";
}

// The arguments are pasted in as raw JSON. A non-empty usage or extra has to start with a comma,
// since it follows the output array directly, and their empty defaults leave those members out
// altogether. The output must be a complete JSON array.
std::string completed(std::string output, std::string usage = "", std::string status = "completed",
                      std::string type = "response.completed", std::string extra = "") {
  return R"(data: {"type":")" + type + R"(","sequence_number":9,"response":{"id":"resp_1","object":"response",)"
         R"("status":")" + status + R"(","model":"gpt-5-final","output":)" + output + usage + extra + "}}";
}

// Begins with a comma because completed() appends it after the output. It has no cache write
// count, hence the trailing "-" in "10/5/15/4/-".
const std::string kUsage =
    R"(,"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"input_tokens_details":{"cached_tokens":4}})";

// The text equals the deltas "Hel" and "lo" joined, so repeating it after streaming would show up
// as an extra text item.
const std::string kMessageOutput =
    R"([{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text",)"
    R"("text":"Hello","annotations":[]}]}])";

struct StreamCase {
  const char* name;
  Lines lines;
  Items expected;
};

// Each case is one whole stream. Text deltas come out at once, each as a message of its own, while
// reasoning and calls from done items are held back until the completion or the end of the lines.
// What was held back leaves in one item together with the usage; if the lines end without a
// completion, the items still come out but no usage does.
TEST(ResponsesStream, EventTable) {
  // The two summary parts are joined by a line feed and the encrypted content becomes the
  // signature, which renders as "step one\ntwo|gAAA".
  const std::string reasoning_done =
      R"(data: {"type":"response.output_item.done","sequence_number":3,"output_index":0,"item":{"type":"reasoning",)"
      R"("id":"rs_1","summary":[{"type":"summary_text","text":"step one"},{"type":"summary_text","text":"two"}],)"
      R"("encrypted_content":"gAAA"}})";
  // Carries both an id and a call_id; the expected "call:call_1" shows that call_id takes
  // precedence.
  const std::string call_done =
      R"(data: {"type":"response.output_item.done","sequence_number":4,"output_index":1,"item":{)"
      R"("type":"function_call","id":"fc_1","status":"completed","call_id":"call_1","name":"shell",)"
      R"("arguments":"{\"cmd\":\"ls\"}"}})";
  // A created event fixes the model and message id; without one, the usage takes its model from
  // the completion and streamed messages have no id. A delta of only tag characters emits nothing
  // yet counts as streamed, so the completed text stays suppressed. A non-empty completed output
  // replaces the collected done items, an empty one leaves them in place. For an incomplete
  // response, max_output_tokens and max_tokens set the limit flag and force a message even without
  // content, and only calls whose status is "completed" survive.
  const std::vector<StreamCase> cases = {
      {"two deltas, completed output not repeated",
       {kCreated, delta("Hel"), delta("lo"), completed(kMessageOutput, kUsage), "data: [DONE]"},
       {"message(resp_1)[text:Hel]", "message(resp_1)[text:lo]",
        "usage(gpt-5-2025,10/5/15/4/-,completed,resp_1)"}},
      {"deltas without a created event have no id",
       {delta("x")},
       {"message(-)[text:x]"}},
      {"only tag characters: streamed, nothing emitted",
       {delta("\xF3\xA0\x80\x81"), completed(kMessageOutput)},
       {"usage(gpt-5-final,-/-/-/-/-,completed,resp_1)"}},
      {"no deltas: the completed text",
       {kCreated, completed(kMessageOutput, kUsage)},
       {"message(resp_1)[text:Hello] usage(gpt-5-2025,10/5/15/4/-,completed,resp_1)"}},
      {"reasoning and a function call from done items",
       {kCreated, reasoning_done,
        R"(data: {"type":"response.function_call_arguments.delta","sequence_number":5,"item_id":"fc_1",)"
        R"("output_index":1,"delta":"{\"cmd\""})",
        R"(data: {"type":"response.function_call_arguments.done","sequence_number":6,"item_id":"fc_1",)"
        R"("output_index":1,"arguments":"{\"cmd\":\"ls\"}"})",
        call_done, completed("[]", kUsage)},
       {"message(resp_1)[thinking:step one\ntwo|gAAA, call:call_1|shell|{\"cmd\":\"ls\"}] "
        "usage(gpt-5-2025,10/5/15/4/-,completed,resp_1)"}},
      {"a non-empty completed output replaces the done items",
       {kCreated, reasoning_done, completed(kMessageOutput)},
       {"message(resp_1)[text:Hello] usage(gpt-5-2025,-/-/-/-/-,completed,resp_1)"}},
      {"only created and completed: usage alone",
       {kCreated, completed("[]", kUsage)},
       {"usage(gpt-5-2025,10/5/15/4/-,completed,resp_1)"}},
      {"incomplete at the output limit with reasoning only",
       {kCreated,
        completed(R"([{"type":"reasoning","summary":[{"text":"partial"}]}])", "", "incomplete",
                  "response.incomplete", R"(,"incomplete_details":{"reason":"max_output_tokens"})")},
       {"message(resp_1,limit)[thinking:partial|] usage(gpt-5-2025,-/-/-/-/-,max_output_tokens,resp_1)"}},
      {"incomplete at the limit with nothing convertible",
       {kCreated, completed("[]", "", "incomplete", "response.incomplete",
                            R"(,"incomplete_details":{"reason":"max_tokens"})")},
       {"message(resp_1,limit)[] usage(gpt-5-2025,-/-/-/-/-,max_tokens,resp_1)"}},
      {"incomplete for another reason; unfinished calls dropped",
       {kCreated,
        completed(R"([{"type":"function_call","call_id":"a","name":"x","arguments":"{}","status":"in_progress"},)"
                  R"({"type":"function_call","call_id":"b","name":"y","arguments":"{}"},)"
                  R"({"type":"function_call","call_id":"c","name":"z","arguments":"{}","status":"completed"}])",
                  "", "incomplete", "response.incomplete", R"(,"incomplete_details":{"reason":"content_filter"})")},
       {"message(resp_1)[call:c|z|{}] usage(gpt-5-2025,-/-/-/-/-,content_filter,resp_1)"}},
      {"incomplete without details: the status is the reason",
       {completed("[]", "", "incomplete", "response.incomplete")},
       {"usage(gpt-5-final,-/-/-/-/-,incomplete,resp_1)"}},
      {"message parts: refusal, reasoning text, tool call; text dropped once streamed",
       {delta("hi"),
        completed(R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"},)"
                  R"({"type":"refusal","refusal":"no"},{"type":"reasoning_text","text":"e\u0301"},)"
                  R"({"type":"tool_call","id":"t1","name":"n","arguments":"[1]"}]}])")},
       {"message(-)[text:hi]", "message(-)[thinking:\xC3\xA9|, call:t1|n|{}] usage(gpt-5-final,-/-/-/-/-,completed,resp_1)"}},
      {"refusal deltas stream as text",
       {R"(data:{"type":"response.refusal.delta","sequence_number":1,"item_id":"m","output_index":0,)"
        R"("content_index":0,"delta":"sorry"})"},
       {"message(-)[text:sorry]"}},
      {"unknown types, untyped objects, keepalive and SSE lines skipped",
       {"event: response.output_text.delta", "id: 7", "retry: 100", ": comment", "   ",
        R"(data: {"type":"response.reasoning_summary_text.delta","delta":"x"})", R"(data: {"delta":"x"})",
        R"(data: {"type":5})", "data: [1,2]", R"(data: {"type":"keepalive"})", R"({"type":"response.output_text.delta",)"
        R"("sequence_number":1,"item_id":"m","output_index":0,"content_index":0,"delta":"bare"})"},
       {"message(-)[text:bare]"}},
      {"reading stops at the completion",
       {completed("[]", kUsage), delta("late")},
       {"usage(gpt-5-final,10/5/15/4/-,completed,resp_1)"}},
      {"reading stops at [DONE]",
       {delta("a"), "data: [DONE]", delta("late")},
       {"message(-)[text:a]"}},
      {"a cut stream still gives the collected items",
       {kCreated, call_done},
       {"message(resp_1)[call:call_1|shell|{\"cmd\":\"ls\"}]"}},
      {"nothing at all", {}, {}},
      {"response.failed",
       {kCreated, delta("a"),
        R"(data: {"type":"response.failed","sequence_number":3,"error":{"code":"server_error","n":1.5,)"
        R"("ok":false,"v":null,"list":[1,"q\"x"]}})",
        delta("late")},
       {"message(resp_1)[text:a]",
        "error:RequestFailed(\"Responses API failed: Object {\\\"code\\\": String(\\\"server_error\\\"), "
        "\\\"n\\\": Number(1.5), \\\"ok\\\": Bool(false), \\\"v\\\": Null, \\\"list\\\": Array [Number(1), "
        "String(\\\"q\\\\\\\"x\\\")]}\")"}},
      {"error event",
       {R"(data: {"type":"error","error":"rate limited"})"},
       {"error:RequestFailed(\"Responses API error: String(\\\"rate limited\\\")\")"}},
  };
  // EXPECT keeps the table going after a mismatch, and the name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.lines), c.expected) << c.name;
}

// An empty detail matches any decode error, because searching for an empty string succeeds at
// position 0. Cases use it when only the refusal matters and not its wording.
bool is_decode_error(const std::vector<std::string>& items, std::string_view detail) {
  // Exactly one item is required: the bad payload must give its error and nothing before or after
  // it. This also guards the access to the first element.
  if (items.size() != 1) return false;
  const auto& e = items[0];
  return e.starts_with("error:NetworkError(\"Stream decode error: Failed to parse Responses stream event: ") &&
         e.find(detail) != std::string::npos;
}

TEST(ResponsesStream, MalformedPayloadsAreDecodeErrors) {
  // The end marker has to match exactly, so "[DONE]" with a trailing space is parsed as JSON and
  // fails. Unknown event types are skipped in the table above, but an unknown item or content type
  // inside a known event is an error. The token count 2147483648 is one more than a std::int32_t
  // can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data: {not json", ""},
      {"data", ""},
      {"data: [DONE] ", ""},
      {R"(data: {"type":"response.failed","sequence_number":1})", "missing field `error`"},
      {R"(data: {"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"x"})",
       "missing field `sequence_number`"},
      {R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,"delta":"x"})",
       "missing field `content_index`"},
      {R"(data: {"type":"response.output_item.done","sequence_number":1,"output_index":0,"item":{"type":"web_search_call"}})",
       "unknown variant `web_search_call`"},
      {R"(data: {"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"web_search_call"}})",
       "`reasoning`"},
      {R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"r","status":"s","model":"m"}})",
       "missing field `object`"},
      {R"(data: {"type":"response.output_text.delta","sequence_number":1,"sequence_number":2,"item_id":"m",)"
       R"("output_index":0,"content_index":0,"delta":"x"})",
       "duplicate field `sequence_number`"},
      {R"(data: {"type":"response.output_text.delta","sequence_number":1.5,"item_id":"m","output_index":0,)"
       R"("content_index":0,"delta":"x"})",
       ""},
      {completed("[]", R"(,"usage":{"input_tokens":2147483648,"output_tokens":1,"total_tokens":1})"), ""},
      {completed(R"([{"type":"function_call","call_id":"a","arguments":"{}"}])"), "missing field `name`"},
      {completed(R"([{"type":"message","role":"assistant","content":[{"type":"image","url":"x"}]}])"),
       "unknown variant `image`"},
      {completed(R"([{"type":"reasoning","summary":null}])"), ""},
      {R"(data: {"type":"response.output_text.delta","sequence_number":1,"item_id":"m","output_index":0,)"
       R"("content_index":0,"delta":7})",
       "string"},
      {R"(data: {"type":"response.completed","sequence_number":1,"response":[1]})", "struct ResponseMetadata"},
  };
  for (const auto& [line, detail] : cases) EXPECT_TRUE(is_decode_error(run(Lines{line}), detail)) << line << "\n"
                                                                                               << run(Lines{line})[0];
}

TEST(ResponsesStream, RecordsReadWithOptionalMembersAbsentOrNull) {
  // Null counts as absent and unknown members are ignored. The reasoning has no summary, so its
  // thinking is empty and only the signature shows; the call has no call_id, so its id "fc" is
  // used, and its empty arguments become {}. Null token details leave both cache counts at "-".
  const Lines lines = {
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"r9","object":"response",)"
      R"("created_at":null,"status":"queued","model":"m","usage":null,"reasoning":{"effort":"low"},)"
      R"("incomplete_details":null,"extra":{"deep":[1]}}})",
      completed(R"([{"type":"reasoning","encrypted_content":"only-enc"},)"
                R"({"type":"function_call","id":"fc","name":"n","arguments":""}])",
                R"(,"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"input_tokens_details":null})")};
  EXPECT_EQ(run(lines), (Items{"message(r9)[thinking:|only-enc, call:fc|n|{}] usage(m,1/2/3/-/-,completed,resp_1)"}));
}

TEST(ResponsesStream, ConversionFailures) {
  // id_members is raw JSON placed before "name", so it is either empty or ends in a comma.
  const auto call = [](std::string id_members, std::string arguments = "{}") {
    // The arguments travel as a string holding JSON, so they are dumped once more to get the
    // second level of quoting.
    return R"({"type":"function_call",)" + id_members + R"("name":"n","arguments":)" + Json(arguments).dump() + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + call("") + "]", "Responses function_call output missing call_id and id"},
      {"[" + call(R"("call_id":"a",)") + "," + call(R"("call_id":"a\udb40\udc01",)") + "]",
       "Responses tool calls contain duplicate ID after Unicode tag sanitization"},
      {"[" + call(R"("call_id":"a",)", "{\"k\":1,\"k\xF3\xA0\x80\x81\":2}") + "]",
       "Responses tool arguments contain duplicate key after Unicode tag sanitization"},
  };
  for (const auto& [output, message] : cases) {
    // The delta sent before the failure stays delivered. The usage is passed in on purpose: the
    // expectation has none, so a failed conversion gives the error in place of the final item.
    const auto items = run(Lines{delta("before"), completed(output, kUsage)});
    EXPECT_EQ(items, (Items{"message(-)[text:before]", "error:ExecutionError(\"" + message + "\")"})) << output;
  }
}

TEST(ResponsesStream, LineSourceErrorsEndTheStream) {
  // The line after the error is a valid delta, and its absence from the result shows that the
  // stream does not resume after its source has failed.
  std::vector<LineItem> lines = {delta("a"), std::unexpected(ProviderError::network_error("reset")), delta("b")};
  EXPECT_EQ(run(line_stream_of(std::move(lines))), (Items{"message(-)[text:a]", "error:NetworkError(\"reset\")"}));
}

TEST(ResponsesStream, SseFieldNames) {
  // A line without a colon is a field name as a whole, and a leading colon, the SSE comment form,
  // gives an empty name. That differs from nullopt, which says the line is no field at all, as
  // with the bare JSON line that the event table expects to be decoded.
  EXPECT_EQ(sse_field_name("event: x"), "event");
  EXPECT_EQ(sse_field_name("data"), "data");
  EXPECT_EQ(sse_field_name(":x"), "");
  EXPECT_EQ(sse_field_name("my-field_2:v"), "my-field_2");
  EXPECT_EQ(sse_field_name("{\"a\":1}"), std::nullopt);
  EXPECT_EQ(sse_field_name("ev ent: x"), std::nullopt);
  EXPECT_EQ(sse_field_name("caf\xC3\xA9: x"), std::nullopt);
}

// --- the line framing ------------------------------------------------------------------------------

class ScriptedChunks final : public ByteChunkSource {
 public:
  // Takes over the script of results; an entry may be a chunk, an error, or an empty optional.
  explicit ScriptedChunks(std::deque<std::expected<std::optional<std::string>, ProviderError>> chunks)
      : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() override {
    // A successful result without a chunk signals the end of the body, and an emptied script gives
    // it again on every further call.
    if (chunks_.empty()) co_return std::optional<std::string>();
    // Moved out before pop_front, which destroys the front element.
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return chunk;
  }

 private:
  std::deque<std::expected<std::optional<std::string>, ProviderError>> chunks_;
};

std::vector<std::string> lines_of(std::deque<std::expected<std::optional<std::string>, ProviderError>> chunks) {
  return zelvo_testing::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    // The source takes the script by move, so chunks is used up once this line has run.
    auto lines = response_lines(std::make_unique<ScriptedChunks>(std::move(chunks)));
    std::vector<std::string> out;
    for (;;) {
      auto line = co_await lines->next();
      if (!line) break;
      // The outer optional says whether there is a line and the inner expected whether it was
      // read, hence the double dereference. Errors use to_string here, unlike the debug form in
      // item_text.
      out.push_back(*line ? **line : "error:" + line->error().to_string());
    }
    auto after = co_await lines->next();
    EXPECT_FALSE(after.has_value());
    co_return out;
  }());
}

TEST(ResponseLines, SplitsAtLineFeedsAcrossChunks) {
  // The first line is spread over three chunks, with its CR and LF in different ones, and still
  // ends as "data: 1". The next LF gives an empty line. The final "last\r" has no LF, so it is
  // delivered at the end of the body with its CR kept.
  EXPECT_EQ(lines_of({std::string("da"), std::string("ta: 1\r"), std::string("\n\ndata: 2\nlast\r")}),
            (std::vector<std::string>{"data: 1", "", "data: 2", "last\r"}));
  // A CR is dropped only directly before the LF; inside a line it is ordinary text.
  EXPECT_EQ(lines_of({std::string("a\rb\n")}), (std::vector<std::string>{"a\rb"}));
  // A line of 200000 characters has to survive intact, with no break where the two chunks meet.
  const std::string big(100000, 'x');
  EXPECT_EQ(lines_of({big, big + "\n"}), (std::vector<std::string>{big + big}));
  // A body without chunks has no lines, not one empty line.
  EXPECT_EQ(lines_of({}), (std::vector<std::string>{}));
}

TEST(ResponseLines, ErrorsEndTheLines) {
  // The byte FF cannot occur in UTF-8. The good line before it in the same chunk is still
  // delivered, while "after" is lost because the error ends the lines.
  EXPECT_EQ(lines_of({std::string("ok\nbad\xFF\nafter\n")}),
            (std::vector<std::string>{"ok", "error:" + ProviderError::request_failed(std::string(kNotUtf8Line)).to_string()}));
  // "rest" has no line feed when the source fails, so it is dropped rather than passed on as a
  // complete line, and the chunk behind the error is not delivered.
  EXPECT_EQ(lines_of({std::string("a\nrest"), std::unexpected(ProviderError::network_error("cut")),
                      std::string("more\n")}),
            (std::vector<std::string>{"a", "error:" + ProviderError::network_error("cut").to_string()}));
}

TEST(ResponsesStream, FromChunkedBody) {
  // Mixes CRLF and LF endings, and the blank lines between events must pass without effect.
  const std::string body = kCreated + "\r\n\r\n" + delta("Hi") + "\n\n" + completed("[]", kUsage) + "\n";
  std::deque<std::expected<std::optional<std::string>, ProviderError>> chunks;
  // Pieces of seven bytes cut through the events: the first one is just "data: {". substr shortens
  // the last piece by itself when fewer bytes remain.
  for (std::size_t i = 0; i < body.size(); i += 7) chunks.push_back(std::optional<std::string>(body.substr(i, 7)));
  EXPECT_EQ(run(response_lines(std::make_unique<ScriptedChunks>(std::move(chunks)))),
            (Items{"message(resp_1)[text:Hi]", "usage(gpt-5-2025,10/5/15/4/-,completed,resp_1)"}));
}

TEST(ResponsesStream, DebugNotation) {
  // Members keep their order from the text. Parsing turns the \n escape into a real line feed, and
  // the notation writes it as an escape again.
  EXPECT_EQ(json_debug_notation(Json::parse(R"({"a":[true,-2,{"b":"\n"}],"c":{}})")),
            R"(Object {"a": Array [Bool(true), Number(-2), Object {"b": String("\n")}], "c": Object {}})");
  EXPECT_EQ(json_debug_notation(Json::array()), "Array []");
}

}  // namespace
}  // namespace zelvo_provider_types

// --- hostile payloads ----------------------------------------------------------------------------

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

// The reader takes text, so an altered JSON value is serialised again before it is read.
std::expected<std::optional<responses::ResponsesStreamEvent>, std::string> read_value(const Json& value) {
  return responses::read_responses_stream_event(value.dump());
}

const Json& completed_event() {
  // Built on first use and shared by reference afterwards, so callers get it as const. It holds
  // the optional members that the acceptance rule below names; a new optional member belongs in
  // both places.
  static const Json kEvent = Json::parse(R"({
    "type": "response.completed", "sequence_number": 3,
    "response": {
      "id": "r", "object": "response", "created_at": 1, "status": "completed", "model": "m",
      "output": [
        {"type": "reasoning", "id": "rs", "summary": [{"type": "summary_text", "text": "t"}], "encrypted_content": "e"},
        {"type": "message", "id": "m1", "status": "completed", "role": "assistant",
         "content": [{"type": "output_text", "text": "hi", "annotations": [], "logprobs": []},
                     {"type": "refusal", "refusal": "no"}, {"type": "reasoning_text", "text": "r"},
                     {"type": "tool_call", "id": "t", "name": "n", "arguments": "{}"}]},
        {"type": "function_call", "id": "f", "status": "completed", "call_id": "c", "name": "n", "arguments": "{}"}
      ],
      "usage": {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3,
                "input_tokens_details": {"cached_tokens": 1, "cache_write_tokens": 0}},
      "reasoning": {"effort": "low", "summary": "auto"},
      "incomplete_details": {"reason": "x"}
    }})");
  return kEvent;
}

TEST(ResponsesEventRecords, EveryCutOffPrefixFailsWithAPosition) {
  // Passes the text straight to the reader and not through read_value, since a cut-off prefix is
  // no longer a JSON value that could be dumped.
  zelvo_testing::hostile::expect_json_text_limits(
      completed_event(), [](std::string_view text) { return responses::read_responses_stream_event(text); });
}

TEST(ResponsesEventRecords, WrongKindsAreRefusedWhereTheRecordsSaySo) {
  // A "type" that is no text makes the whole payload one to ignore; optional members take null.
  const auto accepted = [](const std::string& path, zelvo_testing::hostile::Kind kind) {
    if (path == "type" || path.ends_with(".summary[0].type")) return true;  // the latter is no member of the entry
    // The suffixes are chosen to keep required members out. "].status" fits output items but not
    // response.status, and "reasoning.summary" does not fit the summary of an output item, which
    // may be absent but not null. An id is optional on an output item such as
    // response.output[1].id, yet required on a tool call part, whose path contains ".content[".
    const bool optional_member =
        path.ends_with(".created_at") || path.ends_with(".usage") || path.ends_with(".reasoning") ||
        path.ends_with(".incomplete_details") || path.ends_with(".input_tokens_details") ||
        path.ends_with(".cached_tokens") || path.ends_with(".cache_write_tokens") || path.ends_with(".effort") ||
        path.ends_with("reasoning.summary") || path.ends_with(".reason") || path.ends_with(".encrypted_content") ||
        path.ends_with(".annotations") || path.ends_with(".logprobs") || path.ends_with("].status") ||
        (path.ends_with("].id") && path.find(".content[") == std::string::npos) || path.ends_with(".call_id");
    // Being optional excuses null alone; a value of another wrong kind in the same place must
    // still be refused.
    return kind == zelvo_testing::hostile::Kind::Null && optional_member;
  };
  zelvo_testing::hostile::expect_wrong_kinds_handled(completed_event(), read_value, accepted);
}

}  // namespace
}  // namespace zelvo_provider_types
