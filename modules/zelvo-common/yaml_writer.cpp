#include "zelvo-common/yaml_writer.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include "zelvo-common/unicode.hpp"

namespace zelvo_common {
namespace {

// Shortest text that reads back as the same double, and as a float rather than an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  auto text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Text that is not UTF-8 is refused rather than written: the file would not read back.
bool all_text_valid(const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::String:
      return is_valid_utf8(value.as_string());
    case YamlNode::Kind::Sequence:
      for (const auto& item : value.as_sequence()) {
        if (!all_text_valid(item)) return false;
      }
      return true;
    case YamlNode::Kind::Mapping:
      for (const auto& e : value.as_mapping()) {
        if (!all_text_valid(e.key) || !all_text_valid(e.value)) return false;
      }
      return true;
    case YamlNode::Kind::Tagged:
      return is_valid_utf8(value.tag()) && all_text_valid(value.tagged_value());
    default:
      return true;
  }
}

// Calls `f` with each character and its bytes; the text is valid UTF-8 (write_yaml checks it
// first), and an invalid byte would end the walk.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto size = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < size;) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + i, size - i, &c);
    if (n <= 0) return;
    f(c, s.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(n)));
    i += n;
  }
}

// U+FDD0 to U+FDEF and the last two characters of every plane: yaml-cpp's emitter writes them
// as U+FFFD in every quoted style.
bool is_noncharacter(utf8proc_int32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Text that yaml-cpp would write in a form that reads back as something else: a scalar of
// another kind; a CR, which it leaves bare and the reader takes as a line break; a noncharacter;
// a document marker or a directive at the start of a line.
bool needs_own_quotes(std::string_view s) {
  if (!resolve_plain_scalar(s).is_string()) return true;
  if (s.starts_with("---") || s.starts_with("...") || s.starts_with('%')) return true;
  bool found = false;
  for_each_char(s, [&](utf8proc_int32_t c, std::string_view) { found = found || c == '\r' || is_noncharacter(c); });
  return found;
}

// A double-quoted scalar in which every character that a reader could take for something else
// is escaped.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for_each_char(s, [&](utf8proc_int32_t c, std::string_view bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      default:
        break;
    }
    bool escaped = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
                   is_noncharacter(c);
    if (!escaped) {
      out += bytes;
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
  });
  out += '"';
  return out;
}

// A scalar whose text is already in its written form: the emitter places it as it is.
struct WrittenScalar {
  std::string text;
  friend std::ostream& operator<<(std::ostream& os, const WrittenScalar& s) { return os << s.text; }
};

// The reader takes a key without "? " only when it ends within 1,024 characters of its start.
// Quoting and escaping can make a text four times as long, and collections are written over
// several lines: such keys take the explicit form.
bool fits_implicit_key(const YamlNode& key) {
  constexpr std::size_t kMaxImplicitKey = 1024;
  std::size_t size = 0;
  const YamlNode* n = &key;
  for (; n->is_tagged(); n = &n->tagged_value()) size += n->tag().size() + 3;
  if (n->is_sequence() || n->is_mapping()) return false;
  if (n->is_string()) size += n->as_string().size();
  return 4 * size + 32 <= kMaxImplicitKey;
}

void emit(YAML::Emitter& out, const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::Null:
      out << YAML::Null;
      return;
    case YamlNode::Kind::Bool:
      out << value.as_bool();
      return;
    case YamlNode::Kind::Int:
      out << static_cast<long long>(value.as_int());
      return;
    case YamlNode::Kind::UInt:
      out << static_cast<unsigned long long>(value.as_uint());
      return;
    case YamlNode::Kind::Float:
      out << float_text(value.as_float());
      return;
    case YamlNode::Kind::String: {
      const auto& s = value.as_string();
      if (needs_own_quotes(s)) {
        // The one writer of the emitter that places a scalar's text unchanged.
        out.WriteIntegralType(WrittenScalar{double_quoted(s)});
      } else {
        out << s;
      }
      return;
    }
    case YamlNode::Kind::Sequence: {
      const auto& items = value.as_sequence();
      if (items.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : items) emit(out, item);
      out << YAML::EndSeq;
      return;
    }
    case YamlNode::Kind::Mapping: {
      const auto& entries = value.as_mapping();
      if (entries.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& e : entries) {
        out << YAML::Key;
        if (!fits_implicit_key(e.key)) out << YAML::LongKey;
        emit(out, e.key);
        out << YAML::Value;
        emit(out, e.value);
      }
      out << YAML::EndMap;
      return;
    }
    case YamlNode::Kind::Tagged: {
      std::string_view tag = value.tag();
      // The reader gives local tags as "!Name" and every other tag in full.
      if (tag.starts_with('!') && tag.find('!', 1) == std::string_view::npos) {
        out << YAML::LocalTag(std::string(tag.substr(1)));
      } else {
        out << YAML::VerbatimTag(std::string(tag));
      }
      emit(out, value.tagged_value());
      return;
    }
  }
}

// YamlNode's == as the reader sees values: a NaN is a NaN, and a non-negative integer, which it
// reads as unsigned, is the same whichever kind it was written from.
bool same_value(const YamlNode& a, const YamlNode& b) {
  using Kind = YamlNode::Kind;
  switch (a.kind()) {
    case Kind::Int:
      if (b.kind() == Kind::UInt) return std::cmp_equal(a.as_int(), b.as_uint());
      break;
    case Kind::UInt:
      if (b.kind() == Kind::Int) return std::cmp_equal(a.as_uint(), b.as_int());
      break;
    case Kind::Float:
      if (b.kind() == Kind::Float && std::isnan(a.as_float()) && std::isnan(b.as_float())) return true;
      break;
    case Kind::Sequence:
      return b.is_sequence() && std::ranges::equal(a.as_sequence(), b.as_sequence(), same_value);
    case Kind::Mapping:
      return b.is_mapping() &&
             std::ranges::equal(a.as_mapping(), b.as_mapping(), [](const YamlEntry& x, const YamlEntry& y) {
               return same_value(x.key, y.key) && same_value(x.value, y.value);
             });
    case Kind::Tagged:
      return b.is_tagged() && a.tag() == b.tag() && same_value(a.tagged_value(), b.tagged_value());
    default:
      break;
  }
  return a == b;
}

}  // namespace

std::expected<std::string, std::string> write_yaml(const YamlNode& value) {
  if (!all_text_valid(value)) return std::unexpected("text is not valid UTF-8");
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, value);
  if (!out.good()) return std::unexpected(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

std::expected<std::string, std::string> write_yaml_read_back(const YamlNode& value) {
  auto text = write_yaml(value);
  if (!text) return text;
  auto back = parse_yaml(*text);
  if (!back) return std::unexpected("the written text does not read back: " + back.error());
  if (!same_value(*back, value)) {
    return std::unexpected(std::string("the written text does not read back: it reads as another value"));
  }
  return text;
}

}  // namespace zelvo_common
