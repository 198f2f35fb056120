#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

TEST(Unicode, ComposesToNfc) {
  EXPECT_EQ(zelvo_common::to_nfc("e\xCC\x81"), "\xC3\xA9");  // e + combining acute -> é
  EXPECT_EQ(zelvo_common::to_nfc("plain"), "plain");
  EXPECT_EQ(zelvo_common::to_nfc(""), "");
  EXPECT_EQ(zelvo_common::to_nfc("bad\xff"), "bad\xff");
}

// Normalization runs only around non-ASCII text: what sits next to long stretches of ASCII
// must come out as if the whole text had been normalized at once.
TEST(Unicode, NfcAcrossLongAsciiStretches) {
  const std::string gap(40, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::string nfc;
  };
  const std::vector<Case> cases = {
      {"mark composes with the ASCII letter before it", gap + "e\xCC\x81" + gap, gap + "\xC3\xA9" + gap},
      {"singleton decomposition", gap + "\xE2\x84\xAB" + gap, gap + "\xC3\x85" + gap},  // Angstrom sign -> A ring
      {"marks reordered then composed", gap + "a\xCC\x87\xCC\xA3",
       gap + "\xE1\xBA\xA1\xCC\x87"},  // a + dot above + dot below -> a dot below + dot above
      {"leading mark stays", "\xCC\x81" + gap + "e\xCC\x81", "\xCC\x81" + gap + "\xC3\xA9"},
      {"short gaps inside other scripts", "\xD0\x98\xCC\x86 a \xD0\xB5\xCC\x88",
       "\xD0\x99 a \xD1\x91"},  // I + breve, e + diaeresis (Cyrillic)
      {"jamo compose across nothing but themselves", gap + "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8" + gap,
       gap + "\xEA\xB0\x81" + gap},
      {"a bad byte far from a change leaves the whole text as it is", "e\xCC\x81" + gap + "\xFF" + gap,
       "e\xCC\x81" + gap + "\xFF" + gap},
      {"a bad byte before a change leaves the whole text as it is", gap + "\xC3" + gap + "e\xCC\x81",
       gap + "\xC3" + gap + "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvo_common::to_nfc(c.text), c.nfc) << c.name;
}

// The same against the normalizer run over each whole text, on texts built from pieces that
// compose, reorder or stand alone, joined by ASCII stretches of every length around the limit.
TEST(Unicode, NfcEqualsWholeTextNormalization) {
  const std::vector<std::string> pieces = {
      "e",  "\xCC\x81", "\xCC\xA3", "\xCC\x87", "\xC3\xA9", "\xE2\x84\xAB", "\xE1\x84\x80", "\xE1\x85\xA1",
      "\xE1\x86\xA8", "\xEA\xB0\x80", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xF3\xA0\x80\x81", " ", "\n"};
  std::mt19937 random(7);
  for (int round = 0; round < 2'000; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
      if (random() % 3 == 0) {
        const std::size_t gaps[] = {1, 2, 30, 31, 32, 33, 64};
        text.append(gaps[random() % 7], static_cast<char>('a' + random() % 26));
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    utf8proc_uint8_t* whole = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    ASSERT_NE(whole, nullptr);
    const std::string expected(reinterpret_cast<const char*>(whole));
    std::free(whole);
    ASSERT_EQ(zelvo_common::to_nfc(text), expected) << text;
    ASSERT_EQ(zelvo_common::is_nfc(text), expected == text) << text;
  }
}

TEST(Unicode, IsNfcWhenNormalizingChangesNothing) {
  const std::string gap(40, 'x');
  struct Case {
    std::string text;
    bool nfc;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {gap + "\xC3\xA9" + gap + "\xE4\xB8\xAD", true},
      {gap + "e\xCC\x81" + gap, false},
      {"\xC3\xA9" + gap + "e\xCC\x81", false},
      // Text that is not valid UTF-8 comes back unchanged, a change before the bad byte included.
      {"e\xCC\x81" + gap + "\xFF", true},
      {std::string(300, 'a') + "\xCC\x81" + std::string(300, '\xC3') , true},
      {"e" + std::string(150, 0) + "\xCC\x81", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelvo_common::is_nfc(c.text), c.nfc) << c.text;
    EXPECT_EQ(zelvo_common::to_nfc(c.text) == c.text, c.nfc) << c.text;
  }
  // A stretch longer than the normalizer's room on the stack.
  std::string long_stretch;
  for (int i = 0; i < 400; ++i) long_stretch += "e\xCC\x81";
  std::string composed;
  for (int i = 0; i < 400; ++i) composed += "\xC3\xA9";
  EXPECT_FALSE(zelvo_common::is_nfc(long_stretch));
  EXPECT_EQ(zelvo_common::to_nfc(long_stretch), composed);
  EXPECT_TRUE(zelvo_common::is_nfc(composed));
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
