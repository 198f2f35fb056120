#pragma once

// The legacy (pre-Unicode) code page of the process and strict conversions between it and UTF-8.
//
// Code pages are named by their Windows numbers (936 for GBK, 1252 for Western European...),
// which is how the rest of the system names them. On Linux the legacy code page is the character
// set of the locale the process runs in: the first set, non-empty variable of LC_ALL, LC_CTYPE
// and LANG, its part after "." and before "@" ("zh_CN.GBK@stroke" gives GBK, code page 936).
// A UTF-8 locale, the C or POSIX locale, a locale without a character set and a character set
// outside the table of code_page.cpp have no legacy code page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The legacy code page of the process's locale, read from the environment at each call.
std::optional<std::uint32_t> legacy_code_page();

// The code page of a locale name such as "zh_CN.GBK" or "ru_RU.KOI8-R@euro".
std::optional<std::uint32_t> locale_code_page(std::string_view locale);

// The code page of a character set name; case, "-" and "_" do not matter ("gb2312", "EUC-KR",
// "Shift_JIS"). UTF-8 and unknown names have none.
std::optional<std::uint32_t> charset_code_page(std::string_view charset);

enum class CodePageError : std::uint8_t {
  // No converter for this code page is available.
  Unsupported,
  // The input is not a valid sequence of the source encoding.
  InvalidInput,
  // The text holds a character that the code page has no bytes for.
  Unrepresentable,
};

// The bytes of code page `code_page` as UTF-8 text. Any byte sequence the code page does not
// define fails; nothing is replaced or skipped.
std::expected<std::string, CodePageError> code_page_to_utf8(std::uint32_t code_page, std::string_view bytes);

// UTF-8 text as the bytes of code page `code_page`. A character the code page cannot hold fails
// with Unrepresentable: there is no transliteration and no nearest-looking substitute.
std::expected<std::string, CodePageError> utf8_to_code_page(std::uint32_t code_page, std::string_view text);

}  // namespace platform
