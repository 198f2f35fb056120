#pragma once

// Printing a piece of Markdown on standard output: on a terminal highlighted with the theme's
// highlighter colours and with its first table laid out again as a grid; to a pipe or a file the
// text is written unchanged.

#include <string_view>

#include "zelvo-cli/session/output/output_settings.hpp"

namespace zelvo_cli::output {

void print_markdown(std::string_view text, Theme theme);

// The text with the theme's highlighter colours, printed on standard output.
void highlight_markdown(std::string_view text, Theme theme);

}  // namespace zelvo_cli::output
