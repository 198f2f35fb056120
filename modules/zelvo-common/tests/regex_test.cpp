#include <gtest/gtest.h>

#include "zelvo-common/regex.hpp"

using zelvo_common::Regex;

TEST(Regex, SearchGroupsAndReplace) {
  auto rx = Regex::must(R"(-(\d)-(\d)(-|@|$))");
  EXPECT_EQ(rx.replace_all("claude-3-5-sonnet", "-$1.$2$3"), "claude-3.5-sonnet");
  EXPECT_EQ(rx.replace_all("gpt-4-0613", "-$1.$2$3"), "gpt-4-0613");
  EXPECT_EQ(rx.replace_all("claude-opus-4-1@20250805", "-$1.$2$3"), "claude-opus-4.1@20250805");
  auto m = Regex::must("(?i)b(x)?").search("aBc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 1u);
  EXPECT_FALSE(m->group("aBc", 1).has_value());
}

TEST(Regex, ReportsBadPatterns) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_THROW(Regex::must("["), std::logic_error);
}

TEST(Regex, EmptyMatchesAdvance) {
  EXPECT_EQ(Regex::must("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(Regex::must("-latest$").replace_first("a-latest", ""), "a");
}
