/*
 * Checks the syntax highlighter from fence word to terminal escape: language words resolve to
 * grammars, a tokenizer splits lines into tokens carrying scope paths, a theme turns a path into a
 * style, and a style becomes an escape sequence. Scope paths are handles into a ScopeTable, so
 * grammars, themes and lookups that are used together share one table. Tokenizing is stateful
 * across lines, which several cases depend on. The remaining cases pin down how theme rules
 * compete and which theme names are accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo-cli/session/output/highlight/assets.hpp"
#include "zelvo-cli/session/output/highlight/markdown_highlight.hpp"
#include "zelvo-cli/session/output/highlight/scope_table.hpp"
#include "zelvo-cli/session/output/highlight/textmate_grammar.hpp"
#include "zelvo-cli/session/output/highlight/theme.hpp"

using namespace zelvo_cli::output::highlight;

namespace {

// The scope path of the token holding the first occurrence of `piece` in the last line given.
struct Tokenized {
  // Declared before grammars because members are initialised in declaration order and grammars is
  // built from this table.
  ScopeTable scopes;
  GrammarRegistry grammars{scopes, [](std::string_view scope) { return grammar_text(scope); }};

  // Feeds the lines in order to one tokenizer, so constructs opened earlier are still open on the
  // last line. Lookup failures come back as text such as "no piece", which matches no expected
  // scope and so shows up in the test's message. lines must not be empty, since lines.back() is
  // read.
  std::string scopes_of(std::string_view language, const std::vector<std::string>& lines, std::string_view piece) {
    const auto scope = language_scope(language);
    if (!scope) return "no language " + std::string(language);
    LineTokenizer tokenizer(grammars, *scope, kEmptyPath);
    if (!tokenizer.has_grammar()) return "no grammar " + *scope;
    std::vector<Token> tokens;
    for (const auto& line : lines) tokenizer.tokenize_line(line, tokens);
    const std::string& last = lines.back();
    const std::size_t at = last.find(piece);
    if (at == std::string::npos) return "no piece";
    // Tokens store where they begin but no end is read here, so the scan runs backwards to the
    // last token starting at or before the piece. With tokens beginning at 0, 4 and 6 and a piece
    // at 4, the second one is taken.
    for (std::size_t i = tokens.size(); i-- > 0;) {
      if (tokens[i].begin <= at) return scopes.describe(tokens[i].path);
    }
    return "no token";
  }
};

// Takes the colour as 0xRRGGBB; 0x0a0b0c stands for red 10, green 11, blue 12.
TokenStyle rgb(std::uint32_t value, bool bold = false) {
  TokenStyle style;
  style.colour = ColourKind::Rgb;
  style.value = value;
  style.bold = bold;
  return style;
}

}  // namespace

TEST(Highlight, FenceWordsNameGrammars) {
  // Matching ignores letter case and accepts aliases, while unknown and empty words give nullopt
  // rather than a fallback grammar.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"py", "source.python"}, {"Python", "source.python"}, {"c++", "source.cpp"}, {"bash", "source.shell"},
      {"console", "source.shell"}, {"ts", "source.ts"}, {"yml", "source.yaml"}, {"golang", "source.go"},
      {"brainfunk", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [word, scope] : cases) EXPECT_EQ(language_scope(word), scope) << word;
}

TEST(Highlight, GrammarsGiveTheScopesOfTheirLanguages) {
  struct Case {
    std::string_view language;
    std::vector<std::string> lines;
    std::string_view piece;
    std::string_view scope;
  };
  const Case cases[] = {
      {"python", {"def area(r):"}, "def", "storage.type.function.python"},
      {"python", {"x = 42  # answer"}, "42", "constant.numeric"},
      {"python", {"x = 42  # answer"}, "answer", "comment.line.number-sign.python"},
      // A string opened on one line is still open on the next.
      {"python", {"s = \"\"\"first", "still inside"}, "inside", "string.quoted"},
      {"json", {"{\"key\": true}"}, "true", "constant.language.json"},
      {"json", {"{\"key\": true}"}, "key", "support.type.property-name.json"},
      {"sh", {"echo \"hi\" # note"}, "note", "comment.line.number-sign.shell"},
      {"cpp", {"#include <vector>"}, "include", "keyword.control.directive"},
      {"rust", {"fn main() {}"}, "fn", "keyword"},
      {"js", {"const n = 'a';"}, "'a'", "string.quoted.single.js"},
      {"diff", {"+added line"}, "added", "markup.inserted.diff"},
  };
  for (const auto& c : cases) {
    // A new table and tokenizer for every case, so a string left open by one cannot colour the
    // next.
    Tokenized t;
    const std::string path = t.scopes_of(c.language, c.lines, c.piece);
    // The expected scope may appear anywhere in the path and may be a mere prefix: "keyword" also
    // accepts a longer name that starts with it.
    EXPECT_NE(path.find(c.scope), std::string::npos) << c.language << " " << c.piece << ": " << path;
  }
}

TEST(Highlight, HtmlEmbedsTheStyleSheetGrammar) {
  Tokenized t;
  // The piece sits on the second line, so the switch to CSS made by the opening tag has to outlast
  // the line that made it.
  const std::string path = t.scopes_of("html", {"<style>", "p { color: red; }"}, "color");
  EXPECT_NE(path.find("source.css"), std::string::npos) << path;
  EXPECT_NE(path.find("support.type.property-name.css"), std::string::npos) << path;
}

TEST(Highlight, HostileLinesEndWithoutLoopingAndKeepTheirBytes) {
  Tokenized t;
  const auto scope = language_scope("cpp");
  ASSERT_TRUE(scope);
  LineTokenizer tokenizer(t.grammars, *scope, kEmptyPath);
  std::vector<Token> tokens;
  // Deep nesting, bytes that are not valid UTF-8, and a long run of quotes. One tokenizer takes
  // them in turn, so whatever state a line leaves behind carries into the next.
  const std::string lines[] = {std::string(50000, '('), "\xff\xfe int \xc3", std::string(3000, '"') + "x"};
  for (const auto& line : lines) {
    tokenizer.tokenize_line(line, tokens);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front().begin, 0u);
    // Strictly rising starts from 0, with the last below the line's length, mean the tokens cover
    // the whole line and none is empty.
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_LT(tokens[i - 1].begin, tokens[i].begin);
    EXPECT_LT(tokens.back().begin, line.size());
  }
}

TEST(Highlight, ThemeRulesPickTheMostSpecificMatch) {
  ScopeTable scopes;
  // The variable rule repeats the default foreground in another letter case, so its expected style
  // is the empty one. "#333" is the short form of 0x333333, and keyword is set twice so that the
  // later rule can be seen to win while storage keeps the earlier colour.
  auto theme = TextTheme::parse(R"({
    "colors": {"editor.foreground": "#DDDDDD"},
    "tokenColors": [
      {"settings": {"foreground": "#DDDDDD"}},
      {"scope": "string", "settings": {"foreground": "#111111"}},
      {"scope": "string.quoted", "settings": {"fontStyle": "bold"}},
      {"scope": "source.python string", "settings": {"foreground": "#222222"}},
      {"scope": "keyword, storage", "settings": {"foreground": "#333"}},
      {"scope": ["keyword"], "settings": {"foreground": "#444444"}},
      {"scope": "variable", "settings": {"foreground": "#dddddd"}},
      {"scope": "comment - string", "settings": {"foreground": "#555555"}},
      {"scope": "constant", "settings": {"foreground": "ansi:3"}}
    ]})", scopes);
  ASSERT_TRUE(theme);
  // Uses the table the theme was parsed with; a path from another table would not refer to the
  // same names.
  const auto path = [&](std::string_view names) { return scopes.push_names(kEmptyPath, names); };
  struct Case {
    std::string_view path;
    TokenStyle style;
  };
  TokenStyle palette;
  palette.colour = ColourKind::Palette;
  palette.value = 3;
  const Case cases[] = {
      {"source.js string.unquoted.js", rgb(0x111111)},
      // A longer prefix sets the font and keeps the colour of the shorter one.
      {"source.js string.quoted.double.js", rgb(0x111111, true)},
      // A parent selector beats the same leaf without one.
      {"source.python string.unquoted", rgb(0x222222)},
      {"source.python meta.x string.quoted", rgb(0x222222, true)},
      // The later of two equal rules.
      {"source.c keyword.control", rgb(0x444444)},
      {"source.c storage.type", rgb(0x333333)},
      // Prefixes end at a dot.
      {"source.c stringy", TokenStyle{}},
      // The default text colour is the terminal's own.
      {"source.c variable.other", TokenStyle{}},
      // Exclusions are not understood, so such a rule is left out.
      {"source.c comment.line", TokenStyle{}},
      // A scope without a rule of its own inherits its parent's style.
      {"source.c keyword.control meta.inner", rgb(0x444444)},
      {"constant.numeric", palette},
  };
  for (const auto& c : cases) EXPECT_EQ(theme->style(path(c.path)), c.style) << c.path;
}

TEST(Highlight, ThemesByTheirUsersNames) {
  // Names vary in letter case, spaces, parentheses and a trailing "Theme", and each must lead to a
  // text that also parses.
  for (std::string_view name : {"GitHub", "zenburn", "base16", "Solarized (dark)", "nord", "github-dark",
                                "Gruvbox-Dark", "Dracula Theme", "one-dark-pro"}) {
    EXPECT_TRUE(theme_text(name)) << name;
    ScopeTable scopes;
    EXPECT_TRUE(TextTheme::parse(*theme_text(name), scopes)) << name;
  }
  for (std::string_view name : {"", "no-such-theme", "Monokai Extended"}) EXPECT_FALSE(theme_text(name)) << name;
}

TEST(Highlight, ShippedThemesColourCodeAndMarkup) {
  MarkdownHighlighter highlighter;
  // An unknown theme yields the default style instead of a null dereference, so a wrong name shows
  // up as a failed comparison.
  const auto style_of = [&](std::string_view theme, std::string_view names) {
    TextTheme* t = highlighter.theme(theme);
    return t == nullptr ? TokenStyle{} : t->style(highlighter.scopes().push_names(kEmptyPath, names));
  };
  // The light theme's comment and keyword colours.
  EXPECT_EQ(style_of("GitHub", "source.python comment.line.number-sign.python"), rgb(0x6a737d));
  EXPECT_EQ(style_of("GitHub", "source.python keyword.control.flow.python"), rgb(0xd73a49));
  const TokenStyle zen_keyword = style_of("zenburn", "source.python keyword.control.flow.python");
  EXPECT_EQ(zen_keyword, rgb(0xF0DFAF, true));
  const TokenStyle ansi_string = style_of("base16", "source.python string.quoted.single.python");
  EXPECT_EQ(ansi_string.colour, ColourKind::Palette);
  EXPECT_EQ(ansi_string.value, 2u);
  EXPECT_TRUE(style_of("base16", "markup.heading.markdown heading.1.markdown").bold);
  EXPECT_EQ(highlighter.theme("no-such-theme"), nullptr);
}

// Sequences start with a reset (0), so no attribute leaks from the previous token; bold (1) or
// italic (3) follows, then the colour. Palette 2 becomes 30 + 2 = 32, palette 9 is in the bright
// range and becomes 90 + 1 = 91, and RGB is written as 38;2;r;g;b. A default style writes nothing
// at all.
TEST(Highlight, StyleEscapes) {
  TokenStyle palette;
  palette.colour = ColourKind::Palette;
  palette.value = 2;
  EXPECT_EQ(style_escape(palette), "\x1b[0;32m");
  palette.value = 9;
  palette.italic = true;
  EXPECT_EQ(style_escape(palette), "\x1b[0;3;91m");
  EXPECT_EQ(style_escape(rgb(0x0a0b0c, true)), "\x1b[0;1;38;2;10;11;12m");
  EXPECT_EQ(style_escape(TokenStyle{}), "");
}
