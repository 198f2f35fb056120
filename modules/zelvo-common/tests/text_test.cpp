/*
 * Checks the text helpers on raw bytes: trimming, splitting, case mapping, decoding, repair and
 * quoting. Most tests include ill-formed UTF-8, because the helpers must give a defined result for
 * any bytes.
 */
#include <gtest/gtest.h>

#include "zelvo-common/text.hpp"

using namespace zelvo_common;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Inputs are written as bytes, so the tests don't depend on the encoding of the source file.
  const Case cases[] = {
      {" \t true \r\n", "true"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {" a b ", "a b"},
      {"\xff \xff", "\xff \xff"},            // invalid bytes stop the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

// Leading space has to survive, and an ill-formed byte ends the trim just as a letter does.
TEST(Text, TrimsTheEndOnly) {
  EXPECT_EQ(trim_whitespace_end(" a \t\xE3\x80\x80\n"), " a");
  EXPECT_EQ(trim_whitespace_end("\n\n"), "");
  EXPECT_EQ(trim_whitespace_end("x\xff "), "x\xff");
  EXPECT_EQ(trim_whitespace_end("\xE2\x80"), "\xE2\x80");  // a cut sequence is not white space
}

TEST(Text, ClassifiesCodePoints) {
  EXPECT_TRUE(is_white_space_char(U'\u2029'));
  EXPECT_FALSE(is_white_space_char(U'\u200B'));
  // Letters and digits of any script count, including an Arabic-Indic digit and a Roman numeral
  // character.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0416', U'\u4E2D', U'\u0663', U'\u2162'})
    EXPECT_TRUE(is_letter_or_digit_char(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U' ', U'-', U'.', U'\\', U'\u2014', U'\U0001F600'})
    EXPECT_FALSE(is_letter_or_digit_char(c)) << static_cast<std::uint32_t>(c);
  // Offsets are in bytes: 'a' at 0, é at 1 to 2, the emoji at 3 to 6 and a stray 0xFF at 7. The
  // stray byte gives -1 with size 1, so a loop that advances by `size` still moves on.
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  EXPECT_EQ(decode_char_at(text, 0).code_point, 'a');
  EXPECT_EQ(decode_char_at(text, 1).code_point, 0xE9);
  EXPECT_EQ(decode_char_at(text, 1).size, 2u);
  EXPECT_EQ(decode_char_at(text, 3).code_point, 0x1F600);
  EXPECT_EQ(decode_char_at(text, 3).size, 4u);
  EXPECT_EQ(decode_char_at(text, 7).code_point, -1);
  EXPECT_EQ(decode_char_at(text, 7).size, 1u);
}

TEST(Text, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  // The pieces are views into the input, which lives on here as string literals. Blank input gives
  // no pieces, not one empty piece.
  const std::pair<const char*, Pieces> cases[] = {
      {"Alpha  beta", {"Alpha", "beta"}},
      {" \t\n a\r\nb\xE3\x80\x80" "c\xC2\xA0", {"a", "b", "c"}},  // ideographic and no-break spaces
      {"x\xE2\x80\x8By", {"x\xE2\x80\x8By"}},                      // zero-width space is no white space
      {"   ", {}},
      {"", {}},
      {"\xff \xC3\xA9", {"\xff", "\xC3\xA9"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_whitespace(in), out) << in;
}

// Mapping can change the byte length: İ takes two bytes and its lower-case form three. The way
// back doesn't recombine them, so "i" plus the combining dot becomes "I" plus the dot. Ill-formed
// bytes pass through.
TEST(Text, MapsCasePerCodePoint) {
  EXPECT_EQ(to_upper("zelvo_mode"), "ZELVO_MODE");
  EXPECT_EQ(to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été -> ÉTÉ
  EXPECT_EQ(to_lower("XHigh"), "xhigh");
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");                     // Σ -> σ
  // Capital I with dot above keeps its dot: the one lower-case mapping to two code points.
  EXPECT_EQ(to_lower("\xC4\xB0X"), "i\xCC\x87x");
  EXPECT_EQ(to_lower("A\xC4\xB0\xC4\xB0\xCE\xA3"), "ai\xCC\x87i\xCC\x87\xCF\x83");
  EXPECT_EQ(to_upper("i\xCC\x87"), "I\xCC\x87");
  EXPECT_EQ(to_upper("a\xff" "b"), "A\xff" "B");
  // only A-Z: other letters and bytes stay
  EXPECT_EQ(ascii_lower("LLAMA.CPP \xC3\x89\xCE\xA3\xff"), "llama.cpp \xC3\x89\xCE\xA3\xff");
}

TEST(Text, ReplacesIllFormedSequences) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The number of replacements matters: a sequence that starts well and is cut short becomes one,
  // but 0xED can't be followed by 0xA0, so the three surrogate bytes are replaced one by one.
  const Case cases[] = {
      {"/home/a\xC3\xA9", "/home/a\xC3\xA9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(DebugQuoted, EscapesWhatCouldBreakALine) {
  EXPECT_EQ(zelvo_common::debug_quoted(""), "\"\"");
  EXPECT_EQ(zelvo_common::debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // Control characters without a short escape are written as their hexadecimal code point, with no
  // leading zeros.
  EXPECT_EQ(zelvo_common::debug_quoted(std::string("\x01\x1b\x7f", 3)), R"("\u{1}\u{1b}\u{7f}")");
  EXPECT_EQ(zelvo_common::debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}
