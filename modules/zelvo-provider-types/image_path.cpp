/*
 * Finds a picture path in free text by working backwards from file extensions. find_image_path
 * stops at each dot that begins a known extension, checks the character after it, and then tries
 * the slashes before it from left to right as possible starts. The file system has the last word:
 * a candidate counts only if is_image_file can open it and recognises its first bytes. This is how
 * paths with spaces are found without any quoting.
 */
#include "zelvo-provider-types/image_path.hpp"

#include <array>
#include <filesystem>
#include <fstream>

#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/request_parts.hpp"

namespace zelvo_provider_types {

namespace {

// Bounds the search for a start, and with it the number of file checks, for each extension in a
// long text.
constexpr std::size_t kLookBack = 4096;

// A character that may follow an extension that ends a path.
bool ends_path(std::int32_t c) {
  // A negative value stands for bytes that do not decode; they are no boundary.
  if (c < 0) return false;
  const auto u = static_cast<char32_t>(c);
  if (zelvo_common::is_white_space_char(u)) return true;
  switch (u) {
    case U'/': case U'"': case U'\'': case 0xAB: case 0xBB: case 0x2026: case 0x2039: case 0x203A:
      return true;
    default:
      break;
  }
  return (u >= 0x2013 && u <= 0x201F) || (u >= 0x2300 && u <= 0x23FF) || (u >= 0x2B00 && u <= 0x2BFF) ||
         (u >= 0x2600 && u <= 0x27BF) || (u >= 0x1F1E6 && u <= 0x1F1FF) || (u >= 0x1F300 && u <= 0x1FAFF);
}

// A character after which a "/" may start a path.
bool opens_path(std::int32_t c) {
  if (c < 0) return false;
  const auto u = static_cast<char32_t>(c);
  if (zelvo_common::is_white_space_char(u)) return true;
  switch (u) {
    case U'"': case U'\'': case 0xAB: case 0xBB: case 0x2039: case 0x203A:
      return true;
    default:
      return u >= 0x2018 && u <= 0x201F;
  }
}

// The code point that ends just before `end` (-1 when the bytes there end no valid character).
std::int32_t char_before(std::string_view text, std::size_t end) {
  // end must be greater than 0, or this wraps around. The loop steps back over at most three
  // continuation bytes, enough for a four-byte character. The size check at the end rejects stray
  // continuation bytes after a complete character.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto decoded = zelvo_common::decode_char_at(text, start);
  return start + decoded.size == end ? decoded.code_point : -1;
}

// Length of the image extension at `dot`, or 0.
std::size_t extension_at(std::string_view text, std::size_t dot) {
  for (std::string_view ext : {std::string_view(".jpeg"), std::string_view(".png"), std::string_view(".jpg")}) {
    if (text.size() - dot < ext.size()) continue;
    if (zelvo_common::ascii_lower(text.substr(dot, ext.size())) == ext) return ext.size();
  }
  return 0;
}

// Backslash escapes removed: a backslash before a character that is not a letter or a digit is
// dropped and the character kept.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const auto next = zelvo_common::decode_char_at(text, i + 1);
      if (next.code_point >= 0 && !zelvo_common::is_letter_or_digit_char(static_cast<char32_t>(next.code_point)))
        continue;
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> accepted(std::string_view candidate) {
  std::string path(candidate);
  // The literal text goes first, since a file name may really contain a backslash.
  if (is_image_file(path)) return path;
  if (candidate.find('\\') == std::string_view::npos) return std::nullopt;
  std::string plain = unescape(candidate);
  if (is_image_file(plain)) return plain;
  return std::nullopt;
}

}  // namespace

bool is_image_file(const std::string& path) {
  if (!path.starts_with('/')) return false;
  std::error_code ec;
  // Tested before opening, so a directory or a named pipe is never opened; opening a pipe could
  // block. The error code keeps a failed lookup from throwing.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::array<char, 8> head{};
  in.read(head.data(), head.size());
  // A file shorter than eight bytes is refused, whatever it starts with.
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  return has_image_signature(std::string_view(head.data(), head.size()));
}

std::optional<std::string> find_image_path(std::string_view text) {
  std::optional<std::string> result;
  std::size_t result_start = 0;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    const std::size_t length = extension_at(text, dot);
    if (length == 0) continue;
    const std::size_t end = dot + length;
    if (end < text.size() && !ends_path(zelvo_common::decode_char_at(text, end).code_point)) continue;
    const std::size_t from = end > kLookBack ? end - kLookBack : 0;
    // Going left to right tries the longest candidate first, and the break below keeps the first
    // one that names an image.
    for (std::size_t start = text.find('/', from); start != std::string_view::npos && start < dot;
         start = text.find('/', start + 1)) {
      if (start > 0 && !opens_path(char_before(text, start))) continue;
      auto path = accepted(text.substr(start, end - start));
      if (!path) continue;
      // With "/tmp/a.png b.png" the first extension yields /tmp/a.png. At the second, the whole
      // text is tried from the same slash and replaces the result if such a file exists. A path
      // that starts elsewhere never replaces an earlier find.
      if (!result || start == result_start) {
        result = std::move(path);
        result_start = start;
      }
      break;
    }
  }
  return result;
}

}  // namespace zelvo_provider_types
