#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-common/linear_regex.hpp"

using zelvo_common::LinearRegex;

namespace {

std::vector<std::pair<std::size_t, std::size_t>> spans(const LinearRegex& re, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  re.for_each_span(text, [&](auto s) { out.push_back(s); });
  return out;
}

}  // namespace

TEST(LinearRegex, LeftmostFirstGreedyAndLazy) {
  EXPECT_EQ(LinearRegex::must("a|ab").find("xab"), (LinearRegex::Span{1, 2}));
  EXPECT_EQ(LinearRegex::must("a.*b").find("a1b2b"), (LinearRegex::Span{0, 5}));
  EXPECT_EQ(LinearRegex::must("a.*?b").find("a1b2b"), (LinearRegex::Span{0, 3}));
  // `.` stops at a line feed and `$` is the end of the text only.
  EXPECT_FALSE(LinearRegex::must("a.b").is_match("a\nb"));
  EXPECT_FALSE(LinearRegex::must("a$").is_match("a\nb"));
  EXPECT_TRUE(LinearRegex::must("b$").is_match("a\nb"));
  EXPECT_TRUE(LinearRegex::must("(?i)curl").is_match("CURL"));
}

TEST(LinearRegex, GroupsAndContextBeforeTheStart) {
  const auto re = LinearRegex::must(R"(git@([^:]+):(x)?(\S+))");
  const std::string text = "push git@host:repo";
  auto m = re.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 5U);
  EXPECT_EQ(m->group(text, 1), "host");
  EXPECT_FALSE(m->group(text, 2).has_value());
  EXPECT_EQ(m->group(text, 3), "repo");
  // A search from the middle of a word does not see a word boundary there, and `^` is the start
  // of the text only.
  EXPECT_EQ(LinearRegex::must(R"(\bab)").find("xab ab", 1), (LinearRegex::Span{4, 6}));
  EXPECT_FALSE(LinearRegex::must("^b").find("ab", 1).has_value());
  EXPECT_FALSE(re.search(text, text.size() + 1).has_value());
}

TEST(LinearRegex, PerlClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {R"(a\sb)", "a\u00A0b", true},       // no-break space
      {R"(a\sb)", "a\u2003b", true},       // em space
      {R"(a\sb)", "a\vb", true},           // vertical tab
      {R"(a\Sb)", "a\u00A0b", false},
      {R"(^\w+$)", "h\u00E9llo_1", true},  // a letter outside ASCII
      {R"(^\W$)", "\u00E9", false},
      {R"(^\d+$)", "\u0663\u0664", true},  // Arabic-Indic digits
      {R"(^[\w.-]+$)", "a\u00E9.b-c", true},
      {R"(^[^\s'"]+$)", "ab\u3000", false},  // ideographic space
      {R"(^[]a]+$)", "]a", true},
      {R"(^[^]a]+$)", "bc", true},
      {R"(^[[:alpha:]\d]+$)", "ab12", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinearRegex::must(c.pattern).is_match(c.text), c.matches) << c.pattern << " on " << c.text;
  }
  EXPECT_FALSE(LinearRegex::compile(R"([\S])").has_value());
  EXPECT_FALSE(LinearRegex::compile("(a").has_value());
  EXPECT_THROW(LinearRegex::must("(?=a)"), std::logic_error);
}

TEST(LinearRegex, EveryMatchFromLeftToRightEmptyOnesMoveOn) {
  EXPECT_EQ(spans(LinearRegex::must("ab"), "ab ab"), (std::vector<LinearRegex::Span>{{0, 2}, {3, 5}}));
  // An empty match moves on by a whole character, never into the middle of one.
  EXPECT_EQ(spans(LinearRegex::must("x*"), "\u00E9x"), (std::vector<LinearRegex::Span>{{0, 0}, {2, 3}, {3, 3}}));
  std::vector<std::string> groups;
  const std::string text = "k=1 k=22";
  LinearRegex::must(R"(k=(\d+))").for_each_match(text, [&](const auto& m) {
    groups.emplace_back(*m.group(text, 1));
  });
  EXPECT_EQ(groups, (std::vector<std::string>{"1", "22"}));
}

TEST(LinearRegex, LongLinesCostLinearTime) {
  // With several unbounded repeats a backtracking engine retries the rest of the line from every
  // start: a megabyte would take minutes.
  const auto re = LinearRegex::must(R"((?i)systemctl.*enable|.*\.service.*>/etc/systemd)");
  std::string text;
  while (text.size() < (1U << 20U)) text += "x.service ";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(re.is_match(text));
  EXPECT_FALSE(re.find(text).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
