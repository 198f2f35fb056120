/*
 * Decides how Markdown reaches standard output and writes it there. The Theme overloads build a
 * MarkdownTarget and hand it to the overloads that do the work. For a terminal, print_markdown
 * splits the text at its first table, sends the pieces in order through highlight_markdown and
 * calls itself on the rest.
 */
#include "zelvo-cli/session/output/markdown_print.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>

#include "platform/environment.hpp"
#include "zelvo-cli/session/output/highlight/markdown_highlight.hpp"
#include "zelvo-cli/session/output/markdown_table.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli::output {

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (auto columns = platform::get_env("COLUMNS")) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(columns->data(), columns->data() + columns->size(), value);
    // The whole value must be a positive number: "120" is taken, while "120x" and "0" fall through
    // to 80.
    if (error == std::errc() && end == columns->data() + columns->size() && value > 0) return value;
  }
  return 80;
}

MarkdownTarget stdout_markdown_target(Theme theme) {
  MarkdownTarget target;
  target.terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!target.terminal) return target;
  // Only the presence of NO_COLOR counts. Without colour, a terminal still gets its tables as
  // grids.
  target.colour = !platform::get_env("NO_COLOR").has_value();
  target.width = terminal_columns();
  target.highlighter_theme = highlighter_theme_name(theme, zelvo::config::Config::global());
  return target;
}

void highlight_markdown(std::string_view text, const MarkdownTarget& target) {
  if (!target.colour) {
    write_stdout(text);
    return;
  }
  // A theme that is not built in leaves the text unhighlighted.
  write_stdout(highlight::this_thread_highlighter().highlight(text, target.highlighter_theme));
}

// Does not ask whether standard output is a terminal, so a pipe may receive colours too.
void highlight_markdown(std::string_view text, Theme theme) {
  MarkdownTarget target;
  target.colour = !platform::get_env("NO_COLOR").has_value();
  if (target.colour) target.highlighter_theme = highlighter_theme_name(theme, zelvo::config::Config::global());
  highlight_markdown(text, target);
}

void print_markdown(std::string_view text, const MarkdownTarget& target) {
  if (!target.terminal) {
    write_stdout(text);
    return;
  }
  const auto lines = markdown_lines(text);
  const auto run = find_table(lines);
  if (!run) {
    highlight_markdown(text, target);
    return;
  }
  // The lines before the table, then the grid, then whatever follows it (tables further on get
  // the same treatment).
  std::string before;
  for (std::size_t i = 0; i < run->first; ++i) {
    if (i > 0) before += '\n';
    before += lines[i];
  }
  if (!before.empty()) {
    before += '\n';
    highlight_markdown(before, target);
  }
  std::string grid = render_table(build_table(lines, *run), target.width);
  // The last row's line end, so that what follows starts on a line of its own.
  const std::string_view last = lines[run->last];
  // The line views point into `text`, so the pointer difference is an offset in it. The search for
  // the feed then passes over a "\r" that markdown_lines cut off.
  const std::size_t after_last = static_cast<std::size_t>(last.data() - text.data()) + last.size();
  const std::size_t feed = text.find('\n', after_last);
  if (feed != std::string_view::npos) grid += '\n';
  highlight_markdown(grid, target);
  // The rest is shorter by at least the table, so the recursion ends. find_table may start afresh
  // there, as the last row lies outside a fence.
  if (feed != std::string_view::npos && feed + 1 < text.size()) print_markdown(text.substr(feed + 1), target);
}

void print_markdown(std::string_view text, Theme theme) { print_markdown(text, stdout_markdown_target(theme)); }

}  // namespace zelvo_cli::output
