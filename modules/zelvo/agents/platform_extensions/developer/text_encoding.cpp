#include "zelvo/agents/platform_extensions/developer/text_encoding.hpp"

#include <fmt/format.h>

#include "platform/code_page.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::developer {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 code units, two bytes each in the given order, as UTF-8; a surrogate without its other
// half becomes U+FFFD. The byte count must be even.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; i += 2) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
    } else if (u <= 0xDBFF && i + 3 < n) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
      } else {
        append_utf8(out, kReplacement);
      }
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

// The next character of UTF-8 text at `i`, advancing `i`; a byte that starts no well-formed
// sequence gives U+FFFD and is skipped alone.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // A well-formed first character makes the valid prefix of these four bytes non-empty.
  if (zelvo_common::utf8_valid_prefix(text.substr(i, 4)) == 0) {
    ++i;
    return kReplacement;
  }
  std::size_t size;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    size = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    size = 3, cp = c & 0x0F;
  } else {
    size = 4, cp = c & 0x07;
  }
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += size;
  return cp;
}

void append_unit(std::string& out, char16_t u, bool little_endian) {
  const auto low = static_cast<char>(u & 0xFF);
  const auto high = static_cast<char>(u >> 8);
  if (little_endian) {
    out += low;
    out += high;
  } else {
    out += high;
    out += low;
  }
}

std::string utf8_to_utf16(std::string_view text, std::string_view mark, bool little_endian) {
  std::string out;
  out.reserve(mark.size() + text.size() * 2);
  out += mark;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (c < 0x10000) {
      append_unit(out, static_cast<char16_t>(c), little_endian);
    } else {
      const char32_t v = c - 0x10000;
      append_unit(out, static_cast<char16_t>(0xD800 + (v >> 10)), little_endian);
      append_unit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)), little_endian);
    }
  }
  return out;
}

}  // namespace

std::optional<DecodedText> decode_text_file(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page) {
  if (bytes.starts_with(kUtf8Bom) && zelvo_common::is_valid_utf8(bytes.substr(kUtf8Bom.size()))) {
    return DecodedText{std::string(bytes.substr(kUtf8Bom.size())), TextEncoding::utf8_bom()};
  }
  const bool le = bytes.starts_with(kUtf16LeBom);
  if ((le || bytes.starts_with(kUtf16BeBom)) && bytes.size() % 2 == 0) {
    return DecodedText{utf16_to_utf8(bytes.substr(2), le), le ? TextEncoding::utf16_le() : TextEncoding::utf16_be()};
  }
  if (zelvo_common::is_valid_utf8(bytes)) return DecodedText{std::string(bytes), TextEncoding::utf8()};
  if (!legacy_code_page) return std::nullopt;
  auto text = platform::code_page_to_utf8(*legacy_code_page, bytes);
  if (!text) return std::nullopt;
  return DecodedText{std::move(*text), TextEncoding::of_code_page(*legacy_code_page)};
}

std::optional<DecodedText> decode_text_file(std::string_view bytes) {
  return decode_text_file(bytes, platform::legacy_code_page());
}

std::expected<std::string, std::string> encode_text(std::string_view text, const TextEncoding& encoding) {
  switch (encoding.kind) {
    case TextEncoding::Kind::Utf8:
      return std::string(text);
    case TextEncoding::Kind::Utf8Bom: {
      std::string out;
      out.reserve(kUtf8Bom.size() + text.size());
      out += kUtf8Bom;
      out += text;
      return out;
    }
    case TextEncoding::Kind::Utf16Le:
      return utf8_to_utf16(text, kUtf16LeBom, true);
    case TextEncoding::Kind::Utf16Be:
      return utf8_to_utf16(text, kUtf16BeBom, false);
    case TextEncoding::Kind::CodePage:
      break;
  }
  if (text.empty()) return std::string();
  auto bytes = platform::utf8_to_code_page(encoding.code_page, text);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == platform::CodePageError::Unrepresentable) {
    return std::unexpected(
        fmt::format("text contains characters that code page {} cannot represent", encoding.code_page));
  }
  return std::unexpected(fmt::format("cannot encode text as code page {}", encoding.code_page));
}

std::string encoding_name(const TextEncoding& encoding) {
  switch (encoding.kind) {
    case TextEncoding::Kind::Utf8:
      return "UTF-8";
    case TextEncoding::Kind::Utf8Bom:
      return "UTF-8 with BOM";
    case TextEncoding::Kind::Utf16Le:
      return "UTF-16 LE";
    case TextEncoding::Kind::Utf16Be:
      return "UTF-16 BE";
    case TextEncoding::Kind::CodePage:
      break;
  }
  return fmt::format("code page {}", encoding.code_page);
}

}  // namespace zelvo::developer
