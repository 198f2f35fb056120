/*
 * Reads JSON straight from a range of characters by moving one pointer forward, without building a
 * tree for the containers it passes. A read looks at the next byte through peek() and then
 * consumes the value; begin_object() or begin_array() opens a container, and member() or element()
 * steps through it to its closing bracket. A string without escapes or non-ASCII bytes comes back
 * as a view of the text, others are decoded into one shared buffer that the next such string
 * overwrites. Once failed_ is set, the value reads give false; numbers that are not short integers
 * go to parse_json_tree.
 */
#include "zelvo-common/json_cursor.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include <utf8proc.h>

#include "zelvo-common/unicode.hpp"

namespace zelvo_common {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes that end a plain run among eight: a control character, the quote, the backslash or
// a byte above ASCII. Only the lowest marked byte is sure to be one (a borrow may mark bytes
// above it), which is all the scan below needs.
std::uint64_t special_bytes(std::uint64_t w) {
  auto equal_to = [](std::uint64_t x, unsigned char b) {
    // A byte equal to b becomes zero here, and subtracting one from zero sets its high bit; ~y
    // leaves out bytes whose high bit was already set before the subtraction.
    const std::uint64_t y = x ^ (kOnes * b);
    return (y - kOnes) & ~y & kHighBits;
  };
  // 0x1F - 0x20 borrows and gives 0xFF, while 0x20 - 0x20 gives 0. The borrow reaches the next
  // byte, so a space that follows a newline is marked as well.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  return (w & kHighBits) | below_space | equal_to(w, '"') | equal_to(w, '\\');
}

bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The end of the run of plain string bytes from `p`, eight at a time.
const char* plain_end(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy reads the eight bytes at any alignment, and the loop condition keeps the read inside
    // the text.
    std::memcpy(&w, p, 8);
    if (const std::uint64_t marks = special_bytes(w); marks != 0) {
      // With the lowest byte first in memory, a quote at index 3 sets bit 31, and 31 / 8 is 3. On
      // other machines the byte loop below finds the place.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(marks) / 8;
      break;
    }
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// An integer of at most 18 digits without a leading zero, as the tree reads it (non-negative
// ones unsigned); none for every other number, which the tree's own parser reads.
std::optional<JsonNode> short_integer(std::string_view token) {
  const bool negative = !token.empty() && token[0] == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  // Eighteen digits stay below 10^18, so neither the sum nor the negation can overflow 64 bits. A
  // lone "-" or "007" goes on to the tree's parser, which rejects it.
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) return JsonNode::integer(-static_cast<std::int64_t>(value));
  return JsonNode::unsigned_integer(value);
}

}  // namespace

void JsonCursor::skip_ws() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
}

// Judges by the first byte alone: "nope" counts as Null here and fails later in literal(). Only
// white space is consumed, so asking twice gives the same answer.
JsonCursor::Token JsonCursor::peek() {
  skip_ws();
  if (p_ == end_) return Token::End;
  switch (*p_) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      return *p_ == '-' || (*p_ >= '0' && *p_ <= '9') ? Token::Number : Token::Invalid;
  }
}

bool JsonCursor::string(std::string& out) {
  std::string_view value;
  if (!text(value)) return false;
  out.assign(value);
  return true;
}

bool JsonCursor::text(std::string_view& out) {
  if (failed_ || peek() != Token::String) return false;
  const char* start = ++p_;
  const char* stop = plain_end(p_, end_);
  if (stop < end_ && *stop == '"') {
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
    p_ = stop + 1;
    return true;
  }
  // Escapes or bytes above ASCII: decoded into the cursor's own buffer, which keeps its room
  // from one string to the next.
  scratch_.assign(start, stop);
  p_ = stop;
  if (!decode_rest()) return false;
  // Taken only after decoding is done, as appending may move the characters of scratch_.
  out = scratch_;
  return true;
}

// Each round handles the one byte that stopped the plain scan, then appends the plain run after
// it, so p_ is at a special byte or at the end whenever a round starts.
bool JsonCursor::decode_rest() {
  for (;;) {
    if (p_ == end_) return fail();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      const char* bytes = p_;
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) ++p_;
      // The bytes of a multi-byte character are all 0x80 or above, so a run up to the next ASCII
      // byte never cuts one in two and has to be valid to its last byte.
      const std::string_view sequence(bytes, static_cast<std::size_t>(p_ - bytes));
      if (utf8_valid_prefix(sequence) != sequence.size()) return fail();
      scratch_.append(sequence);
    } else {
      if (end_ - p_ < 2) return fail();
      const char escaped = p_[1];
      p_ += 2;
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          scratch_ += escaped;
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u':
          if (!unicode_escape()) return fail();
          break;
        default:
          return fail();
      }
    }
    const char* run = p_;
    p_ = plain_end(p_, end_);
    scratch_.append(run, p_);
  }
}

// Moves p_ only when all four digits are good.
bool JsonCursor::hex4(std::uint32_t& value) {
  if (end_ - p_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p_[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  p_ += 4;
  return true;
}

bool JsonCursor::unicode_escape() {
  std::uint32_t cp = 0;
  if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8proc_uint8_t encoded[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), encoded);
  scratch_.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  return true;
}

// The length is compared first so that memcmp stays inside the text. What follows the word is not
// looked at: the x of "nullx" is left for the next call to meet.
bool JsonCursor::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail();
  }
  p_ += word.size();
  return true;
}

bool JsonCursor::scalar(JsonDocument& out) {
  if (failed_) return false;
  switch (peek()) {
    case Token::Null:
      if (!literal(std::string_view("null", 4))) return false;
      out = JsonDocument(JsonArena(), JsonNode::null());
      return true;
    case Token::Bool: {
      const bool value = *p_ == 't';
      if (!literal(value ? std::string_view("true", 4) : std::string_view("false", 5))) return false;
      out = JsonDocument(JsonArena(), JsonNode::boolean(value));
      return true;
    }
    case Token::Number: {
      const char* start = p_;
      while (p_ < end_ && is_number_byte(*p_)) ++p_;
      // Gathers the bytes a number may contain without checking their order. "1-2" is thus one
      // token, which short_integer() turns down and parse_json_tree refuses.
      const std::string_view token(start, static_cast<std::size_t>(p_ - start));
      if (auto integer = short_integer(token)) {
        out = JsonDocument(JsonArena(), *integer);
        return true;
      }
      auto number = parse_json_tree(token);
      if (!number) return fail();
      out = std::move(*number);
      return true;
    }
    default:
      return false;
  }
}

bool JsonCursor::enter() {
  ++p_;
  // Short of the tree's limit: text that nests that deep goes through the tree, which decides.
  if (++depth_ >= kMaxJsonDepth) return fail();
  return true;
}

bool JsonCursor::begin_object() {
  if (failed_ || peek() != Token::Object) return false;
  return enter();
}

bool JsonCursor::begin_array() {
  if (failed_ || peek() != Token::Array) return false;
  return enter();
}

// The closing bracket is tested before the comma, so an empty container and the end of a full one
// take the same path. As false means both the end and a failure, callers tell them apart by
// failed_.
bool JsonCursor::next_item(bool first, char close) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail();
  if (*p_ == close) {
    ++p_;
    --depth_;
    return false;
  }
  if (!first) {
    if (*p_ != ',') return fail();
    ++p_;
    skip_ws();
  }
  return true;
}

bool JsonCursor::member(bool first, std::string_view& key) {
  if (!next_item(first, '}')) return false;
  // A brace right after a comma is no quote, so a trailing comma in an object fails here.
  if (p_ == end_ || *p_ != '"') return fail();
  if (!text(key)) return false;
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  return true;
}

bool JsonCursor::element(bool first) {
  if (!next_item(first, ']')) return false;
  // A closing bracket just after a comma: what the tree calls a trailing comma.
  if (!first && p_ < end_ && *p_ == ']') return fail();
  return true;
}

// Recurses once per nested container; enter() bounds how deep that goes.
bool JsonCursor::skip() {
  if (failed_) return false;
  switch (peek()) {
    case Token::String: {
      std::string_view ignored;
      return text(ignored);
    }
    case Token::Null:
    case Token::Bool:
    case Token::Number: {
      JsonDocument ignored;
      return scalar(ignored);
    }
    case Token::Array:
      if (!begin_array()) return false;
      for (bool first = true; element(first); first = false) {
        if (!skip()) return false;
      }
      return !failed_;
    case Token::Object: {
      if (!begin_object()) return false;
      std::string_view key;
      for (bool first = true; member(first, key); first = false) {
        if (!skip()) return false;
      }
      return !failed_;
    }
    default:
      return fail();
  }
}

// Goes over the value twice: skip() finds where it ends, then that slice alone is parsed, which is
// why offsets start at zero. Strings and nesting are already checked by then.
bool JsonCursor::subtree(JsonDocument& out) {
  if (failed_) return false;
  skip_ws();
  const char* start = p_;
  if (!skip()) return false;
  auto tree = parse_json_tree(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  if (!tree) return fail();
  out = std::move(*tree);
  return true;
}

// Leftover text gives false without setting failed_.
bool JsonCursor::finish() {
  skip_ws();
  return !failed_ && p_ == end_;
}

}  // namespace zelvo_common
