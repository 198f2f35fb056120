/*
 * Pins down both base64 forms, the padded standard one and the unpadded URL-safe one, by exact
 * encodings, round trips and refused input. Decoding yields an optional-like result, empty when
 * the text is malformed.
 */
#include <gtest/gtest.h>

#include "zelvo-common/base64.hpp"

using zelvo_common::base64_decode;
using zelvo_common::base64_encode;

TEST(Base64, RoundTripsEveryRemainder) {
  // Lengths 0 to 6 cover each remainder modulo 3; the explicit length 3 keeps the leading zero
  // byte from ending the string.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(base64_decode(enc), s) << enc;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, RefusesMalformedText) {
  // "Zm9=" has valid length and padding, but '9' is 61 (111101), so its two unused low bits are
  // 01, not zero.
  for (const char* bad : {"Zm8", "Zm9v=", "Z===", "Zm=8", "Zm9=", "Zm!=", "Zm8=Zm8=", "Zm8 "}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  using zelvo_common::base64url_decode_unpadded;
  using zelvo_common::base64url_encode_unpadded;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\xfb\xff", 2), "-_8"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode_unpadded(bytes), text);
    EXPECT_EQ(base64url_decode_unpadded(text), bytes) << text;
  }
  // Padding, the standard alphabet's own characters, other characters, an impossible length and
  // non-zero unused bits.
  for (const char* bad : {"Zm8=", "Zg==", "+/+/", "Zm!v", "Zm9vZ", "Zh", "Zm9"}) {
    EXPECT_FALSE(base64url_decode_unpadded(bad).has_value()) << bad;
  }
}
