#pragma once

// JSON-RPC 2.0 envelopes: requests, notifications, responses and error responses, read from a
// message text (one message or a batch) and written back compactly. Member order of params,
// results and error data is kept as received.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_jsonrpc {

using Json = nlohmann::ordered_json;

// The error codes JSON-RPC 2.0 defines.
namespace error_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
}  // namespace error_code

// A request id: an integer or a string, kept as which it was (1 and "1" are different ids).
struct RequestId {
  std::variant<std::int64_t, std::string> value;

  RequestId() : value(std::int64_t{0}) {}
  RequestId(std::int64_t n) : value(n) {}
  RequestId(int n) : value(std::int64_t{n}) {}
  RequestId(std::string s) : value(std::move(s)) {}
  RequestId(const char* s) : value(std::string(s)) {}

  bool is_integer() const { return value.index() == 0; }
  std::int64_t integer() const { return std::get<0>(value); }
  const std::string& string() const { return std::get<1>(value); }

  Json to_json() const;
  // As it stands in JSON: 7 or "seven".
  std::string display() const;

  friend bool operator==(const RequestId&, const RequestId&) = default;
  friend auto operator<=>(const RequestId&, const RequestId&) = default;
};

// The error member of an error response.
struct ErrorObject {
  int code = error_code::internal_error;
  std::string message;
  std::optional<Json> data;

  // "-32601: tools/frobnicate", with " (data)" when data is present.
  std::string display() const;

  // A method this side does not serve; the message is the method name.
  static ErrorObject method_not_found(std::string_view method);
  static ErrorObject invalid_params(std::string message);
  static ErrorObject internal_error(std::string message);

  friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

struct Request {
  RequestId id;
  std::string method;
  std::optional<Json> params;  // an object or an array when present
  friend bool operator==(const Request&, const Request&) = default;
};

struct Notification {
  std::string method;
  std::optional<Json> params;
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct Response {
  RequestId id;
  Json result;
  friend bool operator==(const Response&, const Response&) = default;
};

struct ErrorResponse {
  std::optional<RequestId> id;  // none: null, the peer could not tell which message it answers
  ErrorObject error;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// A message that could not be read, with the error response it calls for.
struct InvalidMessage {
  // The id to answer to: set only when the message was recognisably a request with a valid id.
  std::optional<RequestId> id;
  ErrorObject error;
  // The message had no `method` but a `result` or an `error`: a malformed response, which is
  // never answered (answering responses could start an endless exchange between two peers).
  bool response_like = false;
};

using MessageOrInvalid = std::expected<Message, InvalidMessage>;

struct ParsedText {
  bool batch = false;
  // One entry for a single message; for a batch, one per element, in order.
  std::vector<MessageOrInvalid> messages;
};

// Reads a message text. The error is a failure of the whole text (not JSON: -32700; an empty
// batch: -32600), which is answered with one error response with a null id. A single message
// that is JSON but not a valid message comes back as one invalid entry.
std::expected<ParsedText, InvalidMessage> parse_text(std::string_view text);

// Reads one message from its JSON value.
MessageOrInvalid parse_message(const Json& value);

Json to_json(const Message& message);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string serialize(const Message& message);
std::string serialize_batch(std::span<const Message> messages);
std::string dump_compact(const Json& value);

}  // namespace zelvo_jsonrpc
