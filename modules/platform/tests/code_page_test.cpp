/*
 * Checks how a legacy character set is found and then used to convert text. The first tests follow
 * the lookup in its stages: a charset name gives a code page number, a locale name gives the
 * number of its charset, and the locale variables of the environment decide which locale counts.
 * The later tests take such numbers and convert between their bytes and UTF-8, in both directions.
 * A lookup that finds no legacy page gives an empty optional, while a conversion that cannot be
 * exact gives an error value and no approximate text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.hpp"
#include "platform/environment.hpp"

namespace {

using platform::CodePageError;

// Spelling is matched loosely: case does not matter, and hyphens may be left out, so "EUC-KR" and
// "euckr" both give 949. UTF-8 gives no number, just as an unknown name does, so a caller cannot
// tell the two apart from the result alone.
TEST(CodePage, CharsetNamesMapToCodePageNumbers) {
  struct Case {
    std::string_view charset;
    std::optional<std::uint32_t> code_page;
  };
  const Case cases[] = {
      {"GBK", 936},          {"gb2312", 936},    {"CP936", 936},         {"GB18030", 54936}, {"big5", 950},
      {"BIG5", 950},         {"Shift_JIS", 932}, {"SJIS", 932},          {"EUC-KR", 949},    {"euckr", 949},
      {"CP1252", 1252},      {"CP1251", 1251},   {"ISO-8859-1", 28591},  {"iso88591", 28591},
      {"ISO-8859-15", 28605}, {"ISO-8859-13", 28603}, {"KOI8-R", 20866}, {"koi8u", 21866},  {"eucJP", 20932},
      {"UTF-8", std::nullopt}, {"utf8", std::nullopt}, {"", std::nullopt}, {"EBCDIC-US", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::charset_code_page(c.charset), c.code_page) << c.charset;
  }
}

TEST(CodePage, LocaleNamesGiveTheirCharsetsCodePage) {
  struct Case {
    std::string_view locale;
    std::optional<std::uint32_t> code_page;
  };
  // The charset is what stands between the dot and an optional "@" modifier:
  // "de_DE.ISO-8859-15@euro" is looked up as ISO-8859-15 and gives 28605. Without a dot, or with
  // nothing after it, there is no number; the language is not used to guess one, so plain "zh_CN"
  // gives none.
  const Case cases[] = {
      {"zh_CN.GBK", 936},          {"zh_CN.GBK@stroke", 936}, {"zh_TW.Big5", 950},        {"ja_JP.SJIS", 932},
      {"ru_RU.KOI8-R", 20866},     {"de_DE.ISO-8859-15@euro", 28605},                       {"zh_CN.GB18030", 54936},
      {"en_US.UTF-8", std::nullopt}, {"C.UTF-8", std::nullopt}, {"C", std::nullopt},        {"POSIX", std::nullopt},
      {"zh_CN", std::nullopt},     {"en_US.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::locale_code_page(c.locale), c.code_page) << c.locale;
  }
}

TEST(CodePage, LegacyCodePageFollowsTheLocaleVariablesInTheirOrder) {
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lang;
    std::optional<std::uint32_t> code_page;
  };
  const std::vector<Case> cases = {
      {"zh_CN.GBK", "ru_RU.KOI8-R", "ja_JP.SJIS", 936},
      {std::nullopt, "ru_RU.KOI8-R", "ja_JP.SJIS", 20866},
      {"", "", "ja_JP.SJIS", 932},  // an empty variable counts as unset
      {std::nullopt, std::nullopt, "ja_JP.SJIS", 932},
      {"en_US.UTF-8", std::nullopt, "zh_CN.GBK", std::nullopt},  // the first set one decides
      {"C", std::nullopt, "zh_CN.GBK", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The guards live for one round of the loop and put the variables back at its end, so no case
    // sees another's values. An empty optional unsets the variable, which keeps the locale of the
    // machine running the tests out of the result.
    const platform::ScopedEnv all("LC_ALL", c.lc_all);
    const platform::ScopedEnv ctype("LC_CTYPE", c.lc_ctype);
    const platform::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(platform::legacy_code_page(), c.code_page)
        << c.lc_all.value_or("-") << " " << c.lc_ctype.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(CodePage, EveryCodePageOfTheTableHasAConverter) {
  // The list is kept by hand: a page added to the converter is covered here only once its number
  // is added too.
  const std::uint32_t numbers[] = {437,   850,   866,   874,   932,   936,   949,   950,   1250,  1251,  1252,
                                   1253,  1254,  1255,  1256,  1257,  1258,  20866, 20932, 21866, 28591, 28592,
                                   28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605, 54936};
  for (auto number : numbers) {
    // Letters, digits and spaces have the same bytes in these pages as in ASCII, so one text
    // serves for both directions.
    EXPECT_EQ(platform::utf8_to_code_page(number, "plain ASCII 123"), "plain ASCII 123") << number;
    EXPECT_EQ(platform::code_page_to_utf8(number, "plain ASCII 123"), "plain ASCII 123") << number;
  }
}

TEST(CodePage, ConvertsBothWaysWithTheVendorTables) {
  struct Case {
    std::uint32_t code_page;
    // Built from a plain literal, the view ends at the first zero byte, so a row cannot hold one
    // without giving its length.
    std::string_view bytes;
    std::string_view text;
  };
  // Each row is checked in both directions, so it must be an exact pair: a character that has two
  // encodings in a page fits only with the one the converter writes. In the first row four bytes
  // make two characters, which take six bytes in UTF-8.
  const Case cases[] = {
      {936, "\xC4\xE3\xBA\xC3", "\u4F60\u597D"},
      {936, "\x80", "\u20AC"},  // the euro sign of the vendor's table, which plain GBK lacks
      {932, "\x82\xA0", "\u3042"},
      {950, "\xA4\xA4", "\u4E2D"},
      {949, "\xB0\xA1", "\uAC00"},
      {1252, "\x80\x9C\xE9", "\u20AC\u0153\u00E9"},
      {1251, "\xCF\xF0\xE8", "\u041F\u0440\u0438"},
      {20866, "\xF0\xD2\xC9", "\u041F\u0440\u0438"},
      {28591, "\xE4", "\u00E4"},
      {54936, "\x94\x39\xFC\x36", "\U0001F600"},  // GB18030 holds every character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::code_page_to_utf8(c.code_page, c.bytes), c.text) << c.code_page;
    EXPECT_EQ(platform::utf8_to_code_page(c.code_page, c.text), c.bytes) << c.code_page;
  }
}

TEST(CodePage, RefusesWhatItCannotConvertExactly) {
  struct Case {
    std::uint32_t code_page;
    std::string_view input;
    bool to_code_page;
    CodePageError error;
  };
  // The error tells whose fault it is: InvalidInput means the source bytes are malformed in their
  // own encoding, Unrepresentable that the text is valid but the page lacks a character, and
  // Unsupported that there is no converter for the number.
  const Case cases[] = {
      {936, "\xC4", false, CodePageError::InvalidInput},           // a lead byte without its trail byte
      {936, "ab\xFF", false, CodePageError::InvalidInput},         // a byte the table does not define
      {932, "\xA0", false, CodePageError::InvalidInput},
      {936, "\U0001F600", true, CodePageError::Unrepresentable},   // no emoji in GBK
      {1252, "\u0100", true, CodePageError::Unrepresentable},      // no best fit to "A"
      {1252, "x\uFF21", true, CodePageError::Unrepresentable},     // nor of the full-width A
      {1252, "a\xC3", true, CodePageError::InvalidInput},          // cut-off UTF-8
      {936, "\xED\xA0\x80", true, CodePageError::InvalidInput},    // an encoded surrogate is not UTF-8
      {12345, "a", true, CodePageError::Unsupported},
      {12345, "a", false, CodePageError::Unsupported},
      {65001, "a", false, CodePageError::Unsupported},
  };
  for (const auto& c : cases) {
    const auto result = c.to_code_page ? platform::utf8_to_code_page(c.code_page, c.input)
                                       : platform::code_page_to_utf8(c.code_page, c.input);
    // Must stop the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value()) << c.code_page << " " << c.input;
    EXPECT_EQ(result.error(), c.error) << c.code_page << " " << c.input;
  }
}

TEST(CodePage, EmptyInputConvertsToNothing) {
  // Compared with a value, these also fail if empty input is reported as an error.
  EXPECT_EQ(platform::utf8_to_code_page(936, ""), "");
  EXPECT_EQ(platform::code_page_to_utf8(936, ""), "");
}

TEST(CodePage, LongInputGrowsTheOutputAsNeeded) {
  // Every byte pair of GBK becomes three bytes of UTF-8, more than the first output guess.
  std::string bytes;
  std::string text;
  // The 200000 bytes of GBK built here become 300000 bytes of UTF-8, so the output has to grow
  // without losing or repeating a character where it does.
  for (int i = 0; i < 100000; ++i) {
    bytes += "\xC4\xE3";
    text += "\u4F60";
  }
  EXPECT_EQ(platform::code_page_to_utf8(936, bytes), text);
  EXPECT_EQ(platform::utf8_to_code_page(936, text), bytes);
}

}  // namespace
