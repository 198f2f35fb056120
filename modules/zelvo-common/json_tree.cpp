#include "zelvo-common/json_tree.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

// Bytes that end a plain run inside a string: the quote, the backslash, control characters
// and every non-ASCII byte.
constexpr std::array<bool, 256> make_string_special() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}
constexpr auto kStringSpecial = make_string_special();

// A direct parser into the tree. It is several times faster than building the tree from
// nlohmann's SAX events, and it knows exactly where it is when something goes wrong.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool parse_document(JsonNode& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    if (p_ != end_) return fail_at_next("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  std::uint32_t offset() const {
    auto off = static_cast<std::size_t>(p_ - begin_);
    return off > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(off);
  }

  // The error names the character it stopped at (or the end of the text).
  bool fail_at_next(const char* message) {
    error_ = message;
    error_offset_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
  }
  bool fail_here(const char* message) {
    error_ = message;
    error_offset_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool parse_value(JsonNode& out, std::size_t depth) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = JsonNode::string(std::move(s));
        out.set_end_offset(offset());
        return true;
      }
      case 't':
        return parse_literal("true", JsonNode::boolean(true), out);
      case 'f':
        return parse_literal("false", JsonNode::boolean(false), out);
      case 'n':
        return parse_literal("null", JsonNode::null(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail_at_next("expected value");
    }
  }

  bool parse_literal(std::string_view word, JsonNode value, JsonNode& out) {
    for (char c : word) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ != c) return fail_at_next("expected ident");
      ++p_;
    }
    out = std::move(value);
    out.set_end_offset(offset());
    return true;
  }

  bool parse_number(JsonNode& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_at_next("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail_at_next("invalid number");
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      const char* digits = negative ? start + 1 : start;
      std::uint64_t value = 0;
      auto r = std::from_chars(digits, p_, value);
      if (r.ec == std::errc()) {
        if (!negative) {
          out = JsonNode::unsigned_integer(value);
          out.set_end_offset(offset());
          return true;
        }
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out = JsonNode::integer(static_cast<std::int64_t>(0 - value));
          out.set_end_offset(offset());
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, as JSON readers commonly do.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (or a subnormal); only overflow is an error.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
      if (!std::isfinite(d)) return fail_here("number out of range");
    } else if (r.ec != std::errc()) {
      return fail_here("invalid number");
    }
    out = JsonNode::floating(d);
    out.set_end_offset(offset());
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      int d = hex_digit(*p_);
      if (d < 0) return fail_at_next("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at p, or 0.
  std::size_t utf8_sequence(const char* p) const {
    auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t left = static_cast<std::size_t>(end_ - p);
    auto cont = [&](std::size_t i) { return i < left && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      auto b1 = static_cast<unsigned char>(p[1]);
      if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      auto b1 = static_cast<unsigned char>(p[1]);
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  bool parse_string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      // Plain printable ASCII needs no work; copy it in one piece.
      while (p_ < end_ && !kStringSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(p_);
        if (n == 0) return fail_at_next("invalid unicode code point");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // backslash
      if (p_ == end_) return fail_here("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parse_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return fail_here("unexpected end of hex escape");
            }
            p_ += 2;
            std::uint32_t low = 0;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --p_;
          return fail_at_next("invalid escape");
      }
    }
  }

  bool enter(std::size_t depth) {
    if (depth + 1 > kMaxJsonDepth) return fail_at_next("recursion limit exceeded");
    return true;
  }

  // Elements are gathered on a scratch stack shared by all levels, then moved into a vector of
  // exactly the right size: no regrowth per element.
  bool parse_array(JsonNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    std::size_t base = value_stack_.size();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        JsonNode item;
        if (!parse_value(item, depth + 1)) return false;
        value_stack_.push_back(std::move(item));
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') return fail_at_next("trailing comma");
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return fail_at_next("expected `,` or `]`");
      }
    }
    JsonNode::Array items(std::make_move_iterator(value_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                          std::make_move_iterator(value_stack_.end()));
    value_stack_.resize(base);
    out = JsonNode::array(std::move(items));
    out.set_end_offset(offset());
    return true;
  }

  bool parse_object(JsonNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    std::size_t base = member_stack_.size();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != '"') return fail_at_next(*p_ == '}' ? "trailing comma" : "key must be a string");
        JsonMember member;
        if (!parse_string(member.key)) return false;
        member.key_end = offset();
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != ':') return fail_at_next("expected `:`");
        ++p_;
        skip_ws();
        if (!parse_value(member.value, depth + 1)) return false;
        member_stack_.push_back(std::move(member));
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return fail_at_next("expected `,` or `}`");
      }
    }
    JsonNode::Object members(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                             std::make_move_iterator(member_stack_.end()));
    member_stack_.resize(base);
    out = JsonNode::object(std::move(members));
    out.set_end_offset(offset());
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::vector<JsonNode> value_stack_;
  std::vector<JsonMember> member_stack_;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

std::expected<JsonNode, JsonParseError> parse_json_tree(std::string_view text) {
  Parser parser(text);
  JsonNode root;
  if (!parser.parse_document(root)) {
    auto pos = position_of(text, parser.error_offset());
    return std::unexpected(
        JsonParseError{fmt::format("{} at line {} column {}", parser.error(), pos.line, pos.column)});
  }
  return root;
}

}  // namespace zelvo_common
