#pragma once

// A scripted model service on loopback for the tests of the code that talks to hosted models. It
// answers each request with the next scripted reply (or the standing reply of its route) and
// records what it received. Replies are built from the wire formats' own pieces: chat-completions
// event streams, Responses API event streams, whole JSON answers, model listings and the error
// bodies services send. Each reply can be delivered the way networks deliver it: in its natural
// pieces, split at any one byte offset, one byte per write, gzip'd, after a slow first byte, or cut
// off before its end.
//
// Beast and Asio stay in the .cpp: tests that script replies include only this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the double received it.
struct RecordedRequest {
  std::string method;
  // The request target as sent (path and query).
  std::string target;
  // The target without its query.
  std::string path;
  // In the order received, names as the client wrote them.
  HeaderList headers;
  std::string body;

  // The first value of the header `name` (compared without regard to ASCII case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body read as JSON; a discarded value when it is not JSON.
  nlohmann::ordered_json json() const;
};

// How the body bytes of a reply are cut into writes.
struct Delivery {
  enum class Mode {
    // One write per scripted piece (an event stream: one per event).
    Pieces,
    // Two writes: the body's first `offset` bytes, then the rest.
    SplitAt,
    // A write for every byte.
    OneBytePerWrite,
  };
  Mode mode = Mode::Pieces;
  std::size_t offset = 0;
};

enum class Framing {
  // Content-Length: the client knows where the body ends.
  ContentLength,
  // Transfer-Encoding: chunked, one HTTP chunk per write, as streamed answers come.
  Chunked,
};

struct ScriptedReply {
  int status = 200;
  // Sent as given, after the status line; Content-Length, Transfer-Encoding and Content-Encoding
  // are added by the double.
  HeaderList headers;
  // The body in its natural pieces.
  std::vector<std::string> pieces;
  Framing framing = Framing::ContentLength;
  Delivery delivery;
  // Waited before the status line is written.
  std::chrono::milliseconds first_byte_delay{0};
  // Waited between two body writes: a reply that streams in over time.
  std::chrono::milliseconds piece_delay{0};
  // The body goes out gzip'd (Content-Encoding: gzip), each piece flushed as it is written.
  bool gzip = false;
  // The connection is closed once this many body bytes (as sent, after compression) are out,
  // without the end of the reply.
  std::optional<std::size_t> cut_after;

  // The body before compression.
  std::string body() const;

  ScriptedReply& with_header(std::string name, std::string value);
  ScriptedReply& split_at(std::size_t offset);
  ScriptedReply& one_byte_per_write();
  ScriptedReply& gzipped();
  ScriptedReply& slow_first_byte(std::chrono::milliseconds delay);
  ScriptedReply& cut_after_bytes(std::size_t bytes);
  ScriptedReply& chunked();
};

// The body bytes of `reply` as the double writes them (compressed when the reply is gzip'd, cut
// when it is cut), one element per write: what a reader fed straight from the socket sees.
std::vector<std::string> delivered_pieces(const ScriptedReply& reply);

// gzip of `pieces` as one stream, each piece flushed so that it can be decoded as it arrives.
std::vector<std::string> gzip_pieces(const std::vector<std::string>& pieces);

ScriptedReply json_reply(int status, const nlohmann::ordered_json& body);
ScriptedReply text_reply(int status, std::string content_type, std::string body);
// A text/event-stream answer, chunked, one write per event text.
ScriptedReply sse_reply(std::vector<std::string> events);
// A JSON body of exactly `bytes` bytes (at least 16), written in pieces of 64 KiB.
ScriptedReply large_json_reply(std::size_t bytes);

// The text of a time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point time);

// Server-sent event framing.
std::string sse_data(std::string_view data);
std::string sse_event(std::string_view event, std::string_view data);
inline constexpr std::string_view kSseDone = "data: [DONE]\n\n";

// Error bodies in the shapes services and the gateways before them send.
enum class ErrorShape {
  // {"error": {"message", "type", "param", "code"}}
  Standard,
  // {"message", "statusCode"}
  TopLevelMessage,
  // {"detail": message}
  Detail,
  // The message as text/plain.
  PlainText,
  // An HTML error page that holds the message.
  Html,
  // No body at all.
  Empty,
};

// {"error": {"message", "type", "param", "code"}}; param and code are null when not given.
nlohmann::ordered_json error_object(std::string_view message, std::string_view type,
                                    std::optional<std::string> code = std::nullopt,
                                    std::optional<std::string> param = std::nullopt);
// An error reply for `status` (401, 403, 404, 413, 429, 500, 503 carry the type and code their
// services use; other statuses a generic pair).
ScriptedReply error_reply(int status, std::string_view message, ErrorShape shape = ErrorShape::Standard);
// 429 with Retry-After in seconds.
ScriptedReply rate_limited(std::string_view message, std::int64_t retry_after_seconds);
// 429 with Retry-After as an HTTP date.
ScriptedReply rate_limited_until(std::string_view message, std::chrono::system_clock::time_point until);

// A model listing: {"object": "list", "data": [{"id", "object": "model", "created", "owned_by"}]}.
nlohmann::ordered_json models_list(const std::vector<std::string>& ids);

struct TokenUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::optional<std::int64_t> cached;
};

// A tool call as a stream sends it: the arguments text in fragments of `fragment` bytes.
struct ToolCallScript {
  std::string id;
  std::string name;
  std::string arguments;
  std::size_t fragment = 8;
};

namespace chat {

// What every chunk of one answer repeats.
struct ChunkMeta {
  std::string id = "chatcmpl-double";
  std::string model = "double-model";
  std::int64_t created = 1700000000;
};

// The JSON texts of single chunks ({"id", "object": "chat.completion.chunk", "created", "model",
// "choices": [{"index": 0, "delta": {...}, "finish_reason"}]}).
std::string role_delta(const ChunkMeta& meta = {});
std::string text_delta(std::string_view text, const ChunkMeta& meta = {});
// Fields not given are left out of the tool call.
std::string tool_call_delta(int index, std::optional<std::string> id, std::optional<std::string> name,
                            std::string_view arguments, const ChunkMeta& meta = {});
std::string finish(std::string_view reason, const ChunkMeta& meta = {});
// The closing chunk with no choices and the usage.
std::string usage_chunk(const TokenUsage& usage, const ChunkMeta& meta = {});
nlohmann::ordered_json usage_json(const TokenUsage& usage);
// An error object sent in place of a chunk.
std::string stream_error(std::string_view message, std::string_view type = "server_error");

// A whole streamed answer: role, text deltas, tool calls in fragments, the finish reason, usage,
// "[DONE]".
struct StreamScript {
  ChunkMeta meta;
  std::vector<std::string> text;
  std::vector<ToolCallScript> tool_calls;
  // Empty: "tool_calls" when there are tool calls, else "stop".
  std::string finish_reason;
  std::optional<TokenUsage> usage;

  std::string finish_reason_sent() const;
  std::vector<std::string> events() const;
  ScriptedReply reply() const;
};

// A whole (not streamed) completion of one choice.
nlohmann::ordered_json completion(std::string_view text, const std::vector<ToolCallScript>& tool_calls,
                                  std::string_view finish_reason, const TokenUsage& usage,
                                  const ChunkMeta& meta = {});

}  // namespace chat

namespace responses {

// One event: "event: <type>" and its data, {"type": <type>, "sequence_number": n, ...members}.
std::string event(std::string_view type, std::int64_t sequence_number, const nlohmann::ordered_json& members);

// A failure mid-stream: "response.failed" with the error object {"code", "message"} at the top
// level of the event and in the failed response record beside it.
std::string failed_event(std::int64_t sequence_number, std::string_view response_id, std::string_view message,
                         std::string_view code = "server_error");
// An "error" event: the error object under "error", its code and message repeated at the top level.
std::string error_event(std::int64_t sequence_number, std::string_view message,
                        std::string_view code = "server_error");

// A whole Responses API stream: created, in progress, a message item with its text deltas, a
// function-call item for each tool call with its argument deltas, then the final event with the
// output and usage.
struct StreamScript {
  std::string id = "resp_double";
  std::string model = "double-model";
  std::int64_t created_at = 1700000000;
  std::vector<std::string> text;
  std::vector<ToolCallScript> function_calls;
  TokenUsage usage;
  // "completed", or "incomplete" (with the reason "max_output_tokens").
  std::string status = "completed";

  // The response record as the final event carries it.
  nlohmann::ordered_json response(bool final) const;
  std::vector<std::string> events() const;
  ScriptedReply reply() const;
};

}  // namespace responses

// The double: a loopback HTTP server with its own thread.
class ModelServiceDouble {
 public:
  ModelServiceDouble();
  ~ModelServiceDouble();
  ModelServiceDouble(const ModelServiceDouble&) = delete;
  ModelServiceDouble& operator=(const ModelServiceDouble&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(std::string_view path) const;

  // The reply to the next request that no route answers.
  void enqueue(ScriptedReply reply);
  // The reply to every request with this method and path (query aside), ahead of the queue.
  void route(std::string method, std::string path, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; whether they did within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests that found no reply (they were answered 500 with an error naming the request).
  std::size_t unscripted() const;
  // Scripted replies that no request has taken yet.
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelvo_testing
