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

TEST(Unicode, MapsCase) {
  EXPECT_EQ(zelvo_common::to_upper("h\xC3\xA9llo \xCE\xB1"), "H\xC3\x89LLO \xCE\x91");  // é -> É, α -> Α
  EXPECT_EQ(zelvo_common::to_lower("\xC3\x89" "A\xff"), "\xC3\xA9" "a\xff");
}
