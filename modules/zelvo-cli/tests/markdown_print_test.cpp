/*
 * Checks Markdown printing by capturing what is written and comparing it with expected text.
 * Helpers describe the destination, a pipe or a terminal of a given width, colour setting and
 * theme, and hand back the captured output as a string. Two expectations run through the cases: a
 * pipe receives the input unchanged, and on a terminal highlighting may add escape sequences but
 * alter no other byte. Coloured output is therefore stripped of its escapes before it is compared
 * with the input or with an uncoloured run. Table layout is the exception to unchanged text, so it
 * has its own literal expectations.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "platform/environment.hpp"
#include "zelvo-cli/session/output/markdown_print.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"

using namespace zelvo_cli::output;

namespace {

// The streams are declared before the capture and so outlive it. Whatever lands in err is dropped,
// so tests using this helper do not notice it.
std::string printed(std::string_view text, const MarkdownTarget& target) {
  std::ostringstream out, err;
  OutputCapture capture(out, err);
  print_markdown(text, target);
  return out.str();
}

MarkdownTarget pipe() { return MarkdownTarget{}; }

// The struct is filled by position, with width before theme, while the parameters here take theme
// before width so that most callers can omit the width.
MarkdownTarget terminal(bool colour, std::string theme = "base16", std::size_t width = 80) {
  return MarkdownTarget{true, colour, width, std::move(theme)};
}

// The text with every "ESC [ digits-and-semicolons m" sequence taken out.
std::string without_escapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      // A sequence cut off by the end of the text, or ended by another letter, is not dropped: its
      // ESC is copied like any other character and the scan goes on from the next one.
      if (j < text.size() && text[j] == 'm') {
        // Leaves i on the 'm', which the loop's increment then steps over. For ESC "[0;1mX", j
        // stops at 5 and copying resumes with X at 6.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Holds no table, because a terminal would lay one out again and the comparisons with the
// unchanged input would fail. The entity, the HTML tags and the final "\r\n" must also come
// through as they are.
constexpr std::string_view kMixed =
    "# Results\n"
    "\n"
    "Some *emphasis*, **strong** text, `inline code` and a [link](https://example.com).\n"
    "\n"
    "- first item\n"
    "- second item with ~~strike~~\n"
    "\n"
    "1. one\n"
    "2. two\n"
    "\n"
    "> quoted line\n"
    "\n"
    "```python\n"
    "def area(r):\n"
    "    return 3.14 * r * r  # circle\n"
    "```\n"
    "\n"
    "    indented code\n"
    "\n"
    "~~~json\n"
    "{\"ok\": true}\n"
    "~~~\n"
    "\n"
    "---\n"
    "Closing words &amp; <b>html</b>\r\n";

}  // namespace

TEST(MarkdownPrint, ToAPipeTheTextIsWrittenByteForByte) {
  const std::string_view texts[] = {
      "| a | b |\n|---|---|\n| 1 | 2 |",  // a table, and no newline added
      "text\r\nwith **markup**\n\n```sh\nls\n```\n",
      kMixed,
      "",
  };
  for (auto text : texts) EXPECT_EQ(printed(text, pipe()), text);
  // Even with colour allowed: only a terminal is highlighted.
  MarkdownTarget coloured_pipe = pipe();
  coloured_pipe.colour = true;
  coloured_pipe.highlighter_theme = "base16";
  EXPECT_EQ(printed(kMixed, coloured_pipe), kMixed);
}

TEST(MarkdownPrint, TablesOnATerminalAreLaidOutAgain) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  // Each column is as wide as its widest cell, and the rule row adds two dashes for the padding:
  // "apple" gives 5, hence 7 dashes. Alignment colons disappear from the rule but still steer the
  // cells, and in a centred column an odd space goes to the right, as in "| b  |". Rebuilt rows
  // end in "\n" even where the input had "\r\n"; lines outside the table keep theirs.
  const Case cases[] = {
      {"a table between prose lines; what follows starts on a line of its own",
       "Intro\n|Name|Qty|\n|:---|---:|\n|apple|3|\nDone.\n",
       "Intro\n"
       "| Name  | Qty |\n"
       "|-------|-----|\n"
       "| apple |   3 |\n"
       "Done.\n"},
      {"the last thing in the text, without a final newline",
       "Before\n\n| a | b |\n| --- | :-: |\n| x | yyy |",
       "Before\n\n"
       "| a |  b  |\n"
       "|---|-----|\n"
       "| x | yyy |"},
      {"two tables apart: both laid out",
       "| a |\n|---|\n| 1 |\n\npara\n| b |\n|:-:|\n| 22 |\nend",
       "| a |\n|---|\n| 1 |\n\npara\n| b  |\n|----|\n| 22 |\nend"},
      {"a second line with letters is no table", "| a | b |\n| c | d |\n", "| a | b |\n| c | d |\n"},
      {"one table line then prose is no table", "| a |\nprose\n", "| a |\nprose\n"},
      {"a table inside a fence stays as it is", "```\n| a |\n|---|\n| 1 |\n```\n",
       "```\n| a |\n|---|\n| 1 |\n```\n"},
      {"a row with an empty cell is data", "| h | h2 |\n| --- | --- |\n| --- | |\n",
       "| h   | h2 |\n|-----|----|\n| --- |    |\n"},
      {"carriage returns", "| a |\r\n|---|\r\n| 1 |\r\nafter\r\n", "| a |\n|---|\n| 1 |\nafter\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.text, terminal(false)), c.expected) << c.name;
}

TEST(MarkdownPrint, WideTablesAreFittedToTheTerminal) {
  // The 30-letter word alone fills the whole width before any border is added, so wrapping at
  // spaces is not enough: the word itself has to be split.
  const std::string text =
      "| key | description |\n|---|---|\n| k | " + std::string(30, 'w') + " and some more words |\n";
  const std::string out = printed(text, terminal(false, "base16", 30));
  for (std::size_t from = 0; from < out.size();) {
    const std::size_t feed = out.find('\n', from);
    const std::size_t end = feed == std::string::npos ? out.size() : feed;
    EXPECT_LE(end - from, 30u) << out;
    // Without a final newline, end is out.size(), so this moves past the end and stops the loop.
    from = end + 1;
  }
  EXPECT_NE(without_escapes(out).find("and some"), std::string::npos);
}

TEST(MarkdownPrint, HighlightingOnlyAddsEscapes) {
  for (const char* theme : {"base16", "GitHub", "zenburn", "nord", "Solarized (dark)"}) {
    const std::string plain = printed(kMixed, terminal(false, theme));
    const std::string coloured = printed(kMixed, terminal(true, theme));
    EXPECT_EQ(plain, kMixed) << theme;
    EXPECT_NE(coloured, plain) << theme;
    EXPECT_EQ(without_escapes(coloured), plain) << theme;
  }
  // With a table as well, the grid is coloured as Markdown too and keeps its characters.
  const std::string table = "**Totals**\n| a | b |\n|---|---|\n| 1 | 2 |\nafter `x`\n";
  // Compared with the uncoloured terminal output rather than the input, since both runs lay the
  // table out.
  EXPECT_EQ(without_escapes(printed(table, terminal(true))), printed(table, terminal(false)));
}

TEST(MarkdownPrint, TheTerminalPaletteColoursMarkupAndCode) {
  // Each style starts with 0, which resets earlier attributes, so none leak in from the previous
  // run. The markers "#", "**" and "`" stay visible inside the styled text.
  const std::string out = printed("# Title\n\n**bold** and `code`\n\n```py\nif x:\n    pass\n```\n", terminal(true));
  // Heading in bold blue, strong text bold, inline code green, the keyword magenta.
  EXPECT_NE(out.find("\x1b[0;1;34m# Title"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0;1m**bold**"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0;32m`code`"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0;35mif"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0;35mpass"), std::string::npos) << out;
  // Each styled run is closed before plain text, and the piece ends unstyled.
  EXPECT_NE(out.find("\x1b[0m and "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\x1b[0m")) << out;
}

TEST(MarkdownPrint, AnUnknownThemeLeavesTheTextUnhighlighted) {
  // Compared without stripping escapes, so even a lone reset sequence would fail here.
  EXPECT_EQ(printed(kMixed, terminal(true, "no-such-theme")), kMixed);
  EXPECT_EQ(printed(kMixed, terminal(true, "")), kMixed);
}

TEST(MarkdownPrint, UnknownAndUnclosedFencesStillReachTheUser) {
  const std::string_view texts[] = {
      "```klingon\nqapla'\n```\n",
      "```python\ndef open_fence(",
      "text *unclosed emphasis and `unclosed code\n",
      "\xff\xfe broken \xc3 bytes **x**\n```c\nint \xff;\n```\n",
  };
  for (auto text : texts) EXPECT_EQ(without_escapes(printed(text, terminal(true, "zenburn"))), text);
}

TEST(MarkdownPrint, NoColorSwitchesHighlightingOff) {
  const std::string_view text = "**bold** and `code`\n";
  std::ostringstream out, err;
  {
    // Calls the highlighter directly in both runs, so the variable is what differs between them.
    // The block ends the capture and the override before the result is checked.
    platform::ScopedEnv no_color("NO_COLOR", "");
    OutputCapture capture(out, err);
    highlight_markdown(text, Theme::Ansi);
  }
  EXPECT_EQ(out.str(), text);
  // Without this the second run would be appended to the first, and the inequality below would
  // hold even with no colouring.
  out.str("");
  {
    platform::ScopedEnv no_color("NO_COLOR", std::nullopt);
    OutputCapture capture(out, err);
    highlight_markdown(text, Theme::Ansi);
  }
  EXPECT_NE(out.str(), text);
  EXPECT_EQ(without_escapes(out.str()), text);
}

TEST(MarkdownPrint, ALongCodeBlockIsHighlightedWhole) {
  std::string text = "```cpp\n";
  for (int i = 0; i < 5000; ++i) text += "int value_" + std::to_string(i) + " = " + std::to_string(i) + "; // n\n";
  text += "```\nafter\n";
  const std::string out = printed(text, terminal(true, "GitHub"));
  EXPECT_EQ(without_escapes(out), text);
  // The last line's number has the first line's colour: the grammar state held to the end.
  const std::size_t zero = out.find("m0\x1b");
  ASSERT_NE(zero, std::string::npos);
  const std::size_t escape = out.rfind('\x1b', zero);
  // Cuts out the whole sequence, from its ESC to the 'm' at position zero inclusive.
  const std::string number_style = out.substr(escape, zero + 1 - escape);
  // If numbers were unstyled, finding the same sequence before 4999 would prove nothing about the
  // grammar state.
  EXPECT_NE(number_style, "\x1b[0m");
  EXPECT_NE(out.find(number_style + "4999\x1b"), std::string::npos);
}
