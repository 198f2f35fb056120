#include "zelvo-common/json_tree.hpp"

#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelvo_common {

JsonNode JsonNode::object(Object o) {
  JsonNode n;
  n.v_ = std::move(o);
  return n;
}

const JsonNode* JsonNode::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

nlohmann::ordered_json JsonNode::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int();
    case Kind::UInt:
      return as_uint();
    case Kind::Float:
      return as_float();
    case Kind::String:
      return as_string();
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : as_array()) out.push_back(e.to_json());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      // ordered_json's operator[] keeps the first position of a name and takes the last value.
      for (const auto& m : as_object()) out[m.key] = m.value.to_json();
      return out;
    }
  }
  return nullptr;
}

JsonNode JsonNode::from_json(const nlohmann::ordered_json& value) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      return JsonNode();
    case V::boolean:
      return JsonNode(value.get<bool>());
    case V::number_integer:
      return JsonNode(value.get<std::int64_t>());
    case V::number_unsigned:
      return JsonNode(value.get<std::uint64_t>());
    case V::number_float:
      return JsonNode(value.get<double>());
    case V::string:
      return JsonNode(value.get_ref<const std::string&>());
    case V::array: {
      Array a;
      a.reserve(value.size());
      for (const auto& e : value) a.push_back(from_json(e));
      return JsonNode(std::move(a));
    }
    case V::object: {
      Object o;
      o.reserve(value.size());
      for (const auto& [k, v] : value.items()) o.push_back(JsonMember{k, 0, from_json(v)});
      return object(std::move(o));
    }
    case V::binary:
      break;
  }
  return JsonNode();
}

TextPosition position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

namespace {

// Forward iterator over the text that publishes how far the lexer has read, so that each SAX
// event can be tied to a position in the text.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (cursor_ != nullptr) *cursor_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(const char* begin, const char** cursor) : begin_(begin), cursor_(cursor) {}

  bool null() { return add(JsonNode::null()); }
  bool boolean(bool b) { return add(JsonNode::boolean(b)); }
  // The lexer reads one character past a number before it knows the number ended.
  bool number_integer(json::number_integer_t i) { return add(JsonNode::integer(i), number_lookahead()); }
  bool number_unsigned(json::number_unsigned_t u) { return add(JsonNode::unsigned_integer(u), number_lookahead()); }
  bool number_float(json::number_float_t d, const json::string_t&) {
    return add(JsonNode::floating(d), number_lookahead());
  }
  bool string(json::string_t& s) { return add(JsonNode::string(std::move(s))); }
  bool binary(json::binary_t&) { return add(JsonNode::null()); }

  bool start_object(std::size_t) { return open(JsonNode::object()); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    pending_key_end_ = offset();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_text_ = describe_error(ex.what(), last_token);
    return false;
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }
  JsonNode take_root() { return std::move(root_); }

 private:
  std::uint32_t offset() const {
    auto off = static_cast<std::size_t>(*cursor_ - begin_);
    return off > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(off);
  }

  // Where a new value goes: the top open container, or the root.
  JsonNode& slot_for_new() {
    if (stack_.empty()) return root_;
    JsonNode& top = *stack_.back();
    if (top.is_array()) {
      top.as_array().emplace_back();
      return top.as_array().back();
    }
    top.as_object().push_back(JsonMember{std::move(pending_key_), pending_key_end_, JsonNode()});
    return top.as_object().back().value;
  }

  // A number always ends in a digit: when the last character read is not one, it was lookahead.
  std::uint32_t number_lookahead() const {
    return *cursor_ > begin_ && ((*cursor_)[-1] < '0' || (*cursor_)[-1] > '9') ? 1 : 0;
  }

  bool add(JsonNode n, std::uint32_t lookahead = 0) {
    n.set_end_offset(offset() - lookahead);
    slot_for_new() = std::move(n);
    return true;
  }

  bool open(JsonNode container) {
    if (stack_.size() >= kMaxJsonDepth) {
      depth_exceeded_ = true;
      error_position_ = offset();
      error_text_ = "recursion limit exceeded";
      return false;
    }
    JsonNode& slot = slot_for_new();
    slot = std::move(container);
    stack_.push_back(&slot);
    return true;
  }

  bool close() {
    stack_.back()->set_end_offset(offset());
    stack_.pop_back();
    return true;
  }

  // serde_json-style wording for nlohmann's syntax errors.
  static std::string describe_error(std::string_view what, const std::string&) {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (has("unexpected end of input")) return "EOF while parsing a value";
    if (has("expected end of input")) return "trailing characters";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("escape") || has("surrogate")) return "invalid escape";
    if (has("expected string literal")) return "key must be a string";
    if (has("expected ':'")) return "expected `:`";
    if (has("unexpected ']'") || has("unexpected '}'") || has("unexpected ','")) return "expected value";
    if (has("expected '}'")) return "expected `,` or `}`";
    if (has("expected ']'")) return "expected `,` or `]`";
    return "expected value";
  }

  const char* begin_;
  const char** cursor_;
  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::uint32_t pending_key_end_ = 0;
  bool depth_exceeded_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

}  // namespace

std::expected<JsonNode, JsonParseError> parse_json_tree(std::string_view text) {
  const char* begin = text.data();
  const char* cursor = begin;
  TreeBuilder builder(begin, &cursor);
  TrackingIterator first(begin, &cursor);
  TrackingIterator last(begin + text.size(), nullptr);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // sax_parse reports through parse_error; anything thrown here is unexpected input.
    return std::unexpected(JsonParseError{fmt::format("{} at line 1 column 1", e.what())});
  }
  if (!ok) {
    auto pos = position_of(text, builder.error_position());
    return std::unexpected(
        JsonParseError{fmt::format("{} at line {} column {}", builder.error_text(), pos.line, pos.column)});
  }
  return builder.take_root();
}

}  // namespace zelvo_common
