#pragma once

// The Markdown highlighter of one thread: Markdown structure from the Markdown parser, coloured
// with a theme's styles for the usual Markdown scopes (headings, emphasis, code, links, quotes,
// lists), and fenced code coloured by its language's grammar. Only escape sequences are added:
// the text itself is written as it is, with no wrapping, frame or line numbers.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelvo-cli/session/output/highlight/scope_table.hpp"
#include "zelvo-cli/session/output/highlight/textmate_grammar.hpp"
#include "zelvo-cli/session/output/highlight/theme.hpp"

namespace zelvo_cli::output::highlight {

class MarkdownHighlighter {
 public:
  MarkdownHighlighter();

  // The theme of the name (see theme_text), parsed on its first use; null when there is none.
  TextTheme* theme(std::string_view name);

  // The text with the theme's escape sequences, ending with a reset when any style was set; the
  // text unchanged when the theme is unknown.
  std::string highlight(std::string_view markdown, std::string_view theme_name);

  ScopeTable& scopes() { return scopes_; }
  GrammarRegistry& grammars() { return grammars_; }

 private:
  ScopeTable scopes_;
  GrammarRegistry grammars_;
  std::unordered_map<std::string, std::unique_ptr<TextTheme>> themes_;
};

// This thread's highlighter, made on first use and kept for the thread's life.
MarkdownHighlighter& this_thread_highlighter();

}  // namespace zelvo_cli::output::highlight
