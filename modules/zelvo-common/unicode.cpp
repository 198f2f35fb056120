#include "zelvo-common/unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

namespace zelvo_common {

namespace {

// Index of the first byte at or after `from` that is not ASCII; the size when there is none.
std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  const char* p = text.data() + from;
  std::size_t n = text.size() - from;
  // Eight bytes at a time: any byte with its high bit set is not ASCII.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) break;
  }
  return static_cast<std::size_t>(p - text.data());
}

// Appends the NFC form of `piece`; false when it is not valid UTF-8.
bool append_nfc(std::string& out, std::string_view piece) {
  utf8proc_uint8_t* mapped = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(piece.data()),
                        static_cast<utf8proc_ssize_t>(piece.size()), &mapped,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;
  out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return true;
}

}  // namespace

bool is_ascii(std::string_view text) { return next_non_ascii(text, 0) == text.size(); }

std::string to_nfc(std::string_view text) {
  // Normalization never reaches across an ASCII character: it is a starter that no earlier
  // character composes with and that no reordering passes. So only the stretches around
  // non-ASCII bytes (from the ASCII character before them, which may take a following mark)
  // go through the normalizer, and the ASCII between them is copied as it is. Short ASCII gaps
  // stay inside one stretch, so that text in other scripts is normalized in one call.
  constexpr std::size_t kLongAsciiGap = 32;
  std::size_t next = next_non_ascii(text, 0);
  if (next == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (next < text.size()) {
    const std::size_t start = next > copied ? next - 1 : next;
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
    out.append(text.substr(copied, start - copied));
    if (!append_nfc(out, text.substr(start, end - start))) return std::string(text);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::size_t utf8_valid_prefix(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {
      ++p;
      --left;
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

std::size_t char_prefix_size(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_sequence(text[i])) continue;
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace zelvo_common
