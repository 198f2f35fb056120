#pragma once

// Printing a piece of Markdown on standard output: on a terminal highlighted with the theme's
// highlighter colours and with its first table laid out again as a grid; to a pipe or a file the
// text is written unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo-cli/session/output/output_settings.hpp"

namespace zelvo_cli::output {

void print_markdown(std::string_view text, Theme theme);

// The text with the theme's highlighter colours, printed on standard output.
void highlight_markdown(std::string_view text, Theme theme);

// Where a piece goes: whether standard output is a terminal, whether highlighting may colour
// (NO_COLOR absent), the terminal's width in columns and the highlighter theme's name.
struct MarkdownTarget {
  bool terminal = false;
  bool colour = false;
  std::size_t width = 80;
  std::string highlighter_theme;
};

// The target of standard output now, for the theme.
MarkdownTarget stdout_markdown_target(Theme theme);

// The terminal's width in columns: of standard output when it is a terminal, else COLUMNS when
// that is a number, else 80.
std::size_t terminal_columns();

// The same printing to a given target.
void print_markdown(std::string_view text, const MarkdownTarget& target);
void highlight_markdown(std::string_view text, const MarkdownTarget& target);

}  // namespace zelvo_cli::output
