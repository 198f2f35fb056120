/*
 * Tests splitting a command line into words by shell rules: quotes, backslashes, line
 * continuations and, on request, comments.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-common/shell_words.hpp"

using zelvo_common::split_shell_words;

TEST(ShellWords, SplitsAsAShellWould) {
  using Words = std::optional<std::vector<std::string>>;
  // No value means that the text is unfinished, through an open quote or a lone backslash at the
  // end; empty text gives an empty list.
  struct Case {
    std::string text;
    Words words;
  };
  // Quoted and bare parts that touch form one word. Inside double quotes a backslash goes away
  // before a quote or "$" but stays before "n".
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"  ls   -la\tsrc/app.py \n", std::vector<std::string>{"ls", "-la", "src/app.py"}},
      {"cat 'my file.txt' \"other dir/x.md\"", std::vector<std::string>{"cat", "my file.txt", "other dir/x.md"}},
      {"echo a'b c'd", std::vector<std::string>{"echo", "ab cd"}},
      {R"(echo "a \"q\" \$HOME \n")", std::vector<std::string>{"echo", R"(a "q" $HOME \n)"}},
      {R"(touch a\ b)", std::vector<std::string>{"touch", "a b"}},
      {"echo ''", std::vector<std::string>{"echo", ""}},
      {"one \\\ntwo", std::vector<std::string>{"one", "two"}},
      {"echo 'open", std::nullopt},
      {"echo \"open", std::nullopt},
      {"echo trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

TEST(ShellWords, CommentsRunToTheEndOfTheLineOnlyWhenAsked) {
  using Words = std::vector<std::string>;
  // Only a bare "#" at the start of a word opens a comment, so '#quoted' and a#b survive, while
  // "#x" after the continued line is dropped.
  const std::string text = "vim -f # the editor\n'#quoted' a#b \\\n#x";
  EXPECT_EQ(split_shell_words(text), (Words{"vim", "-f", "#", "the", "editor", "#quoted", "a#b", "#x"}));
  EXPECT_EQ(split_shell_words(text, zelvo_common::ShellComments::On), (Words{"vim", "-f", "#quoted", "a#b"}));
  EXPECT_EQ(split_shell_words("# all of it", zelvo_common::ShellComments::On), Words{});
}
