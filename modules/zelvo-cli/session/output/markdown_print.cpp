#include "zelvo-cli/session/output/markdown_print.hpp"

#include "zelvo-cli/session/output/stdout_writer.hpp"

namespace zelvo_cli::output {

// Until the highlighter lands the text is written as it is, on a terminal too.
void highlight_markdown(std::string_view text, Theme) { write_stdout(text); }

void print_markdown(std::string_view text, Theme theme) { highlight_markdown(text, theme); }

}  // namespace zelvo_cli::output
