#include "zelvo-context-management/o200k_pretokenizer.hpp"

#include <array>
#include <cstdint>

#include <utf8proc.h>

namespace zelvo_context_management {

namespace {

// Class bits of a character. Upper and Lower are the pattern's two letter classes
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]; they overlap on Lm, Lo and marks.
enum : std::uint8_t {
  kUpper = 1,
  kLower = 2,
  kLetter = 4,   // \p{L}
  kNumber = 8,   // \p{N}
  kSpace = 16,   // \s: the White_Space property
  kNewline = 32, // \r or \n
  kInvalid = 64, // a byte that starts no well-formed UTF-8 sequence
};

std::uint8_t classify(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0B: case 0x0C: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return kSpace;
    case 0x0A: case 0x0D:
      return kSpace | kNewline;
    default:
      break;
  }
  if (cp >= 0x2000 && cp <= 0x200A) return kSpace;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LT:
      return kLetter | kUpper;
    case UTF8PROC_CATEGORY_LL:
      return kLetter | kLower;
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return kLetter | kUpper | kLower;
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return kUpper | kLower;
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return kNumber;
    default:
      return 0;
  }
}

// The classes of the Basic Multilingual Plane, where nearly all text lies; others are looked up.
const std::array<std::uint8_t, 0x10000>& bmp_classes() {
  static const auto table = [] {
    std::array<std::uint8_t, 0x10000> t{};
    for (std::uint32_t cp = 0; cp < t.size(); ++cp) t[cp] = classify(cp);
    return t;
  }();
  return table;
}

struct Char {
  std::uint32_t length;
  std::uint32_t code;
  std::uint8_t classes;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), bmp_(bmp_classes()) {}

  // The character at i < n_, decoded strictly (no overlong forms, surrogates or code points past
  // U+10FFFF); a byte that starts none is one invalid character.
  Char at(std::size_t i) const {
    const unsigned char b0 = p_[i];
    if (b0 < 0x80) return {1, b0, bmp_[b0]};
    auto continuation = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i + k < n_ && p_[i + k] >= lo && p_[i + k] <= hi;
    };
    std::uint32_t cp = 0;
    std::uint32_t length = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (continuation(1)) {
        cp = (b0 & 0x1Fu) << 6 | (p_[i + 1] & 0x3Fu);
        length = 2;
      }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      if (continuation(1, lo, hi) && continuation(2)) {
        cp = (b0 & 0x0Fu) << 12 | (p_[i + 1] & 0x3Fu) << 6 | (p_[i + 2] & 0x3Fu);
        length = 3;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (continuation(1, lo, hi) && continuation(2) && continuation(3)) {
        cp = (b0 & 0x07u) << 18 | (p_[i + 1] & 0x3Fu) << 12 | (p_[i + 2] & 0x3Fu) << 6 | (p_[i + 3] & 0x3Fu);
        length = 4;
      }
    }
    if (length == 0) return {1, b0, kInvalid};
    return {length, cp, cp < 0x10000 ? bmp_[cp] : classify(cp)};
  }

  std::size_t piece_end(std::size_t pos) const {
    const Char c0 = at(pos);
    const std::size_t after = pos + c0.length;
    if (c0.classes & kInvalid) {
      auto end = after;
      while (end < n_ && (at(end).classes & kInvalid)) ++end;
      return end;
    }
    // [^\r\n\p{L}\p{N}]? before a word: tried first with the character taken, then without.
    const bool prefix = (c0.classes & (kLetter | kNumber | kNewline)) == 0;
    const bool letter = (c0.classes & (kUpper | kLower)) != 0;
    if (prefix) {
      if (auto end = lower_word(after)) return end;
    }
    if (letter) {
      if (auto end = lower_word(pos)) return end;
    }
    if (prefix) {
      if (auto end = upper_word(after)) return end;
    }
    if (letter) {
      if (auto end = upper_word(pos)) return end;
    }
    if (c0.classes & kNumber) {  // \p{N}{1,3}
      auto end = after;
      for (int k = 1; k < 3 && end < n_; ++k) {
        auto c = at(end);
        if (!(c.classes & kNumber)) break;
        end += c.length;
      }
      return end;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n/]*
    if (c0.code == ' ' && after < n_) {
      auto c1 = at(after);
      if (is_symbol(c1)) return symbols(after + c1.length);
    }
    if (is_symbol(c0)) return symbols(after);
    // Only white space is left. \s*[\r\n]+ ends after the run's last line break; \s+(?!\S) takes
    // the run but its last character unless the run ends the text; \s+ takes a lone one.
    std::size_t end = pos, last_start = pos, after_newline = 0, count = 0;
    while (end < n_) {
      auto c = at(end);
      if (!(c.classes & kSpace)) break;
      last_start = end;
      end += c.length;
      ++count;
      if (c.classes & kNewline) after_newline = end;
    }
    if (after_newline != 0) return after_newline;
    if (end == n_ || (at(end).classes & kInvalid)) return end;
    return count >= 2 ? last_start : end;
  }

 private:
  static bool is_symbol(const Char& c) { return (c.classes & (kSpace | kLetter | kNumber | kInvalid)) == 0; }

  // [^\s\p{L}\p{N}]* then [\r\n/]* from i.
  std::size_t symbols(std::size_t i) const {
    while (i < n_) {
      auto c = at(i);
      if (!is_symbol(c)) break;
      i += c.length;
    }
    while (i < n_ && (p_[i] == '\r' || p_[i] == '\n' || p_[i] == '/')) ++i;
    return i;
  }

  // Upper*Lower+ from i, as the expression backtracks: the longest run of Upper, then the run of
  // Lower after it; when none follows, the run ends after its last character that is also Lower.
  // 0 when there is no such character.
  std::size_t lower_word(std::size_t i) const {
    std::size_t last_lower_end = 0;
    while (i < n_) {
      auto c = at(i);
      if (!(c.classes & kUpper)) {
        if (c.classes & kLower) return contraction(lower_run(i));
        break;
      }
      i += c.length;
      if (c.classes & kLower) last_lower_end = i;
    }
    return last_lower_end != 0 ? contraction(last_lower_end) : 0;
  }

  // Upper+Lower* from i; 0 when the character at i is not Upper.
  std::size_t upper_word(std::size_t i) const {
    const std::size_t start = i;
    while (i < n_) {
      auto c = at(i);
      if (!(c.classes & kUpper)) break;
      i += c.length;
    }
    return i == start ? 0 : contraction(lower_run(i));
  }

  std::size_t lower_run(std::size_t i) const {
    while (i < n_) {
      auto c = at(i);
      if (!(c.classes & kLower)) break;
      i += c.length;
    }
    return i;
  }

  // An English contraction after a word: 's 't 'm 'd 're 've 'll in any letter case.
  std::size_t contraction(std::size_t i) const {
    if (i + 1 >= n_ || p_[i] != '\'') return i;
    const unsigned char a = p_[i + 1] | 0x20;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 >= n_) return i;
    const unsigned char b = p_[i + 2] | 0x20;
    if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    return i;
  }

  const unsigned char* p_;
  std::size_t n_;
  const std::array<std::uint8_t, 0x10000>& bmp_;
};

}  // namespace

std::size_t o200k_piece_end(std::string_view text, std::size_t pos) { return Scanner(text).piece_end(pos); }

}  // namespace zelvo_context_management
