/*
 * Finds out how a file's bytes are encoded, turns them into UTF-8 text and turns such text back
 * into bytes of the same encoding. Decoding and detection both run through classify, which takes
 * an optional output string, so the two give the same answer for the same bytes. The TextEncoding
 * it returns is the value to hand to encode_text, which puts back the mark that decoding removed.
 * The UTF-16 conversions are done here by hand, while code pages are left to the platform layer.
 */
#include "zelvo/agents/platform_extensions/developer/text_encoding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/code_page.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::developer {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr char32_t kReplacement = 0xFFFD;

// Writes the character as UTF-8 at `p` and returns the position after it.
char* put_utf8(char* p, char32_t c) {
  // The caller must leave room for up to four bytes, as nothing here checks the end of the buffer.
  // U+20AC takes the third branch and becomes E2 82 AC.
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// UTF-16 code units, two bytes each in the given order, as UTF-8; a surrogate without its other
// half becomes U+FFFD. The byte count must be even.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  // Reads bytes i and i + 1, so i must be even and the total even. The bytes 41 00 give 0x0041 in
  // little-endian order and 0x4100 in big-endian order.
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  // A unit gives at most three bytes, a pair of them four.
  std::string out(bytes.size() / 2 * 3, '\0');
  char* p = out.data();
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; i += 2) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      p = put_utf8(p, u);
    } else if (u <= 0xDBFF && i + 3 < n) {
      // The test i + 3 < n has made sure that both bytes of the second unit exist.
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        // The extra step of i then keeps the low half from being read again as an unpaired one.
        p = put_utf8(p, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
      } else {
        // Only the high half is replaced. The unit after it is read again on its own, so D83D 0041
        // gives U+FFFD and then "A".
        p = put_utf8(p, kReplacement);
      }
    } else {
      // Reached by a low half with no high half before it, and by a high half that is the last
      // unit.
      p = put_utf8(p, kReplacement);
    }
  }
  // The buffer was sized for the worst case, so the unused tail is cut off here.
  out.resize(static_cast<std::size_t>(p - out.data()));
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
  // The check above has proved the sequence complete, so the lead byte alone decides the length
  // and the bytes read below are inside the text. For E2 82 AC, cp goes from 0x2 to 0x82 to
  // 0x20AC.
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

std::string utf8_to_utf16(std::string_view text, std::string_view mark, bool little_endian) {
  // Every byte of UTF-8 gives at most one unit (a four-byte character two).
  std::string out(mark.size() + text.size() * 2, '\0');
  // The mark is already in the byte order of the target and is copied as it is. Empty text
  // therefore gives the mark alone.
  char* p = std::copy(mark.begin(), mark.end(), out.data());
  // Splitting the unit by value makes the output independent of the byte order of the machine.
  const auto put = [&](char16_t u) {
    const auto low = static_cast<char>(u & 0xFF);
    const auto high = static_cast<char>(u >> 8);
    p[0] = little_endian ? low : high;
    p[1] = little_endian ? high : low;
    p += 2;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (c < 0x10000) {
      put(static_cast<char16_t>(c));
    } else {
      // The reverse of the pairing in utf16_to_utf8: U+1F600 leaves v = 0xF600, which gives 0xD83D
      // and 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

// The rules of decode_text_file in their order. The text is built only when `text` is given,
// except for the code page, whose conversion is also its check.
std::optional<TextEncoding> classify(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page,
                                     std::string* text) {
  // This has to come before the plain UTF-8 test, because the mark is itself valid UTF-8 and would
  // otherwise stay in the text as a character.
  if (bytes.starts_with(kUtf8Bom) && zelvo_common::is_valid_utf8(bytes.substr(kUtf8Bom.size()))) {
    if (text) text->assign(bytes.substr(kUtf8Bom.size()));
    return TextEncoding::utf8_bom();
  }
  const bool le = bytes.starts_with(kUtf16LeBom);
  // The mark is two bytes long, so an even total means an even rest, as utf16_to_utf8 requires. FF
  // FE 41 fails this test, and since FF is never valid in UTF-8 it ends up at the code page.
  if ((le || bytes.starts_with(kUtf16BeBom)) && bytes.size() % 2 == 0) {
    if (text) *text = utf16_to_utf8(bytes.substr(2), le);
    return le ? TextEncoding::utf16_le() : TextEncoding::utf16_be();
  }
  if (zelvo_common::is_valid_utf8(bytes)) {
    if (text) text->assign(bytes);
    return TextEncoding::utf8();
  }
  if (!legacy_code_page) return std::nullopt;
  // Runs even when only the encoding is asked for, since a failed conversion is what rules the
  // code page out.
  auto converted = platform::code_page_to_utf8(*legacy_code_page, bytes);
  if (!converted) return std::nullopt;
  if (text) *text = std::move(*converted);
  return TextEncoding::of_code_page(*legacy_code_page);
}

}  // namespace

std::optional<DecodedText> decode_text_file(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page) {
  DecodedText decoded;
  auto encoding = classify(bytes, legacy_code_page, &decoded.text);
  // Whatever was put into decoded is dropped when no encoding fits.
  if (!encoding) return std::nullopt;
  decoded.encoding = *encoding;
  return decoded;
}

std::optional<DecodedText> decode_text_file(std::string_view bytes) {
  return decode_text_file(bytes, platform::legacy_code_page());
}

std::optional<TextEncoding> detect_text_encoding(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page) {
  return classify(bytes, legacy_code_page, nullptr);
}

std::optional<TextEncoding> detect_text_encoding(std::string_view bytes) {
  return detect_text_encoding(bytes, platform::legacy_code_page());
}

std::expected<std::string, std::string> encode_text(std::string_view text, const TextEncoding& encoding) {
  switch (encoding.kind) {
    case TextEncoding::Kind::Utf8:
      // The bytes are copied unchecked, whereas the UTF-16 branches replace malformed ones with
      // U+FFFD.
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
  // Empty text needs no conversion, so it succeeds whatever the code page number is.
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
