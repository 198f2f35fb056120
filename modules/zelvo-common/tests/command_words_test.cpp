#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-common/command_words.hpp"

using zelvo_common::split_command_line;

namespace {

using Words = std::vector<std::string>;

struct Case {
  std::string text;
  Words words;
};

}  // namespace

TEST(CommandWords, SplitsWordsWithQuotes) {
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"npx -y pkg", {"npx", "-y", "pkg"}},
      {"echo \"a b\" 'c d'", {"echo", "a b", "c d"}},
      // A double quote works anywhere in a word.
      {"ab\"cd ef\"gh", {"abcd efgh"}},
      // A single quote opens quotes only at the start of a word.
      {"echo it's", {"echo", "it's"}},
      {"don't 'stop now'", {"don't", "stop now"}},
      {"'it'", {"it"}},
      {"'it''s", {"it's"}},
      {"x'y z'", {"x'y", "z'"}},
      {"\"ab\"'cd'", {"ab'cd'"}},
      {"\"\"'q r'", {"q r"}},
      // Each kind of quote is an ordinary character inside the other.
      {"\"it's here\"", {"it's here"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      // Runs of blanks and empty quotes give no empty word.
      {"a  b", {"a", "b"}},
      {"a \"\" b", {"a", "b"}},
      {"a '' b", {"a", "b"}},
      {"'' \"\"", {}},
      {"a\tb\nc\rd", {"a", "b", "c", "d"}},
      // Unicode white space separates too: no-break space, ideographic space, line separator.
      {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
      {"\"a\u00a0b\"", {"a\u00a0b"}},
      {"'tab\there'", {"tab\there"}},
      // No escape character: backslashes are kept.
      {"C:\\tools\\srv.exe --dir C:\\data\\", {"C:\\tools\\srv.exe", "--dir", "C:\\data\\"}},
      {"a\\ b", {"a\\", "b"}},
      {"\"a\\\" b", {"a\\", "b"}},
      // Non-ASCII text and bytes that are not UTF-8 pass through.
      {"grüße \xff\xfe", {"grüße", "\xff\xfe"}},
  };
  for (const auto& c : cases) {
    auto words = split_command_line(c.text);
    ASSERT_TRUE(words.has_value()) << c.text << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(CommandWords, AnOpenQuoteIsAnError) {
  for (const std::string text : {"echo 'a", "echo \"a", "\"", "'", "a \"b 'c\" 'd"}) {
    auto words = split_command_line(text);
    ASSERT_FALSE(words.has_value()) << text;
    EXPECT_EQ(words.error(), "Unmatched quote in command") << text;
  }
}
