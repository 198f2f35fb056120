/*
 * Turns one sequence of writer calls into JSON text or into an nlohmann value. The text writer
 * runs before_value ahead of each item, which places commas and line breaks from a stack of open
 * levels; the value writer hands its values to put, which finds the open container through a stack
 * of pointers. Begin and end calls must pair up, since closing pops the stack, and inside an
 * object a key must come before its value.
 */
#include "zelvo-common/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zelvo_common {

// Expects a finite value: to_chars spells infinity and NaN as letters, so floating() turns those
// into null before it calls this.
std::string format_json_double(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) {
    // to_chars gives 3.0 as "3", which would read back as an integer.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1e+21" -> "1e21", "1e-07" -> "1e-7".
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

namespace {
// Gives the length (2 to 4) of the well-formed multi-byte sequence at p, or 0 if there is none.
// ASCII also gives 0, so the caller deals with it first; `left` must be at least 1 because p[0] is
// read at once.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by a byte below A0 is an overlong form; ED followed by A0 or more encodes a
    // surrogate.
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by a byte below 90 is overlong; F4 followed by 90 or more lies past U+10FFFF.
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
    // Characters that need no escape are copied as one run, so what follows handles just quotes,
    // backslashes, control bytes and bytes from 0x80 up.
    out.append(s.data() + run, i - run);
    if (i == n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_length(p + i, n - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Skips a single byte, so the next one is tested afresh: E2 82 41 gives two replacement
        // characters and then "A".
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    ++i;
  }
  out += '"';
}

// --- text --------------------------------------------------------------------------------------

void TextJsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// Must run exactly once per key or value. A value right after its key takes neither comma nor line
// break, because the key has already placed them; a root value has no level and gets none either.
void TextJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  if (pretty_) newline_indent();
}

void TextJsonWriter::open(char c) {
  before_value();
  out_ += c;
  levels_.push_back(Level{});
}

void TextJsonWriter::close(char c) {
  bool empty = levels_.back().empty;
  // Popped before the line break so that the closing bracket lines up with the parent's indent. An
  // empty container stays on one line, as {} or [].
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += c;
}

void TextJsonWriter::begin_object() { open('{'); }
void TextJsonWriter::end_object() { close('}'); }
void TextJsonWriter::begin_array() { open('['); }
void TextJsonWriter::end_array() { close(']'); }

void TextJsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  // Tells the next before_value call to add nothing, or the output would read "a":,1.
  after_key_ = true;
}

void TextJsonWriter::null() {
  before_value();
  out_ += "null";
}

void TextJsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextJsonWriter::integer(std::int64_t i) {
  before_value();
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void TextJsonWriter::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void TextJsonWriter::floating(double d) {
  // Tested before before_value, because null() makes that call itself and a second one would write
  // a second comma.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  out_ += format_json_double(d);
}

std::string compact_json_text(const nlohmann::ordered_json& v) {
  std::string out;
  TextJsonWriter w(out, false);
  w.value(v);
  return out;
}

void TextJsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void TextJsonWriter::value(const nlohmann::ordered_json& v) {
  using V = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case V::null:
    // Discarded and binary values have no JSON form, so they are written as null.
    case V::discarded:
    case V::binary:
      null();
      return;
    case V::boolean:
      boolean(v.get<bool>());
      return;
    case V::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case V::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case V::number_float:
      floating(v.get<double>());
      return;
    case V::string:
      string(v.get_ref<const std::string&>());
      return;
    case V::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      return;
    case V::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

// --- generic value -----------------------------------------------------------------------------

void ValueJsonWriter::put(nlohmann::ordered_json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  auto& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
  } else {
    top[pending_key_] = std::move(v);
  }
}

void ValueJsonWriter::begin_object() {
  put(nlohmann::ordered_json::object());
  auto& top = stack_.empty() ? root_ : (stack_.back()->is_array() ? stack_.back()->back() : (*stack_.back())[pending_key_]);
  // The pointer must refer to the container stored in the tree, so it is looked up again after
  // put. It stays valid while the child is open, because writes then go to the child and the
  // parent does not grow.
  stack_.push_back(&top);
}

void ValueJsonWriter::begin_array() {
  put(nlohmann::ordered_json::array());
  auto& top = stack_.empty() ? root_ : (stack_.back()->is_array() ? stack_.back()->back() : (*stack_.back())[pending_key_]);
  stack_.push_back(&top);
}

void ValueJsonWriter::end_object() { stack_.pop_back(); }
void ValueJsonWriter::end_array() { stack_.pop_back(); }
// One pending name serves all depths: a nested container is stored under its name before any inner
// key replaces it.
void ValueJsonWriter::key(std::string_view name) { pending_key_.assign(name); }
void ValueJsonWriter::null() { put(nullptr); }
void ValueJsonWriter::boolean(bool b) { put(b); }
void ValueJsonWriter::integer(std::int64_t i) { put(i); }
void ValueJsonWriter::unsigned_integer(std::uint64_t u) { put(u); }
void ValueJsonWriter::floating(double d) { put(std::isfinite(d) ? nlohmann::ordered_json(d) : nlohmann::ordered_json()); }
void ValueJsonWriter::string(std::string_view s) { put(std::string(s)); }
void ValueJsonWriter::value(const nlohmann::ordered_json& v) { put(v); }

}  // namespace zelvo_common
