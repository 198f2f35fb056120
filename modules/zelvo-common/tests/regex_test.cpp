/*
 * Tests the Regex wrapper: compiling with an error or an exception, searching with groups,
 * replacing, and the byte ranges that find returns.
 */
#include <gtest/gtest.h>

#include "zelvo-common/regex.hpp"

using zelvo_common::Regex;

TEST(Regex, SearchGroupsAndReplace) {
  // Joins two single digits with a dot: "-3-5-" becomes "-3.5-". In "gpt-4-0613" the 0 is followed
  // by 6, not by "-", "@" or the end, so nothing matches.
  auto rx = Regex::must(R"(-(\d)-(\d)(-|@|$))");
  EXPECT_EQ(rx.replace_all("claude-3-5-sonnet", "-$1.$2$3"), "claude-3.5-sonnet");
  EXPECT_EQ(rx.replace_all("gpt-4-0613", "-$1.$2$3"), "gpt-4-0613");
  EXPECT_EQ(rx.replace_all("claude-opus-4-1@20250805", "-$1.$2$3"), "claude-opus-4.1@20250805");
  auto m = Regex::must("(?i)b(x)?").search("aBc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 1u);
  // A group that took no part in the match gives no value.
  EXPECT_FALSE(m->group("aBc", 1).has_value());
}

TEST(Regex, ReportsBadPatterns) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_THROW(Regex::must("["), std::logic_error);
}

TEST(Regex, EmptyMatchesAdvance) {
  // The empty matches at 0, 1 and 2 each add a dash.
  EXPECT_EQ(Regex::must("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(Regex::must("-latest$").replace_first("a-latest", ""), "a");
}

TEST(Regex, FindGivesTheWholeMatchRangeFromAStart) {
  // In "ab3" the lookahead rejects "ab" before the 3, so the match backs off to "a", 3 to 4.
  auto re = Regex::must(R"(\p{L}+(?!\d))");
  EXPECT_EQ(re.find("12 ab3 cd"), (std::pair<std::size_t, std::size_t>{3, 4}));
  EXPECT_EQ(re.find("12 ab3 cd", 5), (std::pair<std::size_t, std::size_t>{7, 9}));
  EXPECT_EQ(re.find("12 ab3 cd", 9), std::nullopt);
  EXPECT_EQ(re.find("12 ab3 cd", 10), std::nullopt);
  // Searches on one thread one after another each see their own result.
  auto a = re.search("xy1 zz");
  // Offsets count bytes, two for each é.
  auto b = re.find("éé");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->begin(), 0u);
  EXPECT_EQ(a->end(), 1u);
  EXPECT_EQ(*b, (std::pair<std::size_t, std::size_t>{0, 4}));
}
