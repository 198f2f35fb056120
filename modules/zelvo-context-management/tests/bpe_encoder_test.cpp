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

TEST(BpeEncoder, RefusesDataThatIsNotAVocabulary) {
  std::string junk = "not a vocabulary at all";
  auto r = BpeEncoder::from_compressed({reinterpret_cast<const std::byte*>(junk.data()), junk.size()});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot decompress the vocabulary"), std::string::npos) << r.error();
}
