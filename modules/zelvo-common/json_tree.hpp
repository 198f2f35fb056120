#pragma once

// A JSON tree that keeps what a finished nlohmann DOM loses: members in document order with
// repeated names kept apart, and the byte offset where each value (and each member name) ends
// in the source text. Record readers work on this tree so that they can refuse a repeated
// member and say where in the text a problem lies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvo_common {

struct JsonMember;

class JsonNode {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Array = std::vector<JsonNode>;
  using Object = std::vector<JsonMember>;

  JsonNode() = default;
  static JsonNode null() { return JsonNode(); }
  static JsonNode boolean(bool b) { return JsonNode(b); }
  static JsonNode integer(std::int64_t i) { return JsonNode(i); }
  static JsonNode unsigned_integer(std::uint64_t u) { return JsonNode(u); }
  static JsonNode floating(double d) { return JsonNode(d); }
  static JsonNode string(std::string s) { return JsonNode(std::move(s)); }
  static JsonNode array(Array a = {}) { return JsonNode(std::move(a)); }
  static JsonNode object(Object o = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  // Integers that nlohmann reads as unsigned are stored as UInt; negative ones as Int.
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member of that name, or nullptr (also when this is not an object).
  const JsonNode* find(std::string_view key) const;

  // Byte offset just past the end of this value in the parsed text; 0 when unknown.
  std::uint32_t end_offset() const { return end_; }
  void set_end_offset(std::uint32_t end) { end_ = end; }

  // Generic value. A name repeated in one object keeps its first position and its last value.
  nlohmann::ordered_json to_json() const;
  static JsonNode from_json(const nlohmann::ordered_json& value);

 private:
  explicit JsonNode(bool b) : v_(b) {}
  explicit JsonNode(std::int64_t i) : v_(i) {}
  explicit JsonNode(std::uint64_t u) : v_(u) {}
  explicit JsonNode(double d) : v_(d) {}
  explicit JsonNode(std::string s) : v_(std::move(s)) {}
  explicit JsonNode(Array a) : v_(std::move(a)) {}

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
  std::uint32_t end_ = 0;
};

struct JsonMember {
  std::string key;
  std::uint32_t key_end = 0;  // byte offset just past the member name's closing quote
  JsonNode value;
};

// Maximum nesting of arrays and objects accepted from text.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonParseError {
  std::string message;  // with " at line L column C"
};

// Parses one JSON document; only whitespace may follow it.
std::expected<JsonNode, JsonParseError> parse_json_tree(std::string_view text);

// Line and column (both 1-based, column counted in bytes) of a byte offset in a text.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace zelvo_common
