/*
 * Checks the zstd helpers with a round trip at level 19 and with input that decompression must
 * refuse.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>

#include <zstd.h>

#include "zelvo-common/zstd.hpp"

namespace {
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
}  // namespace

TEST(Zstd, RoundTripsAndRecordsNoContentSize) {
  std::string text;
  // The numbers repeat every 1000 steps, so the text has enough redundancy for the size check
  // below.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + (i % 13 == 0 ? "\n" : " ");
  auto frame = zelvo_common::zstd_compress(text, 19);
  ASSERT_TRUE(frame.has_value());
  EXPECT_LT(frame->size(), text.size());
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(zelvo_common::zstd_compress(text, 19), frame);
  EXPECT_EQ(zelvo_common::zstd_decompress(bytes_of(*frame)), text);
}

TEST(Zstd, RefusesCutAndDamagedFrames) {
  std::string text(5000, 'x');
  text += "tail";
  auto frame = zelvo_common::zstd_compress(text, 3);
  ASSERT_TRUE(frame.has_value());
  // The frame still starts correctly but lacks its last three bytes; decompression must fail as a
  // whole, not hand back a decoded part.
  std::string cut = frame->substr(0, frame->size() - 3);
  EXPECT_FALSE(zelvo_common::zstd_decompress(bytes_of(cut)).has_value());
  EXPECT_FALSE(zelvo_common::zstd_decompress(bytes_of(std::string("not a frame"))).has_value());
}
