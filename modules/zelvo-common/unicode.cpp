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

bool is_ascii(std::string_view text) { return next_non_ascii(text, 0) == text.size(); }

std::string to_nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const bool valid = nfc_parts(
      text, [&](std::string_view part) { out.append(part); },
      [&](std::string_view, std::string_view form) { out.append(form); });
  return valid ? out : std::string(text);
}

bool is_nfc(std::string_view text) {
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
