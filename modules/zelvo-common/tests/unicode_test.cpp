#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace {

std::string utf8(char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The library's own normalization, without any shortcut.
std::string library_nfc(const std::string& text) {
  auto* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (out == nullptr) return text;
  std::string s(reinterpret_cast<const char*>(out));
  std::free(out);
  return s;
}

}  // namespace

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

// Every character taken as stable is checked against the library's tables: a starter that
// normalizes to itself and that no canonical decomposition holds after its first place (so that
// no composition can take it as a second part, whatever stands before it).
TEST(Unicode, StableCharactersNeverChangeUnderNfc) {
  std::vector<bool> combines_after(0x110000, false);
  for (utf8proc_int32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    utf8proc_int32_t parts[32];
    int last_boundclass = 0;
    auto n = utf8proc_decompose_char(c, parts, 32, UTF8PROC_DECOMPOSE, &last_boundclass);
    ASSERT_GT(n, 0) << std::hex << c;
    for (utf8proc_ssize_t i = 1; i < n; ++i) combines_after[static_cast<std::size_t>(parts[i])] = true;
  }
  std::size_t stable = 0;
  // From 1: NUL cannot pass through the library's C strings.
  for (char32_t c = 1; c < 0x110000; ++c) {
    if (!zelvo_common::is_stable_nfc_char(c)) continue;
    ++stable;
    const auto s = utf8(c);
    const auto code = static_cast<std::uint32_t>(c);
    ASSERT_EQ(utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class, 0) << std::hex << code;
    ASSERT_FALSE(combines_after[c]) << std::hex << code;
    ASSERT_EQ(library_nfc(s), s) << std::hex << code;
    ASSERT_EQ(library_nfc("a" + s + "b"), "a" + s + "b") << std::hex << code;
  }
  EXPECT_GT(stable, 35000u);  // ASCII, Latin, CJK, Hangul and emoji at least
}

TEST(Unicode, StableNfcTextAndWhatNeedsNormalizing) {
  std::string high_bytes;
  for (int b = 0x80; b < 0x100; ++b) high_bytes += static_cast<char>(b);
  struct Case {
    const char* text;
    bool stable;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"na\xC3\xAFve \xE2\x80\x94 \xE2\x86\x92 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93 \xF0\x9F\x91\x8D", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xED\x95\x9C", true},  // Cyrillic, a Hangul syllable
      {"e\xCC\x81", false},                // a combining accent
      {"\xE2\x84\xA6", false},            // OHM SIGN, another form of omega
      {"\xE2\x80\x80", false},            // EN QUAD, another form of EN SPACE
      {"\xE1\x84\x80\xE1\x85\xA1", false},  // Hangul jamo that compose
      {"\xE3\x81\x8B\xE3\x82\x99", false},  // kana and a voicing mark
      {"ok\xFF", false},                    // not UTF-8
      {"\xC3", false},                      // cut short
      {"\xED\xA0\x80", false},            // a surrogate
      // Past the first sixteen and eight bytes of plain text, and at the very end.
      {"a run of plain text longer than a block: \xE2\x9C\x93 and more plain text after it", true},
      {"a run of plain text longer than a block: e\xCC\x81 and more plain text after it", false},
      {"a run of plain text that ends in a cut \xE2\x9C", false},
      {"0123456789abcdefghijklmnopqrstuv\xCC\x81", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelvo_common::is_stable_nfc(c.text), c.stable) << c.text;
    const bool ascii = std::string_view(c.text).find_first_of(high_bytes) == std::string_view::npos;
    EXPECT_EQ(zelvo_common::is_ascii(c.text), ascii) << c.text;
    // Whichever way it takes, normalizing gives what the library gives.
    EXPECT_EQ(zelvo_common::to_nfc(c.text), library_nfc(c.text)) << c.text;
  }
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
  // Wherever a bad or a good sequence falls in long ASCII runs, which are scanned in blocks.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(at, 'a');
    text += "\xC3\xA9";
    text += std::string(37, 'b');
    EXPECT_EQ(zelvo_common::utf8_valid_prefix(text), text.size()) << at;
    text.insert(text.size() - (at % 37), "\xFF");
    EXPECT_EQ(zelvo_common::utf8_valid_prefix(text), text.size() - (at % 37) - 1) << at;
  }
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

TEST(Unicode, DisplayWidthCountsTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"h\xC3\xA9llo", 5},                 // é, one precomposed character
      {"e\xCC\x81", 1},                    // e and a combining acute accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},     // two wide ideographs
      {"\xF0\x9F\x98\x80", 2},             // an emoji
      {"a\xFF" "b", 3},                    // an invalid byte counts one
  };
  for (const auto& c : cases) EXPECT_EQ(zelvo_common::display_width(c.text), c.width) << c.text;
}
