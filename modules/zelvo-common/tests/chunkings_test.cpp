/*
 * Tests the helper that splits one text into many lists of chunks for feeding to incremental
 * readers. Each list is reduced to its cut offsets, so two lists can be compared by where they
 * split rather than by their contents. Short texts must get every cut into two and three pieces,
 * and named lists must split at UTF-8 sequences and markup bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testing/common/chunkings.hpp"

using zelvo_testing::awkward_chunkings;

namespace {

std::string joined(const std::vector<std::string_view>& chunks) {
  std::string out;
  for (auto c : chunks) out += c;
  return out;
}

// Where each chunk but the last ends.
std::vector<std::size_t> cuts_of(const std::vector<std::string_view>& chunks) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  // The offset grows inside the push, so chunk sizes 1, 2, 3 give {1, 3}. Writing `i + 1 < size`
  // keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) out.push_back(at += chunks[i].size());
  return out;
}

// The result refers into `all`, so that vector must outlive it.
const zelvo_testing::Chunking& named(const std::vector<zelvo_testing::Chunking>& all, std::string_view name) {
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.name == name; });
  EXPECT_NE(it, all.end()) << name;
  return *it;
}

}  // namespace

TEST(AwkwardChunkings, EveryChunkingAddsUpToTheText) {
  const std::string text = "a<b>\xC3\xA9\xE2\x9C\x93'x\xFF";
  const auto all = awkward_chunkings(text);
  std::set<std::vector<std::size_t>> distinct;
  for (const auto& c : all) {
    EXPECT_EQ(joined(c.chunks), text) << c.name;
    distinct.insert(cuts_of(c.chunks));
  }
  const std::size_t n = text.size();
  // Every cut into two (n + 1) and into three (pairs of inner points) is there.
  for (std::size_t i = 0; i <= n; ++i) EXPECT_TRUE(distinct.contains({i})) << i;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) EXPECT_TRUE(distinct.contains({i, j})) << i << " " << j;
  }
  EXPECT_EQ(named(all, "single bytes").chunks.size(), n);
  EXPECT_EQ(named(all, "empty chunks").chunks.size(), 5u);
}

TEST(AwkwardChunkings, CutsInsideUtf8SequencesAndAroundMarkup) {
  // "é" at 1-2, "✓" at 3-5, a lone lead byte at 6.
  const std::string text = "<\xC3\xA9\xE2\x9C\x93\xC3/";
  const auto all = awkward_chunkings(text);
  EXPECT_EQ(cuts_of(named(all, "inside every UTF-8 sequence after its first byte").chunks),
            (std::vector<std::size_t>{2, 4, 7}));
  // The two-byte sequence can only split at 2, but the three-byte one now splits at 5 instead of
  // 4. The lone lead byte gives no cut here, though it gave 7 above.
  EXPECT_EQ(cuts_of(named(all, "inside every UTF-8 sequence before its last byte").chunks),
            (std::vector<std::size_t>{2, 5}));
  // A cut at the very end or start of the text is not expected, so '/' adds nothing here and '<'
  // adds nothing below.
  EXPECT_EQ(cuts_of(named(all, "after every markup byte").chunks), (std::vector<std::size_t>{1}));
  EXPECT_EQ(cuts_of(named(all, "before every markup byte").chunks), (std::vector<std::size_t>{7}));
}

TEST(AwkwardChunkings, LongTextsSkipTheCutsIntoThree) {
  const std::string text(100, 'a');
  // Cuts into three would add 99 * 98 / 2 = 4851 more lists for 100 bytes.
  const auto all = awkward_chunkings(text, 48);
  // Single bytes, empty chunks and the 101 cuts into two.
  EXPECT_EQ(all.size(), 2u + 101u);
}
