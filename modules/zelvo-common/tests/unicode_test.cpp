#include <gtest/gtest.h>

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
