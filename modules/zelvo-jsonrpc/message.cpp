/*
 * Turns JSON text into typed messages and typed messages back into JSON text. Reading parses the
 * text to a JSON value, then checks the members of each message until it fits one kind or is
 * refused with a ready-made error object. Refusals are returned as values, and the refusal of a
 * request may carry its id so that the answer can be matched. Writing builds one JSON object per
 * message and dumps it through a shared function. Nothing is kept between calls.
 */
#include "zelvo-jsonrpc/message.hpp"

#include <limits>
#include <utility>

namespace zelvo_jsonrpc {

namespace {

InvalidMessage invalid(std::string what, std::optional<RequestId> id = std::nullopt, bool response_like = false) {
  return InvalidMessage{std::move(id), ErrorObject{error_code::invalid_request, "Invalid Request: " + what, std::nullopt},
                        response_like};
}

// An id as JSON-RPC allows it here: an integer that fits 64 bits, or a string.
std::optional<RequestId> read_id(const Json& value) {
  if (value.is_string()) return RequestId(value.get<std::string>());
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      // The parser holds non-negative integers as unsigned, so an ordinary id such as 7 comes
      // through here. 9223372036854775808 is one past the signed maximum and is refused, since the
      // cast would turn it into a negative id.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return RequestId(static_cast<std::int64_t>(n));
    }
    return RequestId(value.get<std::int64_t>());
  }
  // Null, booleans, containers and floats end here; 1.0 does too, because the parser holds it as a
  // float.
  return std::nullopt;
}

// A null pointer means the key is absent; a key whose value is JSON null gives a valid pointer.
// The pointer refers into the object and is good no longer than the object is.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<ErrorObject, std::string> read_error_object(const Json& value) {
  constexpr const char* shape = "`error` must be an object with an integer `code` and a string `message`";
  if (!value.is_object()) return std::unexpected(shape);
  const Json* code = member(value, "code");
  const Json* message = member(value, "message");
  if (!code || !message || !message->is_string() || !code->is_number_integer()) return std::unexpected(shape);
  constexpr auto low = std::numeric_limits<int>::min();
  constexpr auto high = std::numeric_limits<int>::max();
  // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed 64-bit number
  // would become -1 and pass the check.
  bool in_range = code->is_number_unsigned() ? code->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                             : code->get<std::int64_t>() >= low && code->get<std::int64_t>() <= high;
  if (!in_range) return std::unexpected("`error.code` is out of range");
  auto wide = code->get<std::int64_t>();
  ErrorObject error{static_cast<int>(wide), message->get<std::string>(), std::nullopt};
  if (const Json* data = member(value, "data")) error.data = *data;
  return error;
}

// A parse failure's text without the library's "[json.exception...] " prefix.
std::string parse_failure_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[")) {
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the
    // bracketed part is kept whole.
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

void put_params(Json& out, const std::optional<Json>& params) {
  // Absent params leave the member out; written as null they would be refused by parse_message.
  if (params) out["params"] = *params;
}

Json error_json(const ErrorObject& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

}  // namespace

Json RequestId::to_json() const {
  if (is_integer()) return Json(integer());
  return Json(string());
}

std::string RequestId::display() const { return dump_compact(to_json()); }

std::string ErrorObject::display() const {
  std::string out = std::to_string(code) + ": " + message;
  if (data) out += " (" + dump_compact(*data) + ")";
  return out;
}

ErrorObject ErrorObject::method_not_found(std::string_view method) {
  return ErrorObject{error_code::method_not_found, std::string(method), std::nullopt};
}

ErrorObject ErrorObject::invalid_params(std::string message) {
  return ErrorObject{error_code::invalid_params, std::move(message), std::nullopt};
}

ErrorObject ErrorObject::internal_error(std::string message) {
  return ErrorObject{error_code::internal_error, std::move(message), std::nullopt};
}

MessageOrInvalid parse_message(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid("a message must be an object"));
  const Json* method = member(value, "method");
  const Json* id = member(value, "id");
  const Json* result = member(value, "result");
  const Json* error = member(value, "error");
  const Json* params = member(value, "params");

  // Recognised as a request first, so that a request with a valid id is answered to that id.
  std::optional<RequestId> request_id;
  // Worked out before the version check so that its refusal can carry the id:
  // `{"id":7,"method":"x"}` lacks `jsonrpc` and is refused with id 7. A `result` or `error` beside
  // the method leaves this empty.
  if (method && method->is_string() && id && !result && !error) request_id = read_id(*id);

  const Json* version = member(value, "jsonrpc");
  if (!version) return std::unexpected(invalid("missing field `jsonrpc`", request_id, !method && (result || error)));
  if (!version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return std::unexpected(invalid("`jsonrpc` must be \"2.0\"", request_id, !method && (result || error)));
  }

  if (method) {
    if (!method->is_string()) return std::unexpected(invalid("`method` must be a string"));
    if (result || error) return std::unexpected(invalid("a message has a `method`, a `result` or an `error`, not several"));
    // A null `params` is refused here as well. This comes before the `id` checks, so a
    // notification with bad params is also refused, without an id.
    if (params && !params->is_object() && !params->is_array()) {
      return std::unexpected(invalid("`params` must be an object or an array", request_id));
    }
    std::optional<Json> kept_params;
    if (params) kept_params = *params;
    // A missing `id` makes a notification; `"id": null` counts as present, gives no request_id and
    // is refused on the next line.
    if (!id) return Notification{method->get<std::string>(), std::move(kept_params)};
    if (!request_id) return std::unexpected(invalid("`id` must be an integer or a string"));
    return Request{std::move(*request_id), method->get<std::string>(), std::move(kept_params)};
  }

  if (result && error) return std::unexpected(invalid("a response has both `result` and `error`", std::nullopt, true));
  // The pointer is tested, not the value, so `"result": null` is a valid response.
  if (result) {
    if (!id) return std::unexpected(invalid("missing field `id`", std::nullopt, true));
    auto response_id = read_id(*id);
    if (!response_id) return std::unexpected(invalid("`id` must be an integer or a string", std::nullopt, true));
    return Response{std::move(*response_id), *result};
  }
  if (error) {
    if (!id) return std::unexpected(invalid("missing field `id`", std::nullopt, true));
    std::optional<RequestId> response_id;
    // A null id is accepted for an error, though not for a result, and leaves response_id empty.
    if (!id->is_null()) {
      response_id = read_id(*id);
      if (!response_id) return std::unexpected(invalid("`id` must be an integer, a string or null", std::nullopt, true));
    }
    auto record = read_error_object(*error);
    if (!record) return std::unexpected(invalid(record.error(), std::nullopt, true));
    return ErrorResponse{std::move(response_id), std::move(*record)};
  }
  return std::unexpected(invalid("a message must have a `method`, a `result` or an `error`"));
}

std::expected<ParsedText, InvalidMessage> parse_text(std::string_view text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(
        InvalidMessage{std::nullopt, ErrorObject{error_code::parse_error, "Parse error: " + parse_failure_text(e), std::nullopt}});
  }
  ParsedText parsed;
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid("empty batch"));
    parsed.batch = true;
    parsed.messages.reserve(value.size());
    // A bad element becomes an invalid entry at its own position and the rest are still read: in a
    // batch of 1 followed by a valid request, the first entry is an error and the second the
    // request. A nested array is refused as a non-object.
    for (const auto& element : value) parsed.messages.push_back(parse_message(element));
    return parsed;
  }
  parsed.messages.push_back(parse_message(value));
  return parsed;
}

Json to_json(const Message& message) {
  Json out = Json::object();
  // Json keeps insertion order, so a request is written as `jsonrpc`, `id`, `method`, `params`, in
  // the order the members are set.
  out["jsonrpc"] = "2.0";
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Request>) {
          out["id"] = m.id.to_json();
          out["method"] = m.method;
          put_params(out, m.params);
        } else if constexpr (std::is_same_v<T, Notification>) {
          out["method"] = m.method;
          put_params(out, m.params);
        } else if constexpr (std::is_same_v<T, Response>) {
          out["id"] = m.id.to_json();
          out["result"] = m.result;
        } else {
          // What remains is ErrorResponse. An empty id is written as null, not left out, since
          // parse_message refuses an error without an `id`.
          out["id"] = m.id ? m.id->to_json() : Json(nullptr);
          out["error"] = error_json(m.error);
        }
      },
      message);
  return out;
}

// The -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. With the
// library's default error handler, dump would throw on invalid UTF-8.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string serialize(const Message& message) { return dump_compact(to_json(message)); }

// An empty span gives `[]`, which parse_text refuses as an empty batch.
std::string serialize_batch(std::span<const Message> messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return dump_compact(out);
}

}  // namespace zelvo_jsonrpc
