#pragma once

// How the file tools read an existing file's bytes as text while remembering its encoding, and
// write text back in that same encoding.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::developer {

struct TextEncoding {
  enum class Kind : std::uint8_t { Utf8, Utf8Bom, Utf16Le, Utf16Be, CodePage };
  Kind kind = Kind::Utf8;
  // The legacy code page's number; only meaningful for Kind::CodePage.
  std::uint32_t code_page = 0;

  static constexpr TextEncoding utf8() { return {Kind::Utf8, 0}; }
  static constexpr TextEncoding utf8_bom() { return {Kind::Utf8Bom, 0}; }
  static constexpr TextEncoding utf16_le() { return {Kind::Utf16Le, 0}; }
  static constexpr TextEncoding utf16_be() { return {Kind::Utf16Be, 0}; }
  static constexpr TextEncoding of_code_page(std::uint32_t number) { return {Kind::CodePage, number}; }

  friend bool operator==(const TextEncoding&, const TextEncoding&) = default;
};

// A file's content as UTF-8 text, with the encoding it was stored in.
struct DecodedText {
  std::string text;
  TextEncoding encoding;

  friend bool operator==(const DecodedText&, const DecodedText&) = default;
};

// Reads the bytes, in this order, as UTF-8 after a byte-order mark, UTF-16 after its mark (an
// even number of bytes after it; an unpaired surrogate becomes U+FFFD), plain UTF-8, and last
// as the legacy code page. Nothing when none of them fits.
std::optional<DecodedText> decode_text_file(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page);
// The same with the legacy code page of this process (platform::legacy_code_page).
std::optional<DecodedText> decode_text_file(std::string_view bytes);

// The encoding decode_text_file would find, without building the text where the encoding alone
// tells (a UTF-16 mark).
std::optional<TextEncoding> detect_text_encoding(std::string_view bytes, std::optional<std::uint32_t> legacy_code_page);
std::optional<TextEncoding> detect_text_encoding(std::string_view bytes);

// The bytes of the text in the encoding, mark included. Only a code page can refuse: "cannot
// encode text as code page N" or "text contains characters that code page N cannot represent".
std::expected<std::string, std::string> encode_text(std::string_view text, const TextEncoding& encoding);

// "UTF-8", "UTF-8 with BOM", "UTF-16 LE", "UTF-16 BE" or "code page N".
std::string encoding_name(const TextEncoding& encoding);

}  // namespace zelvo::developer
