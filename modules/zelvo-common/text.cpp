/*
 * Trims, splits, case-maps, repairs and quotes UTF-8 text. Most functions walk the text through
 * decode_at, which reports a malformed byte as code point -1 with length 1, so each loop moves on
 * and decides for itself what to do with that byte. Trimming from the end steps backwards with
 * start_of_last instead. ASCII lowering and quoting work on single bytes and never decode. Nothing
 * here keeps state between calls.
 */
#include "zelvo-common/text.hpp"

#include <cstdint>

#include <utf8proc.h>

namespace zelvo_common {
namespace {

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Code point starting at `text[i]` and its length in bytes; -1 for a byte that starts no valid
// sequence.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  // Needs i < text.size(). The unsigned type keeps bytes from 0x80 up from turning negative and
  // passing as ASCII.
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Start of the code point that ends just before `end`, or npos when the bytes there do not end a
// valid sequence.
std::size_t start_of_last(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps. The walk back covers at most four bytes, the longest
  // UTF-8 sequence.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = decode_at(text, start);
  // The sequence must end exactly at `end`: for "a\x80" the walk reaches 'a', whose length 1 stops
  // short of 2, so the result is npos.
  if (cp < 0 || start + len != end) return std::string_view::npos;
  return start;
}

template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (cp < 0) {
      out += text[i];
    } else if (cp < 0x80) {
      // The cast to one byte relies on `map` keeping ASCII within ASCII.
      out += static_cast<char>(map(cp));
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(map(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool is_white_space_char(char32_t c) { return is_white_space(static_cast<std::int32_t>(c)); }

bool is_letter_or_digit_char(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

DecodedChar decode_char_at(std::string_view text, std::size_t i) {
  const auto [cp, len] = decode_at(text, i);
  return {cp, len};
}

std::string_view trim_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    auto start = start_of_last(text, end);
    // A malformed tail stops the trimming, so whitespace before it stays. With "a\xC2\xA0 " the
    // end moves from 4 to 3 to 1, taking the space and then the two-byte no-break space.
    if (start == std::string_view::npos) break;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but whitespace come out as an empty view.
  while (end > begin) {
    auto start = start_of_last(text, end);
    if (start == std::string_view::npos || start < begin) break;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (is_white_space(cp)) {
      // Adjacent separators leave i == start, so no empty piece is added. The pieces are views
      // into `text` and are valid only as long as its buffer.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_upper(std::string_view text) {
  return map_code_points(text, [](std::int32_t cp) {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
    return utf8proc_toupper(cp);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view text) {
  // Capital I with dot above is the one unconditional lower-case mapping to two code points.
  static constexpr std::string_view kDottedCapitalI = "\xC4\xB0";
  if (text.find(kDottedCapitalI) != std::string_view::npos) {
    std::string out;
    std::size_t start = 0;
    // The slices between matches cannot contain the dotted I, so each recursive call goes straight
    // to the mapping below. "A\xC4\xB0B" becomes "a", then "i\xCC\x87", then "b".
    for (auto at = text.find(kDottedCapitalI); at != std::string_view::npos; at = text.find(kDottedCapitalI, start)) {
      out += to_lower(text.substr(start, at - start));
      out += "i\xCC\x87";
      start = at + kDottedCapitalI.size();
    }
    out += to_lower(text.substr(start));
    return out;
  }
  return map_code_points(text, [](std::int32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    return utf8proc_tolower(cp);
  });
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decode_at(text, i);
    if (cp >= 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Consume the longest prefix of a well-formed sequence that starts here (at least one byte).
    auto lead = static_cast<unsigned char>(text[i]);
    // Sequence length promised by the lead byte; 1 for bytes that can never lead, such as 0xC0,
    // 0xF5 or a stray continuation byte.
    std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    std::size_t n = 1;
    while (n < need && i + n < text.size()) {
      auto c = static_cast<unsigned char>(text[i + n]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte has narrower limits: they shut out overlong forms (0xE0, 0xF0),
      // surrogates (0xED) and values above U+10FFFF (0xF4).
      if (n == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
      ++n;
    }
    // One replacement stands for all n bytes: "\xE2\x82" before 'A' gives a single U+FFFD, while
    // "\xED\xA0\x80" gives three, since 0xA0 is refused after 0xED.
    out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are copied as they are, so multi-byte characters stay whole and
        // malformed bytes stay malformed.
        if (b < 0x20 || b == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (b >= 0x10) out += kHex[b >> 4];
          out += kHex[b & 0xF];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelvo_common
