/*
 * Answers HTTP requests from model-service clients with replies that a test prepared beforehand.
 * The upper part builds these replies as plain data: JSON bodies, error shapes and event streams
 * for the chat completions and Responses formats, plus settings for how the bytes are delivered.
 * The server part runs on the thread of a TestServer: for a request it records what came in, picks
 * a reply under a mutex and plays it out on the socket. The test's thread shares that state
 * through the same mutex, so it can add replies or read the records while the server is running.
 */
#include "testing/model_service_double.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/beast/http/status.hpp>

#include "testing/http_test_server.hpp"

namespace zelvo_testing {

namespace {

using json = nlohmann::ordered_json;

// Compares header names without regard to case, folding ASCII letters alone, so the result doesn't
// depend on the locale. Names of different lengths are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The writes of a body: the pieces recut by the delivery mode, empty ones dropped (an empty HTTP
// chunk would end a chunked body), then cut short when the reply is cut and `apply_cut` says so.
std::vector<std::string> body_writes(const ScriptedReply& reply, bool apply_cut) {
  // Compression comes before recutting, so for a gzipped reply the split offset and the cut both
  // count compressed bytes. `base` is a copy of the reply's pieces, which is why the cases below
  // may move out of it.
  std::vector<std::string> base = reply.gzip ? gzip_pieces(reply.pieces) : reply.pieces;
  std::vector<std::string> writes;
  switch (reply.delivery.mode) {
    case Delivery::Mode::Pieces:
      for (auto& p : base) {
        if (!p.empty()) writes.push_back(std::move(p));
      }
      break;
    case Delivery::Mode::SplitAt: {
      const std::string all = join(base);
      // The offset is clamped to the body: 5 bytes split at 2 give writes of 2 and 3 bytes, while
      // an offset of 0 or of 9 gives a single write of 5. The two checks below keep an empty write
      // from being added.
      const std::size_t k = std::min(reply.delivery.offset, all.size());
      if (k > 0) writes.push_back(all.substr(0, k));
      if (k < all.size()) writes.push_back(all.substr(k));
      break;
    }
    case Delivery::Mode::OneBytePerWrite:
      for (const auto& p : base) {
        for (char c : p) writes.emplace_back(1, c);
      }
      break;
  }
  if (apply_cut && reply.cut_after) {
    // `left` counts down the bytes that may still go out. Writes of 4, 4 and 4 bytes cut after 6
    // become 4 and 2; a cut after 0 leaves no writes, and a cut beyond the end changes nothing
    // here.
    std::size_t left = *reply.cut_after;
    std::vector<std::string> cut;
    for (auto& w : writes) {
      if (left == 0) break;
      if (w.size() > left) w.resize(left);
      left -= w.size();
      cut.push_back(std::move(w));
    }
    writes = std::move(cut);
  }
  return writes;
}

// Beast gives a placeholder for a status it has no name for, such as 299; a neutral word goes on
// the status line instead.
std::string reason_phrase(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return reason.empty() || reason == "<unknown-status>" ? std::string("Status") : std::string(reason);
}

struct ErrorKind {
  std::string_view type;
  std::optional<std::string> code;
};

// The type and code that the Standard error shape reports for a status. A missing code becomes a
// JSON null in error_object, and a status without a case, such as 502, gets "api_error" and no
// code.
ErrorKind error_kind(int status) {
  switch (status) {
    case 400: return {"invalid_request_error", std::nullopt};
    case 401: return {"invalid_request_error", "invalid_api_key"};
    case 403: return {"permission_error", "forbidden"};
    case 404: return {"invalid_request_error", "model_not_found"};
    case 413: return {"invalid_request_error", "request_too_large"};
    case 429: return {"requests", "rate_limit_exceeded"};
    case 500: return {"server_error", std::nullopt};
    case 503: return {"server_error", "service_unavailable"};
    default: return {"api_error", std::nullopt};
  }
}

// An answer of one choice: {"id", "object", "created", "model", "choices": [{"index": 0, <member>:
// <value>, "logprobs": null, "finish_reason"}]}, the form of chunks and of whole completions.
json one_choice(const chat::ChunkMeta& meta, std::string_view object, std::string_view member, json value,
                json finish_reason) {
  json choice = json::object();
  choice["index"] = 0;
  // ordered_json keeps keys in the order of insertion, so the order of these assignments is the
  // order in the text that is sent.
  choice[member] = std::move(value);
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = std::move(finish_reason);
  json answer = json::object();
  answer["id"] = meta.id;
  answer["object"] = object;
  answer["created"] = meta.created;
  answer["model"] = meta.model;
  answer["choices"] = json::array({std::move(choice)});
  return answer;
}

json chunk_json(const chat::ChunkMeta& meta, json delta, json finish_reason) {
  return one_choice(meta, "chat.completion.chunk", "delta", std::move(delta), std::move(finish_reason));
}

// Fragments of `text` of at most `size` bytes (one empty fragment for an empty text).
std::vector<std::string> fragments(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  // With a size of 0 the loop below would not advance, so it counts as 1. For example, "abcde" at
  // size 2 gives "ab", "cd" and "e".
  if (size == 0) size = 1;
  for (std::size_t at = 0; at < text.size(); at += size) out.emplace_back(text.substr(at, size));
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace

// ---- requests ----

std::string RecordedRequest::header(std::string_view name) const {
  // The first match wins when a name occurs more than once. An absent header and an empty one both
  // give an empty string; has_header tells them apart.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Parses without throwing: a body that is not valid JSON, an empty one included, gives a discarded
// value, which the caller can tell by is_discarded().
nlohmann::ordered_json RecordedRequest::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

// ---- replies ----

std::string ScriptedReply::body() const { return join(pieces); }

// This setter and those below change the reply in place and return it, so calls can be chained.
// with_header appends, so the same name given twice is sent twice.
ScriptedReply& ScriptedReply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
ScriptedReply& ScriptedReply::split_at(std::size_t offset) {
  // Mode and offset are replaced together, so of several calls to split_at and one_byte_per_write
  // the last one counts.
  delivery = {Delivery::Mode::SplitAt, offset};
  return *this;
}
ScriptedReply& ScriptedReply::one_byte_per_write() {
  delivery = {Delivery::Mode::OneBytePerWrite, 0};
  return *this;
}
ScriptedReply& ScriptedReply::gzipped() {
  gzip = true;
  return *this;
}
ScriptedReply& ScriptedReply::slow_first_byte(std::chrono::milliseconds delay) {
  first_byte_delay = delay;
  return *this;
}
// The count covers body bytes as sent, after compression if the reply is gzipped; the response
// head and the chunk framing don't count towards it.
ScriptedReply& ScriptedReply::cut_after_bytes(std::size_t bytes) {
  cut_after = bytes;
  return *this;
}
ScriptedReply& ScriptedReply::chunked() {
  framing = Framing::Chunked;
  return *this;
}

// What `play` writes as the body, a cut included, but without the chunk framing. A test can
// compare this with what its client received.
std::vector<std::string> delivered_pieces(const ScriptedReply& reply) { return body_writes(reply, true); }

std::vector<std::string> gzip_pieces(const std::vector<std::string>& pieces) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer rather than its
  // own format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::vector<std::string> out;
  auto run = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string produced;
    char buf[16384];
    int rc = Z_OK;
    // A full output buffer means that zlib may hold more, so the call is repeated. When finishing,
    // free space is not enough: the stream is complete only at Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      produced.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return produced;
  };
  // The sync flush pushes out the whole of a piece's data, so a client can decompress a piece as
  // soon as it arrives. Without it zlib could hold early events back until the end. One stream
  // runs through the pieces, so they decompress only in order.
  for (const auto& p : pieces) out.push_back(run(p, Z_SYNC_FLUSH));
  // The stream's end and the gzip trailer are joined to the last piece, so the number of pieces
  // stays the same. With no pieces at all the result is one piece, the gzip form of an empty body.
  std::string tail = run({}, Z_FINISH);
  deflateEnd(&z);
  if (out.empty()) {
    out.push_back(std::move(tail));
  } else {
    out.back() += tail;
  }
  return out;
}

ScriptedReply json_reply(int status, const nlohmann::ordered_json& body) {
  return text_reply(status, "application/json", body.dump());
}

ScriptedReply text_reply(int status, std::string content_type, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  if (!body.empty()) reply.pieces.push_back(std::move(body));
  return reply;
}

// An event is one piece, so under the Pieces delivery mode it travels as one HTTP chunk. Chunked
// framing means that no total length is announced, as with a live stream.
ScriptedReply sse_reply(std::vector<std::string> events) {
  ScriptedReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.pieces = std::move(events);
  reply.framing = Framing::Chunked;
  return reply;
}

ScriptedReply large_json_reply(std::size_t bytes) {
  // {"data":"xxxx...."}
  constexpr std::string_view open = "{\"data\":\"";
  constexpr std::string_view close = "\"}";
  // The frame around the filler takes 9 + 2 = 11 bytes, so smaller sizes are raised to 11.
  // Otherwise the unsigned subtraction below would wrap round to a huge count.
  if (bytes < open.size() + close.size()) bytes = open.size() + close.size();
  std::string body;
  body.reserve(bytes);
  body += open;
  body.append(bytes - open.size() - close.size(), 'x');
  body += close;
  ScriptedReply reply;
  reply.headers.emplace_back("Content-Type", "application/json");
  // The body goes out in pieces of 64 KiB: 150000 bytes become 65536, 65536 and 18928.
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += piece) reply.pieces.push_back(body.substr(at, piece));
  return reply;
}

// Formats the date in the form HTTP headers use, in UTC and to whole seconds; the epoch gives
// "Thu, 01 Jan 1970 00:00:00 GMT". The English names come from tables indexed by the zero-based
// weekday and month, so the locale has no influence.
std::string http_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The blank line ends the event. `data` must hold no line break, since it is written as a single
// data line; compact JSON from dump() meets this because it escapes line breaks within strings.
std::string sse_data(std::string_view data) {
  std::string out = "data: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string sse_event(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

nlohmann::ordered_json error_object(std::string_view message, std::string_view type, std::optional<std::string> code,
                                    std::optional<std::string> param) {
  json error = json::object();
  error["message"] = message;
  error["type"] = type;
  // A missing `param` or `code` is sent as null rather than left out, so a reader finds both keys
  // either way.
  error["param"] = param ? json(*param) : json(nullptr);
  error["code"] = code ? json(*code) : json(nullptr);
  json body = json::object();
  body["error"] = std::move(error);
  return body;
}

// Puts the same status and message into differently shaped bodies, to exercise a client's search
// for the error text. Only the Standard shape uses error_kind, and the Empty shape drops the
// message altogether.
ScriptedReply error_reply(int status, std::string_view message, ErrorShape shape) {
  switch (shape) {
    case ErrorShape::Standard: {
      const ErrorKind kind = error_kind(status);
      return json_reply(status, error_object(message, kind.type, kind.code));
    }
    case ErrorShape::TopLevelMessage: {
      json body = json::object();
      body["message"] = message;
      body["statusCode"] = status;
      return json_reply(status, body);
    }
    case ErrorShape::Detail: {
      json body = json::object();
      body["detail"] = message;
      return json_reply(status, body);
    }
    case ErrorShape::PlainText:
      return text_reply(status, "text/plain; charset=utf-8", std::string(message));
    case ErrorShape::Html: {
      const std::string title = std::to_string(status) + " " + reason_phrase(status);
      return text_reply(status, "text/html",
                        "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" +
                            std::string(message) + "</p></body></html>");
    }
    case ErrorShape::Empty:
      return text_reply(status, "text/plain", "");
  }
  return text_reply(status, "text/plain", std::string(message));
}

ScriptedReply rate_limited(std::string_view message, std::int64_t retry_after_seconds) {
  // with_header returns a reference to the temporary made by error_reply. Returning by value
  // copies the reply before that temporary goes; a reference as return type would dangle.
  return error_reply(429, message).with_header("Retry-After", std::to_string(retry_after_seconds));
}

ScriptedReply rate_limited_until(std::string_view message, std::chrono::system_clock::time_point until) {
  return error_reply(429, message).with_header("Retry-After", http_date(until));
}

nlohmann::ordered_json models_list(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids) {
    json model = json::object();
    model["id"] = id;
    model["object"] = "model";
    model["created"] = 1700000000;
    model["owned_by"] = "pelloran";
    data.push_back(std::move(model));
  }
  json body = json::object();
  body["object"] = "list";
  body["data"] = std::move(data);
  return body;
}

// ---- chat completions ----

namespace chat {

std::string role_delta(const ChunkMeta& meta) {
  json delta = json::object();
  delta["role"] = "assistant";
  delta["content"] = "";
  return chunk_json(meta, std::move(delta), nullptr).dump();
}

std::string text_delta(std::string_view text, const ChunkMeta& meta) {
  json delta = json::object();
  delta["content"] = text;
  return chunk_json(meta, std::move(delta), nullptr).dump();
}

// Only the index appears in every fragment of a call, so a reader must join fragments by it. The
// id brings the "type" key with it, and the name is present only when given.
std::string tool_call_delta(int index, std::optional<std::string> id, std::optional<std::string> name,
                            std::string_view arguments, const ChunkMeta& meta) {
  json function = json::object();
  if (name) function["name"] = *name;
  function["arguments"] = arguments;
  json call = json::object();
  call["index"] = index;
  if (id) {
    call["id"] = *id;
    call["type"] = "function";
  }
  call["function"] = std::move(function);
  json delta = json::object();
  delta["tool_calls"] = json::array({std::move(call)});
  return chunk_json(meta, std::move(delta), nullptr).dump();
}

std::string finish(std::string_view reason, const ChunkMeta& meta) {
  return chunk_json(meta, json::object(), reason).dump();
}

nlohmann::ordered_json usage_json(const TokenUsage& usage) {
  json u = json::object();
  u["prompt_tokens"] = usage.input;
  u["completion_tokens"] = usage.output;
  // Cached tokens are part of the input and are not added again: 100 input tokens, 40 of them
  // cached, and 20 output tokens make a total of 120. Without a cached count the details key is
  // missing, not zero.
  u["total_tokens"] = usage.input + usage.output;
  if (usage.cached) {
    json details = json::object();
    details["cached_tokens"] = *usage.cached;
    u["prompt_tokens_details"] = std::move(details);
  }
  return u;
}

std::string usage_chunk(const TokenUsage& usage, const ChunkMeta& meta) {
  json chunk = json::object();
  chunk["id"] = meta.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = meta.created;
  chunk["model"] = meta.model;
  // The usage chunk has an empty list of choices, so a reader that takes the first choice without
  // checking would fail here. This is also why one_choice is not used.
  chunk["choices"] = json::array();
  chunk["usage"] = usage_json(usage);
  return chunk.dump();
}

// Gives the bare JSON text, as the delta functions do; it still has to pass through sse_data to
// become an event.
std::string stream_error(std::string_view message, std::string_view type) {
  return error_object(message, type).dump();
}

// An explicit reason wins, even one that doesn't fit the script. Otherwise the reason follows from
// whether there are tool calls.
std::string StreamScript::finish_reason_sent() const {
  if (!finish_reason.empty()) return finish_reason;
  return tool_calls.empty() ? "stop" : "tool_calls";
}

std::vector<std::string> StreamScript::events() const {
  std::vector<std::string> out;
  out.push_back(sse_data(role_delta(meta)));
  for (const auto& t : text) out.push_back(sse_data(text_delta(t, meta)));
  for (std::size_t i = 0; i < tool_calls.size(); ++i) {
    const auto& call = tool_calls[i];
    const int index = static_cast<int>(i);
    // A call opens with its id, its name and empty arguments; the fragments that follow carry only
    // the index. Arguments of {"a":1} in fragments of 3 bytes arrive as {"a then ":1 then }. Empty
    // arguments still produce one empty fragment.
    out.push_back(sse_data(tool_call_delta(index, call.id, call.name, "", meta)));
    for (const auto& f : fragments(call.arguments, call.fragment)) {
      out.push_back(sse_data(tool_call_delta(index, std::nullopt, std::nullopt, f, meta)));
    }
  }
  out.push_back(sse_data(finish(finish_reason_sent(), meta)));
  // Usage follows the finishing chunk, so a reader that stops at the finish reason misses it. The
  // closing marker is added as it is, without sse_data.
  if (usage) out.push_back(sse_data(usage_chunk(*usage, meta)));
  out.emplace_back(kSseDone);
  return out;
}

ScriptedReply StreamScript::reply() const { return sse_reply(events()); }

nlohmann::ordered_json completion(std::string_view text, const std::vector<ToolCallScript>& tool_calls,
                                  std::string_view finish_reason, const TokenUsage& usage, const ChunkMeta& meta) {
  json message = json::object();
  message["role"] = "assistant";
  // Content is null only when tool calls stand in for the text; with neither text nor calls it is
  // an empty string. The finish reason is taken from the caller and, unlike in StreamScript, is
  // not derived from the calls.
  message["content"] = text.empty() && !tool_calls.empty() ? json(nullptr) : json(text);
  if (!tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : tool_calls) {
      json function = json::object();
      function["name"] = c.name;
      function["arguments"] = c.arguments;
      json call = json::object();
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(function);
      calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }
  json body = one_choice(meta, "chat.completion", "message", std::move(message), finish_reason);
  body["usage"] = usage_json(usage);
  return body;
}

}  // namespace chat

// ---- Responses API ----

namespace responses {

std::string event(std::string_view type, std::int64_t sequence_number, const nlohmann::ordered_json& members) {
  json data = json::object();
  data["type"] = type;
  data["sequence_number"] = sequence_number;
  // Members are written after the type and the sequence number, so a member of either name would
  // replace that value in the data while the event line kept `type`.
  for (const auto& [k, v] : members.items()) data[k] = v;
  return sse_event(type, data.dump());
}

namespace {

json code_and_message(std::string_view message, std::string_view code) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

}  // namespace

std::string failed_event(std::int64_t sequence_number, std::string_view response_id, std::string_view message,
                         std::string_view code) {
  json response = json::object();
  response["id"] = response_id;
  response["object"] = "response";
  response["status"] = "failed";
  response["error"] = code_and_message(message, code);
  json members = json::object();
  members["error"] = code_and_message(message, code);
  members["response"] = std::move(response);
  return event("response.failed", sequence_number, members);
}

std::string error_event(std::int64_t sequence_number, std::string_view message, std::string_view code) {
  json members = json::object();
  // The code and message appear both in a nested error object and at the top level, so a reader
  // that looks in either place finds them.
  members["error"] = code_and_message(message, code);
  members["code"] = code;
  members["message"] = message;
  members["param"] = nullptr;
  return event("error", sequence_number, members);
}

namespace {

std::string message_item_id(const StreamScript& s) { return "msg_" + s.id; }
// Numbered by position among the calls, not by output index: after a text message the first call
// has output index 1 but the id fc_double_0.
std::string function_item_id(std::size_t i) { return "fc_double_" + std::to_string(i); }

json output_text_part(std::string_view text) {
  json part = json::object();
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::array();
  return part;
}

// The item as it stands when it opens (no content) or when it closes (the joined text as a single
// part). The id is the same in both, which ties the deltas between them to the item.
json message_item(const StreamScript& s, bool done) {
  json item = json::object();
  item["id"] = message_item_id(s);
  item["type"] = "message";
  item["status"] = done ? "completed" : "in_progress";
  item["role"] = "assistant";
  item["content"] = done ? json::array({output_text_part(join(s.text))}) : json::array();
  return item;
}

json function_item(const ToolCallScript& call, std::size_t i, bool done) {
  json item = json::object();
  item["id"] = function_item_id(i);
  item["type"] = "function_call";
  item["status"] = done ? "completed" : "in_progress";
  item["call_id"] = call.id;
  item["name"] = call.name;
  item["arguments"] = done ? call.arguments : "";
  return item;
}

}  // namespace

// The response object as the opening events show it, without output or usage, or in its final
// state. The output lists the message before the function calls, and the output indexes in
// `events` rely on that order.
nlohmann::ordered_json StreamScript::response(bool final) const {
  json r = json::object();
  r["id"] = id;
  r["object"] = "response";
  r["created_at"] = created_at;
  r["status"] = final ? status : "in_progress";
  r["model"] = model;
  json output = json::array();
  if (final) {
    if (!text.empty()) output.push_back(message_item(*this, true));
    for (std::size_t i = 0; i < function_calls.size(); ++i) output.push_back(function_item(function_calls[i], i, true));
  }
  r["output"] = std::move(output);
  if (final && status == "incomplete") {
    json details = json::object();
    details["reason"] = "max_output_tokens";
    r["incomplete_details"] = std::move(details);
  } else {
    r["incomplete_details"] = nullptr;
  }
  if (final) {
    json u = json::object();
    u["input_tokens"] = usage.input;
    json in_details = json::object();
    // Unlike the chat form, a missing cached count is reported here as 0.
    in_details["cached_tokens"] = usage.cached.value_or(0);
    u["input_tokens_details"] = std::move(in_details);
    u["output_tokens"] = usage.output;
    json out_details = json::object();
    out_details["reasoning_tokens"] = 0;
    u["output_tokens_details"] = std::move(out_details);
    u["total_tokens"] = usage.input + usage.output;
    r["usage"] = std::move(u);
  } else {
    r["usage"] = nullptr;
  }
  return r;
}

std::vector<std::string> StreamScript::events() const {
  std::vector<std::string> out;
  std::int64_t seq = 0;
  // Numbers events from 0 in the order they are added. Two text pieces and one call with a single
  // fragment give 14 events, 0 to 13: two for the opening, seven for the message, four for the
  // call and one for the end.
  auto add = [&](std::string_view type, json members) { out.push_back(event(type, seq++, members)); };
  auto with = [](std::initializer_list<std::pair<const char*, json>> members) {
    json m = json::object();
    for (const auto& [k, v] : members) m[k] = v;
    return m;
  };
  add("response.created", with({{"response", response(false)}}));
  add("response.in_progress", with({{"response", response(false)}}));
  // Shared by the message and the calls. It must match an item's place in the final output array,
  // so the test for text below has to stay the same as the one in `response`.
  int index = 0;
  if (!text.empty()) {
    const std::string item_id = message_item_id(*this);
    const std::string all = join(text);
    add("response.output_item.added", with({{"output_index", index}, {"item", message_item(*this, false)}}));
    add("response.content_part.added", with({{"item_id", item_id},
                                             {"output_index", index},
                                             {"content_index", 0},
                                             {"part", output_text_part("")}}));
    for (const auto& t : text) {
      add("response.output_text.delta", with({{"item_id", item_id},
                                              {"output_index", index},
                                              {"content_index", 0},
                                              {"delta", t},
                                              {"logprobs", json::array()}}));
    }
    add("response.output_text.done", with({{"item_id", item_id},
                                           {"output_index", index},
                                           {"content_index", 0},
                                           {"text", all},
                                           {"logprobs", json::array()}}));
    add("response.content_part.done", with({{"item_id", item_id},
                                            {"output_index", index},
                                            {"content_index", 0},
                                            {"part", output_text_part(all)}}));
    add("response.output_item.done", with({{"output_index", index}, {"item", message_item(*this, true)}}));
    ++index;
  }
  for (std::size_t i = 0; i < function_calls.size(); ++i, ++index) {
    const auto& call = function_calls[i];
    const std::string item_id = function_item_id(i);
    add("response.output_item.added", with({{"output_index", index}, {"item", function_item(call, i, false)}}));
    for (const auto& f : fragments(call.arguments, call.fragment)) {
      add("response.function_call_arguments.delta",
          with({{"item_id", item_id}, {"output_index", index}, {"delta", f}}));
    }
    add("response.function_call_arguments.done",
        with({{"item_id", item_id}, {"output_index", index}, {"arguments", call.arguments}}));
    add("response.output_item.done", with({{"output_index", index}, {"item", function_item(call, i, true)}}));
  }
  // Any status other than "incomplete" ends the stream as completed, while the response inside
  // carries the status exactly as scripted.
  add(status == "incomplete" ? "response.incomplete" : "response.completed", with({{"response", response(true)}}));
  return out;
}

ScriptedReply StreamScript::reply() const { return sse_reply(events()); }

}  // namespace responses

// ---- the server ----

struct ModelServiceDouble::State {
  // Guards the members below except `server`: the server's thread changes them in `take` while the
  // test's thread adds replies or reads results.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<ScriptedReply> queue;
  std::map<std::pair<std::string, std::string>, ScriptedReply> routes;
  std::vector<RecordedRequest> records;
  std::size_t unscripted = 0;
  // Last: it stops its thread first when the state goes.
  std::unique_ptr<TestServer> server;

  // Recording and choosing happen under one lock. A test woken by `arrived` gets the mutex only
  // after `take` is done, so the unscripted count and the queue already reflect that request. The
  // reply itself may not have been sent yet.
  ScriptedReply take(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    records.push_back(request);
    arrived.notify_all();
    // A route takes precedence and is copied, so it serves any number of requests and leaves the
    // queue untouched. A queued reply is used up by one request.
    if (auto it = routes.find({request.method, request.path}); it != routes.end()) return it->second;
    if (!queue.empty()) {
      ScriptedReply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    ++unscripted;
    return error_reply(500, "model-service double: no reply scripted for " + request.method + " " + request.target);
  }
};

namespace {

boost::asio::awaitable<void> play(Exchange& ex, const ScriptedReply& reply) {
  // Every write goes out at once: without this, a small write behind an unacknowledged one waits
  // for the client's delayed acknowledgement.
  boost::system::error_code ignored;
  ex.socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (reply.first_byte_delay.count() > 0) co_await ex.sleep(reply.first_byte_delay);
  // The length is measured on the uncut body, so a cut reply announces more than it sends: 100
  // bytes cut after 40 carry Content-Length: 100 and then 40 bytes. The client can thus tell that
  // the body is truncated.
  std::vector<std::string> writes = body_writes(reply, false);
  std::size_t length = 0;
  for (const auto& w : writes) length += w.size();
  if (reply.cut_after) writes = body_writes(reply, true);

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  // Encoding and framing headers are added below from the reply's settings; a scripted header of
  // the same name would be sent as well, not replaced.
  for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  if (reply.gzip) head += "Content-Encoding: gzip\r\n";
  if (reply.framing == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "\r\n";
  co_await ex.write(std::move(head));
  bool first = true;
  for (const auto& w : writes) {
    // The pause lies between writes, so three writes have two pauses. The wait before the first
    // byte is `first_byte_delay`, which holds back the head too.
    if (!first && reply.piece_delay.count() > 0) co_await ex.sleep(reply.piece_delay);
    first = false;
    if (reply.framing == Framing::Chunked) {
      co_await ex.chunk(w);
    } else {
      co_await ex.write(w);
    }
  }
  // A cut closes the connection even when it lies beyond the end of the body, and a chunked reply
  // then lacks its last chunk. The server's next read on the closed socket fails, which ends that
  // connection's loop.
  if (reply.cut_after) {
    // The end never comes: the connection goes with the reply half sent.
    ex.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    ex.socket.close(ignored);
    co_return;
  }
  if (reply.framing == Framing::Chunked) co_await ex.end_chunks();
}

}  // namespace

ModelServiceDouble::ModelServiceDouble() : state_(std::make_shared<State>()) {
  // The handler holds a plain pointer because a shared one would form a cycle: the state owns the
  // server, and the server owns the handler. The pointer stays valid since the state destroys its
  // server, and so joins the thread, before its other members.
  State* state = state_.get();
  state->server = std::make_unique<TestServer>([state](Exchange& ex) -> boost::asio::awaitable<void> {
    RecordedRequest request;
    request.method = std::string(ex.request.method_string());
    request.target = std::string(ex.request.target());
    // The query is cut off for matching routes: "/v1/models?limit=2" has the path "/v1/models".
    // Without a question mark, find gives npos and the whole target is kept.
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : ex.request) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = ex.request.body();
    // The reply is this coroutine's own copy, and `play` refers to it across its waits. A route
    // replaced in the meantime doesn't affect a reply under way.
    const ScriptedReply reply = state->take(request);
    co_await play(ex, reply);
  });
}

ModelServiceDouble::~ModelServiceDouble() = default;

std::string ModelServiceDouble::base_url() const { return state_->server->url(""); }
std::string ModelServiceDouble::url(std::string_view path) const { return state_->server->url(path); }

void ModelServiceDouble::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

// A second reply for the same method and path replaces the first. The path must be given without a
// query, and both must match the request exactly, case included.
void ModelServiceDouble::route(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign({std::move(method), std::move(path)}, std::move(reply));
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<RecordedRequest> ModelServiceDouble::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool ModelServiceDouble::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // `count` is the total since the start, not the number of new requests, so the call returns at
  // once if that many have already come. False means the limit passed first.
  return state_->arrived.wait_for(lock, limit, [&] { return state_->records.size() >= count; });
}

std::size_t ModelServiceDouble::unscripted() const {
  std::lock_guard lock(state_->mutex);
  return state_->unscripted;
}

// Counts queued replies not yet used; routes are not included. Zero at the end of a test shows
// that the client asked for everything that was queued.
std::size_t ModelServiceDouble::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace zelvo_testing
