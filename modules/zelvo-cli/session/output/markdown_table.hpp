#pragma once

// The first Markdown table of a printed piece, found and laid out again as an aligned text grid
// that fits the terminal: "|" borders and column separators, a rule of "-" under the header, no
// top or bottom border, long cell text wrapped inside its cell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_cli::output {

enum class ColumnAlignment { Left, Right, Centre };

// The alignment a separator cell asks for (":---" left, ":---:" centre, "---:" right, else left).
ColumnAlignment column_alignment(std::string_view separator_cell);

// The lines of a piece: split at "\n", a "\r" before it dropped, no final empty line.
std::vector<std::string_view> markdown_lines(std::string_view text);

// The first run of table rows outside code fences (lines that, trimmed, begin and end with "|"),
// as the indexes of its first and last line, when it is a table: at least two lines, the second a
// separator ("| --- | :-: |").
struct TableRun {
  std::size_t first = 0;
  std::size_t last = 0;
};
std::optional<TableRun> find_table(const std::vector<std::string_view>& lines);

struct MarkdownTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> body;
  // Per column; a column beyond the list is left-aligned.
  std::vector<ColumnAlignment> alignments;
};

// The table of the run's lines: separator rows set the alignments (the last one wins) and are not
// shown; the first other row is the header.
MarkdownTable build_table(const std::vector<std::string_view>& lines, TableRun run);

// The grid, its lines joined by "\n" with no line feed after the last, fitted to `width`
// terminal columns where the columns' borders leave room for at least one character each.
std::string render_table(const MarkdownTable& table, std::size_t width);

}  // namespace zelvo_cli::output
