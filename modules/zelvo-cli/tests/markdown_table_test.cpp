/*
 * Follows a markdown table from text to drawn grid: the text is cut into lines, the first run of
 * table rows is located by line index, that run is parsed into header, alignments and body, and
 * the result is laid out within a width. The steps hand each other indexes and views, so the text
 * behind the lines has to stay alive until the table is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo-cli/session/output/markdown_table.hpp"
#include "zelvo-common/unicode.hpp"

using namespace zelvo_cli::output;

namespace {

std::optional<TableRun> table_in(std::string_view text) { return find_table(markdown_lines(text)); }

// Copies the lines out, because the views point into text: callers pass the temporary that
// render_table returns, and it is gone once the full expression ends.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : markdown_lines(text)) out.emplace_back(line);
  return out;
}

}  // namespace

TEST(MarkdownTable, ColumnAlignmentOfSeparatorCells) {
  // A lone colon is both the first and the last character, so it counts as centred; an empty cell
  // falls back to left.
  const std::pair<std::string_view, ColumnAlignment> cases[] = {
      {":---", ColumnAlignment::Left},   {":---:", ColumnAlignment::Centre}, {"---:", ColumnAlignment::Right},
      {" --- ", ColumnAlignment::Left},  {"", ColumnAlignment::Left},        {":", ColumnAlignment::Centre},
      {"::", ColumnAlignment::Centre},
  };
  for (const auto& [cell, alignment] : cases) EXPECT_EQ(column_alignment(cell), alignment) << cell;
}

TEST(MarkdownTable, LinesDropCarriageReturnsAndNoFinalEmptyLine) {
  EXPECT_EQ(markdown_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(markdown_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(markdown_lines("").empty());
}

TEST(MarkdownTable, FindsOnlyTheFirstRunAndOnlyWhenItIsATable) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::pair<std::size_t, std::size_t>> run;
  };
  const std::vector<Case> cases = {
      {"a table after prose", "Intro\n| a | b |\n|---|---|\n| 1 | 2 |\nafter\n", std::pair{1u, 3u}},
      {"letters in the second line", "| a | b |\n| c | d |\n", std::nullopt},
      {"inside a fence", "```\n| a |\n|---|\n```\n", std::nullopt},
      {"one row then prose", "| a |\nprose\n", std::nullopt},
      {"two tables: the first", "| a |\n|---|\n\ntext\n| b |\n|---|\n", std::pair{0u, 1u}},
      {"indented rows", "  | a |  \n  | :-: |\n", std::pair{0u, 1u}},
      {"a fence between rows does not end the run", "| a |\n|---|\n```\nx\n```\n| 1 |\n", std::pair{0u, 5u}},
  };
  for (const auto& c : cases) {
    const auto found = table_in(c.text);
    ASSERT_EQ(found.has_value(), c.run.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->first, c.run->first) << c.name;
      EXPECT_EQ(found->last, c.run->second) << c.name;
    }
  }
}

TEST(MarkdownTable, SeparatorRowsSetAlignmentsAndAreNotShown) {
  const auto lines = markdown_lines("| L | C | R |\n|:---|:---:|---:|\n| 1 | 2 | 3 |\n| --- | |\n");
  const auto table = build_table(lines, TableRun{0, 3});
  EXPECT_EQ(table.header, (std::vector<std::string>{"L", "C", "R"}));
  EXPECT_EQ(table.alignments,
            (std::vector<ColumnAlignment>{ColumnAlignment::Left, ColumnAlignment::Centre, ColumnAlignment::Right}));
  // A row with an empty cell is data, though its other cells are dashes.
  ASSERT_EQ(table.body.size(), 2u);
  EXPECT_EQ(table.body[1], (std::vector<std::string>{"---", ""}));
}

TEST(MarkdownTable, RendersAnAlignedGridInTheMarkdownStyle) {
  const auto lines = markdown_lines("| Name | Qty | Mid |\n|:--|--:|:-:|\n| apple | 3 | x |\n| kiwi | 12 | yy |\n");
  // Widths follow the longest cell, so apple gives 5 and a rule of 5 + 2 dashes; the odd space
  // left by centring yy in 3 goes to the right.
  EXPECT_EQ(split(render_table(build_table(lines, TableRun{0, 3}), 80)),
            (std::vector<std::string>{
                "| Name  | Qty | Mid |",
                "|-------|-----|-----|",
                "| apple |   3 |  x  |",
                "| kiwi  |  12 | yy  |",
            }));
}

TEST(MarkdownTable, WideTablesWrapTheirCellsToTheWidth) {
  MarkdownTable table;
  table.header = {"id", "description"};
  table.body = {{"1", "a rather long description that cannot fit"}, {"2", "short"}};
  // Borders and padding take 7 of the 24 columns and id takes 2, which leaves 15 for the
  // description.
  const auto text = render_table(table, 24);
  const auto rows = split(text);
  for (const auto& row : rows) EXPECT_LE(zelvo_common::display_width(row), 24u) << row;
  EXPECT_EQ(rows.front(), "| id | description     |");
  EXPECT_EQ(rows[2], "| 1  | a rather long   |");
  EXPECT_EQ(rows[3], "|    | description     |");
  EXPECT_EQ(rows.back(), "| 2  | short           |");
  EXPECT_FALSE(text.ends_with('\n'));

  // Wide characters take two columns; a word longer than its column is cut.
  MarkdownTable wide;
  wide.header = {"\xE6\x97\xA5\xE6\x9C\xAC", "x"};
  wide.body = {{"abcdefghijklmnopqrstuvwxyz", "y"}};
  // Borders and padding take 7 of the 14 columns, so 7 are left for both cells and the 26 letters
  // have to be cut.
  for (const auto& row : split(render_table(wide, 14))) EXPECT_EQ(zelvo_common::display_width(row), 14u) << row;
}
