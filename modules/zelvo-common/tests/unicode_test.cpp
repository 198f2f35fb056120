#include <gtest/gtest.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

TEST(Unicode, ComposesToNfc) {
  EXPECT_EQ(zelvo_common::to_nfc("e\xCC\x81"), "\xC3\xA9");  // e + combining acute -> é
  EXPECT_EQ(zelvo_common::to_nfc("plain"), "plain");
  EXPECT_EQ(zelvo_common::to_nfc(""), "");
  EXPECT_EQ(zelvo_common::to_nfc("bad\xff"), "bad\xff");
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(zelvo_common::is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(zelvo_common::is_valid_utf8("\xC3"));
  EXPECT_FALSE(zelvo_common::is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(Unicode, ValidPrefixStopsAtTheFirstBadSequence) {
  EXPECT_EQ(zelvo_common::utf8_valid_prefix("ab\xC3\xA9"), 4u);
  EXPECT_EQ(zelvo_common::utf8_valid_prefix("ab\xFF" "cd"), 2u);
  EXPECT_EQ(zelvo_common::utf8_valid_prefix("ab\xC3"), 2u);  // cut-off sequence
}

TEST(Unicode, LowerCasesBeyondAscii) {
  EXPECT_EQ(zelvo_common::to_lower("GPT-4o"), "gpt-4o");
  EXPECT_EQ(zelvo_common::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");             // ÉTÉ -> été
  EXPECT_EQ(zelvo_common::to_lower("DEEPSEE\xE2\x84\xAA"), "deepseek");                   // Kelvin sign -> k
  EXPECT_EQ(zelvo_common::to_lower("\xC4\xB0X"), "i\xCC\x87x");                           // İ -> i + dot above
  EXPECT_EQ(zelvo_common::to_lower("A\xFF" "B"), "a\xFF" "b");
}

TEST(Unicode, CountsAndCutsByCharactersNotBytes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 5 characters, 11 bytes
  EXPECT_EQ(zelvo_common::char_count(text), 5u);
  EXPECT_EQ(zelvo_common::char_count(""), 0u);
  struct Case {
    std::size_t count;
    std::size_t bytes;
  };
  for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{3, 6}, Case{4, 10}, Case{5, 11}, Case{9, 11}}) {
    EXPECT_EQ(zelvo_common::char_prefix_size(text, c.count), c.bytes) << c.count;
  }
}
