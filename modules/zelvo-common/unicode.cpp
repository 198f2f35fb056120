#include "zelvo-common/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvo_common {

namespace {

// The first byte at or after p that is not ASCII, or end.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte with its high bit set shows in the mask.
  for (; end - p >= 16; p += 16) {
    if (const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return skip_ascii(p, p + text.size()) == p + text.size();
}

namespace {

// Beyond ASCII, the blocks most text draws on whose characters are starters (combining class 0)
// without another canonical form that no composition takes as its second part. Blocks are cut
// around the exceptions (U+2000, U+2001, U+2329, U+232A, the kana voicing marks and the CJK tone
// marks have other forms or combine).
struct CharRange {
  char32_t first;
  char32_t last;
};
constexpr CharRange kStableRanges[] = {
    {0x0080, 0x02FF},    // Latin-1, Latin Extended-A and B, IPA, spacing modifiers
    {0x0400, 0x0482},    // Cyrillic
    {0x048A, 0x052F},    // Cyrillic, Cyrillic Supplement
    {0x2002, 0x206F},    // general punctuation
    {0x20A0, 0x20C0},    // currency symbols
    {0x2190, 0x2328},    // arrows, mathematical operators, technical symbols
    {0x232B, 0x23FF},    // technical symbols
    {0x2500, 0x27BF},    // box drawing, blocks, shapes, symbols, dingbats
    {0x3000, 0x3029},    // CJK punctuation
    {0x3030, 0x303F},    // CJK punctuation
    {0x3040, 0x3098},    // hiragana
    {0x309B, 0x30FF},    // kana marks, katakana
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xFE00, 0xFE0F},    // variation selectors
    {0x1F000, 0x1FAFF},  // emoji and pictographs
};

// The code point of the UTF-8 sequence at p (lead byte >= 0x80) and its length, or length 0 when
// it is not well formed.
std::size_t decode_utf8(const unsigned char* p, std::size_t left, char32_t& c) {
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    c = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return c >= 0x800 && (c < 0xD800 || c > 0xDFFF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return c >= 0x10000 && c <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool is_stable_nfc_char(char32_t c) {
  if (c < 0x80) return true;
  for (const auto& r : kStableRanges) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

bool is_stable_nfc(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while ((p = skip_ascii(p, end)) < end) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(p, static_cast<std::size_t>(end - p), c);
    if (n == 0 || !is_stable_nfc_char(c)) return false;
    p += n;
  }
  return true;
}

namespace {

// Index of the first byte at or after `from` that is not ASCII; the size when there is none.
std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  return static_cast<std::size_t>(skip_ascii(begin + from, begin + text.size()) - begin);
}

// The NFC form of `piece` handed to `use`; false when it is not valid UTF-8. Short pieces are
// normalized on the stack, the way utf8proc_map does it on the heap.
template <class Use>
bool with_nfc(std::string_view piece, Use&& use) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(piece.data());
  const auto size = static_cast<utf8proc_ssize_t>(piece.size());
  utf8proc_int32_t buffer[256];
  const auto decomposed = utf8proc_decompose_custom(bytes, size, buffer, 256, kOptions, nullptr, nullptr);
  if (decomposed < 0) return false;
  if (decomposed <= 256) {
    const auto n = utf8proc_reencode(buffer, decomposed, kOptions);
    if (n < 0) return false;
    use(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n)));
    return true;
  }
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(bytes, size, &mapped, kOptions);
  if (n < 0) return false;
  use(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)));
  std::free(mapped);
  return true;
}

// Normalization never reaches across an ASCII character: it is a starter that no earlier
// character composes with and that no reordering passes. So only the stretches around non-ASCII
// bytes (from the ASCII character before them, which may take a following mark) go through the
// normalizer, and the ASCII between them stays as it is. Short ASCII gaps stay inside one
// stretch, so that text in other scripts is normalized in one call. Calls `plain(part)` for the
// parts left as they are and `normalized(part, form)` for the others, in order; false (at once)
// when the text is not valid UTF-8.
template <class Plain, class Normalized>
bool nfc_parts(std::string_view text, Plain&& plain, Normalized&& normalized) {
  constexpr std::size_t kLongAsciiGap = 32;
  std::size_t next = next_non_ascii(text, 0);
  std::size_t done = 0;
  while (next < text.size()) {
    const std::size_t start = next > done ? next - 1 : next;
    std::size_t end = next;
    for (;;) {
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      const std::size_t resume = next_non_ascii(text, end);
      if (resume == text.size() || resume - end >= kLongAsciiGap) {
        next = resume;
        break;
      }
      end = resume;
    }
    plain(text.substr(done, start - done));
    const auto part = text.substr(start, end - start);
    if (!with_nfc(part, [&](std::string_view form) { normalized(part, form); })) return false;
    done = end;
  }
  plain(text.substr(done));
  return true;
}

}  // namespace

std::string to_nfc(std::string_view text) {
  if (is_stable_nfc(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const bool valid = nfc_parts(
      text, [&](std::string_view part) { out.append(part); },
      [&](std::string_view, std::string_view form) { out.append(form); });
  return valid ? out : std::string(text);
}

bool is_nfc(std::string_view text) {
  if (is_stable_nfc(text)) return true;
  // A change counts only if the whole text is valid: to_nfc gives back invalid text unchanged.
  bool changed = false;
  const bool valid = nfc_parts(
      text, [](std::string_view) {},
      [&](std::string_view part, std::string_view form) { changed = changed || part != form; });
  return !valid || !changed;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::size_t utf8_valid_prefix(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {
      // Runs of ASCII, most of any source file, are passed over many bytes at a time.
      const auto* next = skip_ascii(p, p + left);
      left -= next - p;
      p = next;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n < 0) break;
    p += n;
    left -= n;
  }
  return text.size() - static_cast<std::size_t>(left);
}

namespace {
bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += continues_sequence(c) ? 0 : 1;
  return n;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(c)));
    i += static_cast<std::size_t>(n);
  }
  return width;
}

std::size_t char_prefix_size(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_sequence(text[i])) continue;
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

std::string safe_truncate(std::string_view text, std::size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  const std::size_t kept = max_chars < 3 ? 0 : char_prefix_size(text, max_chars - 3);
  std::string out(text.substr(0, kept));
  out += "...";
  return out;
}

}  // namespace zelvo_common
