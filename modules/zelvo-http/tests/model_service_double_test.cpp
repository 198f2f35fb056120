// The scripted model service, seen through the program's own HTTP client and event-stream reader:
// the way a reply is cut into writes never changes what arrives, compressed bodies arrive decoded,
// and a reply cut short is seen as a failure, not as an end.

#include "testing/model_service_double.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-http/http_client.hpp"
#include "zelvo-http/sse.hpp"

namespace zelvo_http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using zelvo_testing::ModelServiceDouble;
using zelvo_testing::ScriptedReply;
using zelvo_testing::run_async;
namespace chat = zelvo_testing::chat;
namespace responses = zelvo_testing::responses;

// What the client saw of one exchange.
struct Seen {
  // Stays 0 when the exchange fails before a response exists, so a test that expects a status also
  // notices a failed request.
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // Counts the pieces the client's body reader handed out, which need not match the writes the
  // service made.
  std::size_t chunks = 0;
  // Set when the request or the body failed.
  std::optional<HttpError> error;
  // Tells the two sources of `error` apart: true when `request` itself failed, false when the
  // status and headers had arrived and reading the body failed.
  bool failed_before_headers = false;
};

// Builds a client that talks straight to the loopback service. The proxy setting is overwritten
// whatever the caller passed, so a proxy configured on the machine cannot come between test and
// service. A failed creation throws, which ends the test instead of going on without a client.
HttpClient make_client(HttpClientOptions options = {}) {
  options.proxy = ProxyUse::Off;
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// Turns one request into a `Seen` and reports failures in it instead of throwing them. `client` is
// held by reference across suspensions, so it must outlive the coroutine; `request` is taken by
// value and lives in the coroutine frame.
awaitable<Seen> exchange(const HttpClient& client, HttpRequest request) {
  Seen seen;
  auto response = co_await client.request(std::move(request));
  if (!response) {
    seen.error = response.error();
    seen.failed_before_headers = true;
    co_return seen;
  }
  seen.status = response->status;
  seen.headers = response->headers;
  // Each `next()` has three outcomes: an error, an empty optional for the proper end of the body,
  // or a piece of data. Keeping the first two apart is what lets a cut reply show up as a failure
  // and not as a short success.
  for (;;) {
    auto chunk = co_await response->body.next();
    if (!chunk) {
      // What was read before the failure stays in `body`, next to the error; the test of cut
      // replies compares that partial text with the full one.
      seen.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    seen.body += **chunk;
    ++seen.chunks;
  }
  co_return seen;
}

// Takes the URL by value because the coroutine may start after the caller's string expression is
// gone; the client is only referenced and must stay alive until the result is in.
awaitable<Seen> get(const HttpClient& client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  Seen seen = co_await exchange(client, std::move(request));
  co_return seen;
}

// Scripts `replies` in order and fetches `path` once for each.
std::vector<Seen> fetch_each(const std::vector<ScriptedReply>& replies, const std::string& path) {
  // Replies are queued first and then fetched one after another, each fetch finishing before the
  // next begins. That gives the result at index i to the reply at index i, which the callers rely
  // on when they compare the two lists.
  ModelServiceDouble service;
  for (const auto& r : replies) service.enqueue(r);
  auto client = make_client();
  std::vector<Seen> all;
  for (std::size_t i = 0; i < replies.size(); ++i) all.push_back(run_async(get(client, service.url(path))));
  return all;
}

// Feeds the text in one call to a fresh parser, so no state from another stream can leak in. An
// event not closed by a blank line is missing from the result.
std::vector<SseEvent> parse_whole(std::string_view body) { return SseParser().feed(body); }

// One parser takes all pieces in order, since a line or an event may begin in one piece and end in
// a later one; `feed` appends to `events` on each call.
std::vector<SseEvent> parse_pieces(const std::vector<std::string>& pieces) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (const auto& p : pieces) parser.feed(p, events);
  return events;
}

// The stream most tests here share. It mixes text, a tool call and usage, and its text holds a
// two-byte character, so cutting it byte by byte also cuts inside a character.
chat::StreamScript sample_chat_stream() {
  chat::StreamScript script;
  script.text = {"Hel", "lo ", "wörld"};
  script.tool_calls = {{"call_1", "read_file", R"({"path":"/tmp/a b.txt"})", 9}};
  script.usage = zelvo_testing::TokenUsage{12, 7, 3};
  return script;
}

// Works on the reply's body text alone, with no service or client, so a failure here points at the
// script or the parser and not at the transport.
TEST(ModelServiceDoubleTest, TheScriptedChatStreamReadsAsItsChunks) {
  const chat::StreamScript script = sample_chat_stream();
  const std::vector<SseEvent> events = parse_whole(script.reply().body());
  const std::vector<std::string> texts = script.events();
  ASSERT_EQ(events.size(), texts.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // `events()` gives the payloads in their framed form, so the parsed data is wrapped again
    // before comparing. The event name is "message" because that is the parser's default when a
    // block names no event.
    EXPECT_EQ(zelvo_testing::sse_data(events[i].data), texts[i]);
    EXPECT_EQ(events[i].event, "message");
  }
  EXPECT_EQ(events.back().data, "[DONE]");

  // The chunks put back together give the scripted text, call and usage.
  std::string text;
  // A call's arguments arrive in fragments that are not valid JSON by themselves, so they are
  // joined as plain text and compared only when the loop is over.
  std::string arguments;
  std::string call_id;
  std::string finish;
  json usage;
  // The bound `i + 1 < size` leaves out the last event, whose data is the marker `[DONE]` and
  // would not parse as JSON.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const json chunk = json::parse(events[i].data);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["model"], "double-model");
    if (!chunk["usage"].is_null() && chunk.contains("usage")) usage = chunk["usage"];
    // This skip stands after the usage is taken, so a chunk with an empty `choices` array can
    // still supply it, and before `choices[0]`, an element such a chunk lacks.
    if (chunk["choices"].empty()) continue;
    const json& choice = chunk["choices"][0];
    if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    const json& delta = choice["delta"];
    if (delta.contains("content")) text += delta["content"].get<std::string>();
    if (delta.contains("tool_calls")) {
      const json& call = delta["tool_calls"][0];
      EXPECT_EQ(call["index"], 0);
      // The id is taken where a fragment has one, while the arguments are added from each
      // fragment; a fragment without an id therefore leaves the earlier id in place.
      if (call.contains("id")) call_id = call["id"];
      arguments += call["function"]["arguments"].get<std::string>();
    }
  }
  EXPECT_EQ(text, "Hello wörld");
  EXPECT_EQ(call_id, "call_1");
  EXPECT_EQ(arguments, R"({"path":"/tmp/a b.txt"})");
  EXPECT_EQ(finish, "tool_calls");
  // The total is 12 + 7 = 19; the 3 cached tokens are part of the prompt's 12 and are not added.
  // Since `ordered_json` keeps insertion order, comparing the dumped text also fixes the order of
  // the keys.
  EXPECT_EQ(usage.dump(),
            R"({"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,"prompt_tokens_details":{"cached_tokens":3}})");
}

TEST(ModelServiceDoubleTest, EverySplitModeGivesTheSameEvents) {
  const ScriptedReply base = sample_chat_stream().reply();
  const std::vector<SseEvent> expected = parse_whole(base.body());
  // Counted in bytes, not characters, so the split points below include ones that fall inside the
  // two bytes of "ö".
  const std::size_t size = base.body().size();

  std::vector<ScriptedReply> variants;
  variants.push_back(base);
  variants.push_back(ScriptedReply(base).one_byte_per_write());
  // Both ends are included, so 0 and `size` test a split with nothing on one side. These variants
  // start at index 2: a failure traced as "variant 12" is the split at byte 10. There are `size` +
  // 4 variants in all.
  for (std::size_t k = 0; k <= size; ++k) variants.push_back(ScriptedReply(base).split_at(k));
  variants.push_back(ScriptedReply(base).one_byte_per_write().gzipped());

  ModelServiceDouble service;
  for (const auto& v : variants) service.enqueue(v);
  auto client = make_client();
  // All requests run in one coroutine on one client. The lambda captures by reference and is
  // itself a temporary, which holds only because `run_async` delivers the result before this full
  // expression ends.
  const auto seen = run_async([&]() -> awaitable<std::vector<Seen>> {
    std::vector<Seen> all;
    for (std::size_t i = 0; i < variants.size(); ++i) {
      Seen one = co_await get(client, service.url("/v1/chat/completions"));
      all.push_back(std::move(one));
    }
    co_return all;
  }());

  ASSERT_EQ(seen.size(), variants.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("variant " + std::to_string(i));
    // The streamed message is evaluated only when the expectation fails, which is exactly when
    // `error` holds a value to read.
    EXPECT_FALSE(seen[i].error) << seen[i].error->message;
    EXPECT_EQ(seen[i].status, 200);
    EXPECT_EQ(seen[i].headers.get("content-type"), "text/event-stream");
    // The client's decoded body must parse to the same events for each variant. The second check
    // below uses the uncompressed reply's pieces for the gzip variant, whose own writes are
    // compressed bytes the event parser cannot read.
    EXPECT_EQ(parse_whole(seen[i].body), expected);
    // The parser fed the writes as the double made them sees the same events.
    EXPECT_EQ(parse_pieces(zelvo_testing::delivered_pieces(variants[i].gzip ? base : variants[i])), expected);
  }
  // Index 1 is the one-byte variant because it is pushed second; a variant inserted before it
  // would break this check. One piece for each byte shows that the split really took place.
  const auto one_byte = zelvo_testing::delivered_pieces(variants[1]);
  EXPECT_EQ(one_byte.size(), size);
  // No request went without a scripted reply and no reply was left over, so requests and variants
  // matched one to one.
  EXPECT_EQ(service.unscripted(), 0u);
  EXPECT_EQ(service.pending(), 0u);
}

// Each event states its type twice, as the event name and inside the JSON, and carries its
// position. The test holds all three against the order in which the events arrived.
TEST(ModelServiceDoubleTest, ResponsesStreamEventsCarryTheirNamesAndOrder) {
  responses::StreamScript script;
  script.text = {"Par", "is"};
  // The arguments are 9 characters long and come in pieces of at most 4, so as 4 + 4 + 1. That
  // gives the three argument delta events in the list of names below.
  script.function_calls = {{"call_9", "lookup", R"({"q":"x"})", 4}};
  script.usage = {20, 5, std::nullopt};
  ModelServiceDouble service;
  service.enqueue(script.reply().one_byte_per_write());
  auto client = make_client();
  const Seen seen = run_async(get(client, service.url("/v1/responses")));
  ASSERT_FALSE(seen.error);
  const auto events = parse_whole(seen.body);

  std::vector<std::string> names;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json data = json::parse(events[i].data);
    EXPECT_EQ(data["type"], events[i].event);
    // Numbers start at 0 and rise by one with each event, over text and function call items alike,
    // so a lost, repeated or reordered event shows at its index.
    EXPECT_EQ(data["sequence_number"], i);
    names.push_back(events[i].event);
  }
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "response.created", "response.in_progress", "response.output_item.added",
                         "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                         "response.output_text.done", "response.content_part.done", "response.output_item.done",
                         "response.output_item.added", "response.function_call_arguments.delta",
                         "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                         "response.function_call_arguments.done", "response.output_item.done",
                         "response.completed"));
  // The last event repeats the whole result, so the text pieces "Par" and "is" must be joined
  // there, and the total must be 20 + 5 = 25.
  const json done = json::parse(events.back().data)["response"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "Paris");
  EXPECT_EQ(done["output"][1]["arguments"], R"({"q":"x"})");
  EXPECT_EQ(done["usage"]["total_tokens"], 25);

  // Only the status changes, so the rest of the script is reused. The closing event takes its name
  // from the status and gives a reason for stopping; the body is parsed directly since the
  // transport was covered above.
  script.status = "incomplete";
  const auto cut_events = parse_whole(script.reply().body());
  EXPECT_EQ(cut_events.back().event, "response.incomplete");
  EXPECT_EQ(json::parse(cut_events.back().data)["response"]["incomplete_details"]["reason"], "max_output_tokens");
}

TEST(ModelServiceDoubleTest, FailuresInsideStreamsKeepTheStreamsFraming) {
  // A chat stream that turns into an error object, and Responses streams that fail.
  std::vector<std::string> chat_events = {zelvo_testing::sse_data(chat::role_delta()),
                                          zelvo_testing::sse_data(chat::text_delta("par")),
                                          zelvo_testing::sse_data(chat::stream_error("Upstream overloaded"))};
  // The helpers for Responses events return text that is already framed, event name included, so
  // they go into the reply as they are; the chat payloads above are bare JSON and need `sse_data`.
  std::vector<std::string> failed = {responses::failed_event(0, "resp_f", "The model crashed")};
  std::vector<std::string> error = {responses::error_event(0, "Too many tokens", "context_length_exceeded")};
  const auto all = fetch_each({zelvo_testing::sse_reply(chat_events).one_byte_per_write(),
                               zelvo_testing::sse_reply(failed), zelvo_testing::sse_reply(error)},
                              "/v1/stream");
  ASSERT_EQ(all.size(), 3u);
  // An error told inside a stream is ordinary body data to the HTTP client. The exchange succeeds,
  // and the failure shows only once the events are parsed.
  for (const auto& seen : all) ASSERT_FALSE(seen.error);

  const auto chat_seen = parse_whole(all[0].body);
  ASSERT_EQ(chat_seen.size(), 3u);
  EXPECT_EQ(json::parse(chat_seen[2].data)["error"]["message"], "Upstream overloaded");

  const auto failed_seen = parse_whole(all[1].body);
  ASSERT_EQ(failed_seen.size(), 1u);
  EXPECT_EQ(failed_seen[0].event, "response.failed");
  EXPECT_EQ(failed_seen[0].data,
            R"({"type":"response.failed","sequence_number":0,"error":{"code":"server_error","message":"The model crashed"},)"
            R"("response":{"id":"resp_f","object":"response","status":"failed",)"
            R"("error":{"code":"server_error","message":"The model crashed"}}})");

  const auto error_seen = parse_whole(all[2].body);
  ASSERT_EQ(error_seen.size(), 1u);
  EXPECT_EQ(error_seen[0].event, "error");
  EXPECT_EQ(error_seen[0].data,
            R"({"type":"error","sequence_number":0,"error":{"code":"context_length_exceeded","message":"Too many tokens"},)"
            R"("code":"context_length_exceeded","message":"Too many tokens","param":null})");
}

// Neither the client nor the gzip path may repair or drop odd bytes. The body is compared byte for
// byte first, and only then is it checked what the parser makes of it.
TEST(ModelServiceDoubleTest, HostileStreamBytesPassThroughUnchanged) {
  // What a broken service may send: invalid UTF-8, a NUL, a bare CR, a line with no end, no [DONE].
  using namespace std::string_literals;
  // The `s` suffix makes a string with a known length; a plain literal converted to a string would
  // end at the NUL.
  const std::string hostile = "data: \xff\xfe{\"x\0y\"\r\n\ndata: {\"choices\":5}\n\ndata: unfinished"s;
  const auto all = fetch_each({zelvo_testing::sse_reply({hostile}).one_byte_per_write(),
                               zelvo_testing::sse_reply({hostile}).gzipped()},
                              "/v1/chat/completions");
  for (const auto& seen : all) {
    ASSERT_FALSE(seen.error);
    EXPECT_EQ(seen.body, hostile);
    const auto events = parse_whole(seen.body);
    // Three `data` lines give two events: the last one has no line end and no blank line after it,
    // so it is dropped.
    ASSERT_EQ(events.size(), 2u);
    // The length is given because of the NUL inside: two invalid bytes, a brace, a quote, x, NUL,
    // y and a quote make 8.
    EXPECT_EQ(events[0].data, std::string("\xff\xfe{\"x\0y\"", 8));
    EXPECT_EQ(events[1].data, R"({"choices":5})");
  }
}

// Checks both sides of compression: the client hands out the plain body, while the pieces the
// service writes are gzip data. Streams and whole JSON bodies are covered, each also with its
// compressed form cut into smaller writes.
TEST(ModelServiceDoubleTest, GzipBodiesArriveDecoded) {
  const ScriptedReply stream = sample_chat_stream().reply();
  const ScriptedReply whole = zelvo_testing::json_reply(200, chat::completion("Hi", {}, "stop", {3, 1}));
  std::vector<ScriptedReply> variants = {ScriptedReply(stream).gzipped(), ScriptedReply(stream).gzipped().split_at(17),
                                         ScriptedReply(whole).gzipped(),
                                         ScriptedReply(whole).gzipped().one_byte_per_write()};
  const auto all = fetch_each(variants, "/packed");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    const Seen& seen = all[i];
    ASSERT_FALSE(seen.error) << seen.error->message;
    // `body()` on a gzipped reply still gives the plain text, so it can be compared directly with
    // what the client decoded. The `content-encoding` header stays visible although the body is
    // already decoded.
    EXPECT_EQ(seen.body, v.body());
    EXPECT_EQ(seen.headers.get("content-encoding"), "gzip");
    // What went over the wire was compressed: it starts with the gzip magic bytes.
    std::string wire;
    for (const auto& piece : zelvo_testing::delivered_pieces(v)) wire += piece;
    EXPECT_EQ(wire.substr(0, 2), "\x1f\x8b");
  }
  // Each piece of a compressed stream is flushed: an event can be decoded once its piece is in.
  EXPECT_EQ(zelvo_testing::gzip_pieces(stream.pieces).size(), stream.pieces.size());
}

TEST(ModelServiceDoubleTest, AReplyCutShortIsSeenAsACut) {
  const ScriptedReply stream = sample_chat_stream().reply();
  // Half of the body in bytes, so the cut comes after some events and before the end, and the
  // closing `[DONE]` is not delivered.
  const std::size_t half = stream.body().size() / 2;
  // The argument is the size of the whole body, so the cut after 1000 bytes used below leaves 4000
  // of the announced 5000 missing.
  const ScriptedReply whole = zelvo_testing::large_json_reply(5000);
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  std::vector<Case> cases = {
      {"chunked stream", ScriptedReply(stream).cut_after_bytes(half)},
      {"chunked stream, one byte per write", ScriptedReply(stream).one_byte_per_write().cut_after_bytes(half)},
      {"content-length body", ScriptedReply(whole).cut_after_bytes(1000)},
      {"gzip'd stream", ScriptedReply(stream).gzipped().cut_after_bytes(40)},
  };
  std::vector<ScriptedReply> replies;
  // Copied in the order of `cases`, as the loop below pairs both lists by index.
  for (const auto& c : cases) replies.push_back(c.reply);
  const auto all = fetch_each(replies, "/cut");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Seen& seen = all[i];
    SCOPED_TRACE(c.name);
    // Status and headers come through before the cut, so the failure has to come from reading the
    // body.
    EXPECT_EQ(seen.status, 200);
    ASSERT_TRUE(seen.error) << "the cut went unnoticed";
    EXPECT_FALSE(seen.failed_before_headers);
    EXPECT_LT(seen.body.size(), c.reply.body().size());
    // For a gzip reply only the shorter length is required; the comparison with the start of the
    // plain text is made for uncompressed replies alone.
    if (!c.reply.gzip) {
      EXPECT_TRUE(c.reply.body().starts_with(seen.body));
    }
  }
  // The events that arrived whole before the cut are still read.
  const auto delivered = zelvo_testing::delivered_pieces(cases[0].reply);
  const auto events = parse_pieces(delivered);
  EXPECT_FALSE(events.empty());
  EXPECT_LT(events.size(), stream.pieces.size());
}

TEST(ModelServiceDoubleTest, ASlowFirstByteHoldsTheHeadersBack) {
  ModelServiceDouble service;
  // The order matters: the request that times out has to use up the 5 s reply, so that the next
  // request gets the one delayed by 300 ms.
  service.enqueue(zelvo_testing::json_reply(200, zelvo_testing::models_list({"m1"})).slow_first_byte(5s));
  service.enqueue(zelvo_testing::json_reply(200, zelvo_testing::models_list({"m1"})).slow_first_byte(300ms));

  HttpClientOptions short_wait;
  // Far below the 5 s delay, so the client gives up while it still waits for the headers. That is
  // why the failure counts as one before the headers.
  short_wait.timeout = 200ms;
  const Seen timed_out = run_async(get(make_client(short_wait), service.url("/v1/models")));
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(timed_out.failed_before_headers);

  const auto start = std::chrono::steady_clock::now();
  const Seen seen = run_async(get(make_client(), service.url("/v1/models")));
  // Only a lower bound is checked, so a slow machine cannot make this fail. A steady clock is used
  // because a change of the system time must not alter the measured span.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(seen.error);
  EXPECT_EQ(json::parse(seen.body)["data"][0]["id"], "m1");
}

TEST(ModelServiceDoubleTest, ErrorRepliesCarryTheirStatusHeadersAndBodies) {
  using zelvo_testing::ErrorShape;
  // The fixed instant makes the `retry-after` text predictable: 1700000000 seconds are 19675 whole
  // days and 80000 seconds, and 80000 seconds into a day is 22:13:20.
  const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // One reply with what the client must see of it. An empty `retry_after` means the header must be
  // absent, not that it goes unchecked.
  struct Case {
    ScriptedReply reply;
    int status;
    std::string content_type;
    std::string body;
    std::optional<std::string> retry_after;
  };
  const std::vector<Case> cases = {
      {zelvo_testing::error_reply(401, "Incorrect API key provided."), 401, "application/json",
       R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       std::nullopt},
      {zelvo_testing::error_reply(403, "Forbidden."), 403, "application/json",
       R"({"error":{"message":"Forbidden.","type":"permission_error","param":null,"code":"forbidden"}})", std::nullopt},
      {zelvo_testing::error_reply(404, "The model `x` does not exist"), 404, "application/json",
       R"({"error":{"message":"The model `x` does not exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       std::nullopt},
      {zelvo_testing::error_reply(413, "Request too large"), 413, "application/json",
       R"({"error":{"message":"Request too large","type":"invalid_request_error","param":null,"code":"request_too_large"}})",
       std::nullopt},
      {zelvo_testing::rate_limited("Slow down", 7), 429, "application/json",
       R"({"error":{"message":"Slow down","type":"requests","param":null,"code":"rate_limit_exceeded"}})", "7"},
      {zelvo_testing::rate_limited_until("Slow down", until), 429, "application/json",
       R"({"error":{"message":"Slow down","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
       "Tue, 14 Nov 2023 22:13:20 GMT"},
      {zelvo_testing::error_reply(429, "Slow down"), 429, "application/json",
       R"({"error":{"message":"Slow down","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
       std::nullopt},
      {zelvo_testing::error_reply(500, "The server had an error"), 500, "application/json",
       R"({"error":{"message":"The server had an error","type":"server_error","param":null,"code":null}})",
       std::nullopt},
      {zelvo_testing::error_reply(503, "Overloaded", ErrorShape::TopLevelMessage), 503, "application/json",
       R"({"message":"Overloaded","statusCode":503})", std::nullopt},
      {zelvo_testing::error_reply(500, "boom", ErrorShape::Detail), 500, "application/json", R"({"detail":"boom"})",
       std::nullopt},
      {zelvo_testing::error_reply(503, "upstream unavailable", ErrorShape::PlainText), 503,
       "text/plain; charset=utf-8", "upstream unavailable", std::nullopt},
      {zelvo_testing::error_reply(503, "try later", ErrorShape::Html), 503, "text/html",
       "<html><head><title>503 Service Unavailable</title></head><body><h1>503 Service Unavailable</h1><p>try "
       "later</p></body></html>",
       std::nullopt},
      {zelvo_testing::error_reply(500, "", ErrorShape::Empty), 500, "text/plain", "", std::nullopt},
  };
  std::vector<ScriptedReply> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  const auto all = fetch_each(replies, "/v1/chat/completions");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Seen& seen = all[i];
    SCOPED_TRACE(c.body);
    // A 4xx or 5xx status is not an error to the client; it is a completed exchange whose status
    // and body the caller has to judge.
    ASSERT_FALSE(seen.error);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.headers.get("content-type"), c.content_type);
    EXPECT_EQ(seen.body, c.body);
    // Compares two optionals, so it fails for a wrong value, for a missing header and for an
    // unexpected one. A plain `error_reply` with 429 has none; the two `rate_limited` helpers add
    // seconds or a date.
    EXPECT_EQ(seen.headers.get("retry-after"), c.retry_after);
  }
  EXPECT_EQ(chat::stream_error("overloaded"),
            R"({"error":{"message":"overloaded","type":"server_error","param":null,"code":null}})");
}

TEST(ModelServiceDoubleTest, ALargeReplyMeetsTheReadersCap) {
  // 16 MiB, or 16777216 bytes. The reply is one byte longer, which puts both sides of the limit
  // within reach of a single body.
  constexpr std::size_t cap = 16u * 1024 * 1024;
  ModelServiceDouble service;
  // A route and not a queued reply, because the same body is fetched twice, once with each limit.
  service.route("GET", "/large", zelvo_testing::large_json_reply(cap + 1));
  auto client = make_client();
  auto read = [&](std::size_t limit) {
    return run_async([&]() -> awaitable<std::expected<std::string, HttpError>> {
      HttpRequest request;
      request.url = service.url("/large");
      auto response = co_await client.request(std::move(request));
      if (!response) co_return std::unexpected(response.error());
      // The limit is inclusive: a body of exactly `limit` bytes is returned, and one byte more
      // gives `TooLarge` instead of a shortened text.
      auto body = co_await response->read_body(limit);
      co_return body;
    }());
  };
  auto over = read(cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpError::Kind::TooLarge);
  auto whole = read(cap + 1);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), cap + 1);
  // `accept` only checks the syntax, so the large document is validated without building its
  // values in memory.
  EXPECT_TRUE(json::accept(*whole));
}

TEST(ModelServiceDoubleTest, RequestsAreRecordedAndRoutesAnswerAgain) {
  ModelServiceDouble service;
  service.route("GET", "/v1/models", zelvo_testing::json_reply(200, zelvo_testing::models_list({"a", "b"})));
  // The POST has no route, so it takes this queued reply. With the queue then empty, the later
  // request for `/v1/other` finds neither a route nor a reply.
  service.enqueue(sample_chat_stream().reply());
  auto client = make_client();
  const auto seen = run_async([&]() -> awaitable<std::vector<Seen>> {
    std::vector<Seen> all;
    HttpRequest post;
    post.method = "POST";
    post.url = service.url("/v1/chat/completions?api-version=1");
    post.headers.add("Authorization", "Bearer sk-test");
    post.headers.add("Content-Type", "application/json");
    post.body = R"({"model":"m","stream":true})";
    Seen one = co_await exchange(client, std::move(post));
    all.push_back(std::move(one));
    for (int i = 0; i < 2; ++i) {
      Seen listing = co_await get(client, service.url("/v1/models"));
      all.push_back(std::move(listing));
    }
    Seen extra = co_await get(client, service.url("/v1/other"));
    all.push_back(std::move(extra));
    co_return all;
  }());
  // One POST, two listings and the unmatched request. The listings have equal bodies because a
  // route is not used up by answering.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(json::parse(seen[1].body)["data"][1]["id"], "b");
  EXPECT_EQ(seen[2].body, seen[1].body);
  EXPECT_EQ(seen[3].status, 500);
  EXPECT_THAT(seen[3].body, ::testing::HasSubstr("no reply scripted for GET /v1/other"));
  // Only the request for `/v1/other` counts here; requests answered by a route or from the queue
  // do not.
  EXPECT_EQ(service.unscripted(), 1u);

  ASSERT_TRUE(service.wait_for_requests(4));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  // `path` leaves out the query while `target` keeps it, so tests can match an endpoint without
  // caring about its parameters.
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions?api-version=1");
  // Sent as "Authorization" and looked up in lower case: the name's case does not matter to the
  // lookup.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].json()["stream"], true);
  EXPECT_EQ(requests[1].method, "GET");
  // Headers belong to one request, so the POST's credentials must not reappear on a later request
  // from the same client. The GET has no body, and `json()` then gives a discarded value instead
  // of throwing.
  EXPECT_FALSE(requests[1].has_header("Authorization"));
  EXPECT_TRUE(requests[1].json().is_discarded());
}

}  // namespace
}  // namespace zelvo_http
