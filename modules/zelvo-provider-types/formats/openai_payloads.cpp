/*
 * Sorts one payload of a streamed chat completion into an error, something to skip, or a chunk.
 * The payload is parsed into a tree and errors are looked for first: an "error" member, then an
 * "object" of "error", then, only where "choices" is missing, a status, type or detail that tells
 * of failure. What passes these tests goes to read_streaming_chunk. Text that cannot be parsed or
 * read as a chunk becomes a network error that quotes the payload, while an error the server
 * reported becomes a server error.
 */
#include "zelvo-provider-types/formats/openai_payloads.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types::chat {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnknownServerError = "Unknown server error";
constexpr std::size_t kErrorTextChars = 500;

ProviderError decode_error(std::string_view error, std::string_view payload) {
  return ProviderError::NetworkError{"Stream decode error: Failed to parse streaming chunk: " + std::string(error) +
                                     ": " + std::string(payload)};
}

using zelvo_common::JsonNode;

// Takes an integer or a string that is one from end to end: 502, "502" and "+502" give 502, while
// "502 Bad Gateway" and "" give nothing.
std::optional<std::int64_t> status_of(const JsonNode& value) {
  if (value.kind() == JsonNode::Kind::Int) return value.as_int();
  if (value.kind() == JsonNode::Kind::UInt) {
    const auto u = value.as_uint();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.as_string();
  // from_chars accepts no leading "+", so one is removed here. Digits beyond the 64-bit range make
  // it fail, which gives no status.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// An object gives its "msg", and "message" counts only when there is no "msg" at all:
// {"msg":5,"message":"x"} is returned whole, as JSON. Null gives nothing, so callers can try
// another source.
std::optional<std::string> single_error_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (const auto msg = value.find("msg"); msg != value.end()) {
      if (msg->is_string()) return msg->get<std::string>();
    } else if (const auto message = value.find("message"); message != value.end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  return value.dump();
}

// The last member of that name, as a generic value would keep it.
const JsonNode* member(const JsonNode& object, std::string_view key) {
  const JsonNode* found = nullptr;
  for (const auto& m : object.as_object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string text_of(const JsonNode* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string(kUnknownServerError);
}

}  // namespace

std::optional<std::string_view> strip_data_prefix(std::string_view line) {
  // The trim makes the space after the colon optional: "data:{}" and "data: {}" both give "{}".
  if (!line.starts_with("data:")) return std::nullopt;
  return zelvo_common::trim_whitespace(line.substr(5));
}

std::optional<std::string> error_text_from_value(const Json& value) {
  std::string text;
  if (value.is_array()) {
    for (const auto& element : value) {
      auto piece = single_error_text(element);
      if (!piece) continue;
      // Null elements are passed over and add no separator: [{"msg":"a"}, null, "b"] gives "a; b".
      if (!text.empty()) text += "; ";
      text += *piece;
    }
  } else if (auto single = single_error_text(value)) {
    text = std::move(*single);
  }
  if (text.empty()) return std::nullopt;
  // The ellipsis comes on top of the limit, so a text of 600 characters ends up with 501.
  if (zelvo_common::char_count(text) > kErrorTextChars) {
    text.resize(zelvo_common::char_prefix_size(text, kErrorTextChars));
    text += "\u2026";
  }
  return text;
}

StreamPayload parse_stream_chunk(std::string_view payload) {
  auto tree = zelvo_common::parse_json_tree(payload);
  if (!tree) return decode_error(tree.error().message, payload);
  const JsonNode& value = *tree;

  if (value.is_object()) {
    if (const auto* error = member(value, "error"))
      return ProviderError::ServerError{text_of(error->is_object() ? member(*error, "message") : nullptr)};
    if (const auto* object = member(value, "object"); object && object->as_string() == "error" && object->is_string())
      return ProviderError::ServerError{text_of(member(value, "message"))};
    if (!member(value, "choices")) {
      std::optional<std::int64_t> status;
      // The first key with a readable status wins. A "status" of "failed" gives none, so
      // "statusCode" is tried next, but a "status" of 200 ends the search.
      for (const char* key : {"status", "statusCode", "code"}) {
        if (const auto* candidate = member(value, key)) status = status_of(*candidate);
        if (status) break;
      }
      const auto* type = member(value, "type");
      const auto* detail = member(value, "detail");
      // One sign is enough: {"code":"429"} and {"detail":"busy"} are errors, while {"status":200}
      // has none and is skipped.
      const bool is_error = (status && *status >= 400) || (type && type->is_string() && type->as_string() == "error") ||
                            (detail && !detail->is_null());
      if (!is_error) return SkipPayload{};
      std::optional<std::string> text;
      if (const auto* message = member(value, "message")) text = error_text_from_value(message->to_json());
      if (!text && detail) text = error_text_from_value(detail->to_json());
      // Reached when neither "message" nor "detail" gave any text: {"status":502} reads "Gateway
      // returned status 502 mid-stream", and {"type":"error"} gets the fixed text.
      if (!text)
        text = status ? "Gateway returned status " + std::to_string(*status) + " mid-stream"
                      : std::string(kUnknownServerError);
      return ProviderError::ServerError{std::move(*text)};
    }
  }

  auto chunk = read_streaming_chunk(value);
  // A name given twice in one object counts once, with its last value, as in a generic value.
  if (!chunk && chunk.error().message.find("duplicate field") != std::string::npos)
    chunk = read_streaming_chunk(value.to_json());
  if (!chunk) return decode_error(chunk.error().message, payload);
  return std::move(*chunk);
}

}  // namespace zelvo_provider_types::chat
