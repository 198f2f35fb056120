/*
 * Checks how file bytes become UTF-8 text plus an encoding tag, and how that pair becomes bytes
 * again. Decoding looks for a byte order mark, then for valid UTF-8, and then tries a legacy code
 * page if one is given; bytes that fit none of these give no result. The tag returned by decoding
 * is what encoding needs to restore the mark and byte order, and the round-trip test ties the two
 * directions together. The last test covers the overload that takes the code page from the locale
 * variables.
 */
#include "zelvo/agents/platform_extensions/developer/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace zelvo::developer {
namespace {

using namespace std::string_view_literals;
using E = TextEncoding;

// Makes an empty result printable for the failure messages of the table below.
std::string show(const std::optional<DecodedText>& d) {
  if (!d) return "nothing";
  return encoding_name(d->encoding) + ": " + d->text;
}

TEST(TextEncoding, DecodesAndDetectsByMarkThenUtf8ThenLegacyCodePage) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::optional<std::uint32_t> legacy;
    std::optional<DecodedText> expected;
  };
  // The `sv` suffix keeps the embedded zero bytes that UTF-16 needs; a plain C string would end at
  // the first one. A mark counts only if the rest fits it: FF FE followed by one odd byte is not
  // UTF-16, so with 1252 all three bytes are decoded, mark included. Broken surrogates become
  // U+FFFD, yet a cut-off 936 sequence such as C4 E3 BA refuses the whole file.
  const std::vector<Case> cases = {
      {"empty", ""sv, 936, DecodedText{"", E::utf8()}},
      {"little-endian mark alone", "\xFF\xFE"sv, 936, DecodedText{"", E::utf16_le()}},
      {"big-endian mark alone", "\xFE\xFF"sv, 936, DecodedText{"", E::utf16_be()}},
      {"utf-16 le", "\xFF\xFEh\0i\0\xAC\x20"sv, 936, DecodedText{"hi\u20AC", E::utf16_le()}},
      {"utf-16 be", "\xFE\xFF\0h\0i\x20\xAC"sv, 936, DecodedText{"hi\u20AC", E::utf16_be()}},
      {"surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"sv, std::nullopt, DecodedText{"\U0001F600", E::utf16_le()}},
      {"surrogate pair be", "\xFE\xFF\xD8\x3D\xDE\x00"sv, std::nullopt, DecodedText{"\U0001F600", E::utf16_be()}},
      {"high surrogate at the end", "\xFF\xFEx\0\x3D\xD8"sv, std::nullopt, DecodedText{"x\uFFFD", E::utf16_le()}},
      {"high surrogate before a letter", "\xFF\xFE\x3D\xD8x\0"sv, std::nullopt, DecodedText{"\uFFFDx", E::utf16_le()}},
      {"lone low surrogate", "\xFF\xFE\x00\xDEx\0"sv, std::nullopt, DecodedText{"\uFFFDx", E::utf16_le()}},
      {"utf-8 with mark", "\xEF\xBB\xBFh\xC3\xA9"sv, 936, DecodedText{"h\u00E9", E::utf8_bom()}},
      {"utf-8 mark alone", "\xEF\xBB\xBF"sv, 936, DecodedText{"", E::utf8_bom()}},
      {"mark before invalid utf-8", "\xEF\xBB\xBF\xFF"sv, 1252, DecodedText{"\u00EF\u00BB\u00BF\u00FF", E::of_code_page(1252)}},
      {"mark before invalid utf-8 without legacy", "\xEF\xBB\xBF\xFF"sv, std::nullopt, std::nullopt},
      {"odd bytes after the utf-16 mark", "\xFF\xFEx"sv, 1252, DecodedText{"\u00FF\u00FEx", E::of_code_page(1252)}},
      {"odd bytes after the utf-16 mark without legacy", "\xFF\xFEx"sv, std::nullopt, std::nullopt},
      {"valid utf-8 wins over the code page", "\xE4\xBD\xA0\xE5\xA5\xBD"sv, 936, DecodedText{"\u4F60\u597D", E::utf8()}},
      {"code page 936", "\xC4\xE3\xBA\xC3"sv, 936, DecodedText{"\u4F60\u597D", E::of_code_page(936)}},
      {"code page 936 with crlf", "a\r\n\xC4\xE3\r\n"sv, 936, DecodedText{"a\r\n\u4F60\r\n", E::of_code_page(936)}},
      {"cut-off code page 936", "\xC4\xE3\xBA"sv, 936, std::nullopt},
      {"byte outside code page 936", "ab\xFF"sv, 936, std::nullopt},
      {"no legacy code page", "\xC4\xE3\xBA\xC3"sv, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_text_file(c.bytes, c.legacy);
    EXPECT_EQ(decoded, c.expected) << c.name << ": got " << show(decoded);
    // Detection is held to the same table, so it must name the encoding that decoding would use
    // and give nothing where decoding fails.
    const auto expected_encoding = c.expected ? std::optional(c.expected->encoding) : std::nullopt;
    EXPECT_EQ(detect_text_encoding(c.bytes, c.legacy), expected_encoding) << c.name;
  }
}

TEST(TextEncoding, EncodesIntoEachKind) {
  const std::string_view text = "a\u20AC\U0001F600";
  struct Case {
    E encoding;
    std::string_view bytes;
  };
  // The literals are split after `\xBF` and `\xFE` because a following "a" would be read as
  // another hex digit. U+1F600 lies above U+FFFF, so UTF-16 stores it as the pair D83D DE00, each
  // half in the byte order of its encoding.
  const Case cases[] = {
      {E::utf8(), "a\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
      {E::utf8_bom(), "\xEF\xBB\xBF" "a\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
      {E::utf16_le(), "\xFF\xFE" "a\0\xAC\x20\x3D\xD8\x00\xDE"sv},
      {E::utf16_be(), "\xFE\xFF\0a\x20\xAC\xD8\x3D\xDE\x00"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(text, c.encoding), std::string(c.bytes)) << encoding_name(c.encoding);
  }
  EXPECT_EQ(encode_text("\u4F60\u597D", E::of_code_page(936)), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(encode_text("", E::of_code_page(936)), "");
  // Empty text succeeds even for a code page that is refused as soon as there is a character to
  // convert, as the test below shows with "a".
  EXPECT_EQ(encode_text("", E::of_code_page(12345)), "");
  // The mark is written even when there is no text, so a file holding just a mark survives being
  // read and saved.
  EXPECT_EQ(encode_text("", E::utf16_be()), "\xFE\xFF");
}

TEST(TextEncoding, CodePageRefusalsSayWhy) {
  struct Case {
    std::string_view text;
    std::uint32_t code_page;
    std::string_view message;
  };
  // Two different refusals: a known code page that lacks the character, and a code page number
  // that cannot be used at all.
  const Case cases[] = {
      {"ok \U0001F600", 936, "text contains characters that code page 936 cannot represent"},
      {"\u0100", 1252, "text contains characters that code page 1252 cannot represent"},
      {"a", 12345, "cannot encode text as code page 12345"},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_text(c.text, E::of_code_page(c.code_page));
    // Stops the test here on success, since there would be no error to read on the next line.
    ASSERT_FALSE(encoded.has_value()) << c.text;
    EXPECT_EQ(encoded.error(), c.message);
  }
}

TEST(TextEncoding, DecodingThenEncodingGivesTheBytesBack) {
  // Mixed line endings, bare marks and the empty file must come back byte for byte. The samples
  // hold no broken surrogates, because those decode to U+FFFD and could not be restored.
  const std::string_view files[] = {
      "\xEF\xBB\xBF" "line\r\nzwei \xC3\xBC\r\n"sv,
      "\xFF\xFEl\0\r\0\n\0\x3D\xD8\x00\xDE"sv,
      "\xFE\xFF\0l\0\r\0\n\x4F\x60"sv,
      "plain\n\xE4\xBD\xA0\n"sv,
      "\xC4\xE3\xBA\xC3\r\nabc\r\n"sv,
      "\xFF\xFE"sv,
      ""sv,
  };
  for (auto bytes : files) {
    // 936 is offered for every sample, but only the one starting with C4 E3 needs it; the others
    // are settled by their mark or by being valid UTF-8.
    const auto decoded = decode_text_file(bytes, 936);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encode_text(decoded->text, decoded->encoding), std::string(bytes)) << encoding_name(decoded->encoding);
  }
}

TEST(TextEncoding, NamesTheEncodings) {
  EXPECT_EQ(encoding_name(E::utf8()), "UTF-8");
  EXPECT_EQ(encoding_name(E::utf8_bom()), "UTF-8 with BOM");
  EXPECT_EQ(encoding_name(E::utf16_le()), "UTF-16 LE");
  EXPECT_EQ(encoding_name(E::utf16_be()), "UTF-16 BE");
  EXPECT_EQ(encoding_name(E::of_code_page(1252)), "code page 1252");
  EXPECT_EQ(encoding_name(E::of_code_page(936)), "code page 936");
}

TEST(TextEncoding, PlainDecodingUsesTheLocalesCodePage) {
  // `LC_CTYPE` and `LANG` are cleared so that the `LC_ALL` value set in each step is the only
  // locale setting in force.
  const platform::ScopedEnv ctype("LC_CTYPE", std::nullopt);
  const platform::ScopedEnv lang("LANG", std::nullopt);
  {
    const platform::ScopedEnv all("LC_ALL", "zh_CN.GBK");
    EXPECT_EQ(decode_text_file("\xC4\xE3\xBA\xC3"), (DecodedText{"\u4F60\u597D", E::of_code_page(936)}));
  }
  {
    const platform::ScopedEnv all("LC_ALL", "ru_RU.CP1251");
    EXPECT_EQ(decode_text_file("\xCF\xF0\xE8"), (DecodedText{"\u041F\u0440\u0438", E::of_code_page(1251)}));
  }
  // A UTF-8 locale offers no legacy code page, so the bytes that decoded under GBK above now give
  // nothing.
  const platform::ScopedEnv all("LC_ALL", "C.UTF-8");
  EXPECT_EQ(decode_text_file("\xC4\xE3\xBA\xC3"), std::nullopt);
}

}  // namespace
}  // namespace zelvo::developer
