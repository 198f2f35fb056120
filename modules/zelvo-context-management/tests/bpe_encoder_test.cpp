#include <gtest/gtest.h>

#include <random>
#include <string>

#include "reference_texts.hpp"
#include "zelvo-context-management/bpe_encoder.hpp"

using zelvo_context_management::BpeEncoder;
using zelvo_context_management::shared_o200k_encoder;
using zelvo_test::reference_texts;

TEST(BpeEncoder, EncodesEveryReferenceTextAsTheReferenceImplementationDoes) {
  auto encoder = shared_o200k_encoder();
  ASSERT_GE(reference_texts().size(), 50u);
  for (const auto& r : reference_texts()) {
    auto label = r.text.substr(0, 60);
    EXPECT_EQ(encoder->encode(r.text), r.tokens) << label;
    EXPECT_EQ(encoder->count(r.text), r.count) << label;
  }
}

TEST(BpeEncoder, HoldsTheWholeVocabulary) {
  // o200k_base ranks its ordinary tokens 0..199997; its special tokens lie above them.
  EXPECT_EQ(shared_o200k_encoder()->vocabulary_size(), 199998u);
}

TEST(BpeEncoder, SpecialTokenSpellingsAreSingleTokensWhereverTheyStand) {
  auto encoder = shared_o200k_encoder();
  auto end_of_text = encoder->encode("<|endoftext|>");
  auto end_of_prompt = encoder->encode("<|endofprompt|>");
  ASSERT_EQ(end_of_text.size(), 1u);
  ASSERT_EQ(end_of_prompt.size(), 1u);
  // Inside a word and back to back they are still split out.
  auto tokens = encoder->encode("ab<|endofprompt|><|endoftext|>cd");
  ASSERT_EQ(tokens.size(), encoder->count("ab") + 2 + encoder->count("cd"));
  EXPECT_EQ(tokens[encoder->count("ab")], end_of_prompt[0]);
  EXPECT_EQ(tokens[encoder->count("ab") + 1], end_of_text[0]);
}

TEST(BpeEncoder, ScanAndHeapMergesAgree) {
  auto encoder = shared_o200k_encoder();
  std::mt19937 rng(7);
  // Words made of few letters repeat pairs often, which exercises ties between equal ranks.
  const std::string letters = "aabbeeinorst";
  for (int round = 0; round < 300; ++round) {
    std::string piece;
    auto length = 2 + rng() % 300;
    for (std::size_t i = 0; i < length; ++i) piece += letters[rng() % letters.size()];
    ASSERT_EQ(encoder->merge_by_scan(piece), encoder->merge_by_heap(piece)) << piece;
  }
  for (const auto& r : reference_texts()) {
    if (r.text.size() < 2) continue;
    EXPECT_EQ(encoder->merge_by_scan(r.text), encoder->merge_by_heap(r.text)) << r.text.substr(0, 60);
  }
}

TEST(BpeEncoder, DecodingGivesBackTheText) {
  auto encoder = shared_o200k_encoder();
  for (const auto& r : reference_texts()) {
    EXPECT_EQ(encoder->decode(r.tokens), r.text) << r.text.substr(0, 60);
  }
}

TEST(BpeEncoder, EncodesLongRunsOfOneCharacter) {
  // Each run is one piece of 200 KB (or many short ones); the heap merge keeps this n log n.
  auto encoder = shared_o200k_encoder();
  for (char c : {'a', ' ', '\n', '7', '.'}) {
    std::string run(200'000, c);
    auto tokens = encoder->encode(run);
    EXPECT_LT(tokens.size(), run.size() / 2) << int(c);
    EXPECT_EQ(encoder->count(run), tokens.size()) << int(c);
    EXPECT_EQ(encoder->decode(tokens), run) << int(c);
  }
}

namespace {

// A string of `length` bytes or a little more, of characters drawn from `alphabet` (UTF-8) in
// runs of 1 to `longest_run` repeats.
std::string random_run(std::mt19937& rng, std::string_view alphabet, std::size_t length, std::size_t longest_run) {
  std::vector<std::string_view> characters;
  for (std::size_t i = 0; i < alphabet.size();) {
    auto lead = static_cast<unsigned char>(alphabet[i]);
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    characters.push_back(alphabet.substr(i, n));
    i += n;
  }
  std::string out;
  while (out.size() < length) {
    auto c = characters[rng() % characters.size()];
    for (auto repeats = 1 + rng() % longest_run; repeats > 0; --repeats) out += c;
  }
  return out;
}

}  // namespace

TEST(BpeEncoder, WindowedMergeOfLongPiecesEqualsTheWholeMerge) {
  // Long pieces merge window by window; the tokens must be those of merging the whole piece.
  auto encoder = shared_o200k_encoder();
  std::mt19937 rng(13);
  struct Case {
    std::string_view alphabet;
    std::size_t longest_run;
  } cases[] = {
      {"x", 1},   {"=", 1},     {" ", 1},       {"\n", 1},   {"ab", 3},         {"ab", 200},
      {"aab", 2}, {"=-", 40},   {"ab  ", 3},    {"\t ", 9},  {"aabbeeinorst", 2}, {"aé", 3},
      {"中文", 2}, {"0", 1},     {"-_=*#", 300}, {"éß", 1},
  };
  for (const auto& c : cases) {
    for (std::size_t length : {20'000, 50'000}) {
      auto piece = random_run(rng, c.alphabet, length, c.longest_run);
      ASSERT_EQ(encoder->merge_by_windows(piece), encoder->merge_by_heap(piece))
          << "alphabet \"" << c.alphabet << "\", runs up to " << c.longest_run << ", " << piece.size() << " bytes";
    }
  }
}

TEST(BpeEncoder, LongPiecesMergeInBoundedWindowsWithLinearWork) {
  // One piece of 256 KiB and one of 1 MiB (lower-case letters only, so the pre-tokenisation
  // leaves each whole): the lookups grow in proportion and no merge takes more than a window.
  auto encoder = shared_o200k_encoder();
  std::mt19937 rng(17);
  std::size_t lookups[2];
  for (int i = 0; i < 2; ++i) {
    auto text = random_run(rng, "aabbeeinorst", std::size_t{256} << 10 << (2 * i), 2);
    BpeEncoder::take_merge_work();
    auto tokens = encoder->count(text);
    auto work = BpeEncoder::take_merge_work();
    EXPECT_GT(tokens, text.size() / 8);
    EXPECT_LE(work.largest_merge, std::size_t{16} << 10) << text.size();
    EXPECT_LE(work.pair_lookups, 4 * text.size()) << text.size();
    lookups[i] = work.pair_lookups;
  }
  EXPECT_GT(lookups[1], 3.5 * lookups[0]);
  EXPECT_LT(lookups[1], 4.5 * lookups[0]);
}

namespace {

// Byte offset and length of each piece within `text`.
std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view text, const std::vector<std::string_view>& pieces) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (auto p : pieces) out.emplace_back(static_cast<std::size_t>(p.data() - text.data()), p.size());
  return out;
}

}  // namespace

TEST(BpeEncoder, ScannerSplitsRandomTextAsTheExpression) {
  auto encoder = shared_o200k_encoder();
  ASSERT_TRUE(encoder->scans_o200k_pieces());
  // Letters of several scripts and letter classes (Lu Ll Lt Lm Lo), marks (Mn Mc Me), numbers
  // (Nd Nl No), white space inside and outside ASCII, characters that look like space but are
  // not, punctuation and symbols, contractions and near-contractions, controls, and bytes that
  // are not UTF-8: stray continuations, overlong forms, surrogates, past U+10FFFF, cut short.
  const std::vector<std::string> atoms = {
      "a", "z", "Q", "Z", "x", "hello", "World", "HTTP", "ǅ", "ʰ", "ー", "é", "ß", "ø", "Ж", "ж", "λ", "Σ", "中", "文",
      "の", "カ", "한", "ا", "ب", "א", "अ", "ि", "ก", "ั", "ა", "\u0301", "\u0308", "\u20DD", "0", "7", "42", "٣",
      "½", "Ⅻ", "²", "１", " ", "  ", "\t", "\n", "\r", "\r\n", "\v", "\f", "\u00A0", "\u3000", "\u2003",
      "\u0085", "\u2028", "\u1680", "\uFEFF", "\u200B", "\u180E", ".", ",", "!", "?", "/", "//", "-", "_",
      "=", "(", ")", "{", "}", "\"", "\\", "#", "$", "😀", "👍🏽", "'", "'s", "'S", "'t", "'re", "'RE", "'Ve",
      "'ll", "'lL", "'m", "'D", "'x", "'r", "'l", std::string(1, '\0'), "\x1c", "\x7f", "\x80", "\xbf", "\xff",
      "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80", "\xe4\xb8", "\xf0\x9f\x98", "\xc3",
  };
  std::mt19937 rng(19);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    for (auto n = 1 + rng() % 24; n > 0; --n) {
      text += atoms[rng() % atoms.size()];
      if (rng() % 50 == 0) text.push_back(static_cast<char>(rng() % 256));
    }
    auto scanned = encoder->pieces(text);
    std::size_t covered = 0;
    for (auto p : scanned) covered += p.size();
    ASSERT_EQ(covered, text.size()) << testing::PrintToString(text);
    ASSERT_EQ(spans(text, scanned), spans(text, encoder->pieces_by_pattern(text))) << testing::PrintToString(text);
  }
  for (const auto& r : reference_texts()) {
    EXPECT_EQ(spans(r.text, encoder->pieces(r.text)), spans(r.text, encoder->pieces_by_pattern(r.text)))
        << r.text.substr(0, 60);
  }
}

TEST(BpeEncoder, BytesThatAreNotUtf8AreKeptAsPiecesOfTheirOwn) {
  // Every byte is encoded, and the well-formed text on either side splits as it does alone.
  auto encoder = shared_o200k_encoder();
  const std::string text = "it's  \xe4\xb8 ok\xff\xfe\n\xc3";
  auto pieces = encoder->pieces(text);
  std::vector<std::string_view> expected = {"it's", "  ", "\xe4\xb8", " ok", "\xff\xfe", "\n", "\xc3"};
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(encoder->decode(encoder->encode(text)), text);
}

TEST(BpeEncoder, RefusesDataThatIsNotAVocabulary) {
  std::string junk = "not a vocabulary at all";
  auto r = BpeEncoder::from_compressed({reinterpret_cast<const std::byte*>(junk.data()), junk.size()});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot decompress the vocabulary"), std::string::npos) << r.error();
}
