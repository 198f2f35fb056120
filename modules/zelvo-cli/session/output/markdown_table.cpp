/*
 * Finds a Markdown table in a text and lays it out again as a grid of aligned, wrapped columns.
 * The steps run in order: markdown_lines cuts the text into views, find_table gives the range of
 * rows, build_table turns them into cells and alignments, and render_table measures, shares out
 * the width and draws. Widths are display columns, not bytes, from measuring to padding. No state
 * is kept between calls, but the views need the text to stay alive.
 */
#include "zelvo-cli/session/output/markdown_table.hpp"

#include <algorithm>
#include <numeric>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_cli::output {

namespace {

using zelvo_common::display_width;
using zelvo_common::trim_whitespace;

bool is_table_row(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|';
}

bool is_fence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// The cells of a row: trimmed, every leading and trailing "|" stripped, split at each "|",
// each cell trimmed.
std::vector<std::string> row_cells(std::string_view line) {
  // "| a | b |" gives "a" and "b". A line of bars alone still gives one empty cell, so the
  // separator tests never pass on an empty list.
  std::string_view inner = trim_whitespace(line);
  while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
  std::vector<std::string> cells;
  for (std::size_t from = 0;;) {
    const std::size_t bar = inner.find('|', from);
    cells.emplace_back(trim_whitespace(inner.substr(from, bar == std::string_view::npos ? bar : bar - from)));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return cells;
}

// The second line of a run: every cell non-empty and made of "-", ":" and spaces only.
bool is_separator_line(std::string_view line) {
  // Looser than is_separator_row: "| : |" passes here, but build_table then keeps it as data
  // because it has no "-".
  for (const auto& cell : row_cells(line)) {
    if (cell.empty() || cell.find_first_not_of("-: ") != std::string::npos) return false;
  }
  return true;
}

// A row of the table that sets the alignments: every cell non-empty, of "-" and ":" only, with a
// "-" among them.
bool is_separator_row(const std::vector<std::string>& cells) {
  return std::ranges::all_of(cells, [](const std::string& cell) {
    return !cell.empty() && cell.find_first_not_of("-:") == std::string::npos && cell.find('-') != std::string::npos;
  });
}

// Splits the text into lines of at most `width` columns: at spaces where it can, inside a word
// when a word alone is too wide.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  const auto push_line = [&] {
    lines.push_back(std::move(line));
    line.clear();
    line_width = 0;
  };
  for (auto word : zelvo_common::split_whitespace(text)) {
    std::size_t word_width = display_width(word);
    // The 1 is the joining space: two words of 4 columns share a line from width 9 on.
    if (line_width > 0 && line_width + 1 + word_width <= width) {
      line += ' ';
      line += word;
      line_width += 1 + word_width;
      continue;
    }
    if (line_width > 0) push_line();
    // "abcdef" at width 4 pushes "abcd" and leaves "ef" as the open line, which the next word may
    // join.
    while (word_width > width) {
      // As many whole characters as fit, at least one.
      std::size_t cut = 0, cut_width = 0;
      while (cut < word.size()) {
        const std::size_t size = std::max<std::size_t>(1, zelvo_common::decode_char_at(word, cut).size);
        const std::size_t w = display_width(word.substr(cut, size));
        // `cut > 0` lets the first character through whatever its width. A two-column character at
        // width 1 thus makes a line that is too wide, not an endless loop.
        if (cut > 0 && cut_width + w > width) break;
        cut += size;
        cut_width += w;
      }
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      word_width = display_width(word);
    }
    line = std::string(word);
    line_width = word_width;
  }
  // Empty text gives one empty line, so a blank cell still has a line to draw.
  if (line_width > 0 || lines.empty()) push_line();
  return lines;
}

// Content widths that fit `available` columns: the narrow columns keep their width, the wide
// ones share what is left evenly (each at least one column).
std::vector<std::size_t> fit_widths(std::vector<std::size_t> natural, std::size_t available) {
  const std::size_t total = std::accumulate(natural.begin(), natural.end(), std::size_t{0});
  if (total <= available || natural.empty()) return natural;
  std::vector<std::size_t> order(natural.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Narrow columns are settled first, and what they leave unused raises the share of the rest. For
  // natural widths 3, 20 and 30 in 34 columns, the first share is 34 / 3 = 11, so 3 is kept and 31
  // are left; the next is 31 / 2 = 15, too little for 20, so the last two get 16 and 15.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return natural[a] < natural[b]; });
  std::vector<std::size_t> widths(natural.size(), 1);
  // Raised to the number of table columns so that no share is 0; the widths may then add up to
  // more than `available`.
  std::size_t left = std::max(available, natural.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t remaining = order.size() - k;
    const std::size_t share = left / remaining;
    const std::size_t column = order[k];
    if (natural[column] <= share) {
      widths[column] = std::max<std::size_t>(1, natural[column]);
      left -= widths[column];
      continue;
    }
    // This column and every wider one get an even share, the remainder to the first of them.
    std::size_t extra = left - share * remaining;
    // Being sorted, these columns all need at least share + 1, so the extra column is not wasted
    // on any of them.
    for (std::size_t j = k; j < order.size(); ++j) {
      widths[order[j]] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
      if (extra > 0) --extra;
    }
    break;
  }
  return widths;
}

std::string aligned(const std::string& text, std::size_t width, ColumnAlignment alignment) {
  const std::size_t used = display_width(text);
  // Text that is too wide gets no padding; a bare subtraction would wrap round, the type being
  // unsigned.
  const std::size_t pad = width > used ? width - used : 0;
  switch (alignment) {
    case ColumnAlignment::Right:
      return std::string(pad, ' ') + text;
    case ColumnAlignment::Centre:
      // An odd rest goes to the right: a pad of 3 is 1 before and 2 after.
      return std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
    case ColumnAlignment::Left:
      break;
  }
  return text + std::string(pad, ' ');
}

}  // namespace

// ":--" is Left, "--:" Right and ":-:" Centre. A lone ":" is both first and last character, so it
// is Centre too.
ColumnAlignment column_alignment(std::string_view separator_cell) {
  const std::string_view cell = trim_whitespace(separator_cell);
  if (cell.empty()) return ColumnAlignment::Left;
  if (cell.front() == ':') return cell.back() == ':' ? ColumnAlignment::Centre : ColumnAlignment::Left;
  return cell.back() == ':' ? ColumnAlignment::Right : ColumnAlignment::Left;
}

// The views point into `text`, and print_markdown relies on their addresses to find its place. A
// final line feed adds no empty line: "a\n" is one line.
std::vector<std::string_view> markdown_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t feed = text.find('\n', from);
    std::string_view line = text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    from = feed + 1;
  }
  return lines;
}

std::optional<TableRun> find_table(const std::vector<std::string_view>& lines) {
  bool fenced = false;
  std::optional<TableRun> run;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = trim_whitespace(lines[i]);
    if (is_fence(trimmed)) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (is_table_row(trimmed)) {
      if (!run) {
        run = TableRun{i, i};
      } else {
        run->last = i;
      }
    } else if (run) {
      break;
    }
  }
  // Needing two rows also guarantees that lines[first + 1] exists before it is read.
  if (!run || run->last <= run->first || !is_separator_line(lines[run->first + 1])) return std::nullopt;
  return run;
}

MarkdownTable build_table(const std::vector<std::string_view>& lines, TableRun run) {
  MarkdownTable table;
  std::vector<std::vector<std::string>> data;
  bool separator_seen = false;
  for (std::size_t i = run.first; i <= run.last && i < lines.size(); ++i) {
    auto cells = row_cells(lines[i]);
    if (is_separator_row(cells)) {
      // Separator rows are left out of the data, and the last one seen sets the alignments.
      table.alignments.clear();
      for (const auto& cell : cells) table.alignments.push_back(column_alignment(cell));
      separator_seen = true;
    } else {
      data.push_back(std::move(cells));
    }
  }
  // With separator rows alone, the header and body stay empty and render_table returns an empty
  // string.
  if (data.empty()) return table;
  if (!separator_seen) table.alignments.assign(data.front().size(), ColumnAlignment::Left);
  table.header = std::move(data.front());
  table.body.assign(std::make_move_iterator(data.begin() + 1), std::make_move_iterator(data.end()));
  return table;
}

std::string render_table(const MarkdownTable& table, std::size_t width) {
  std::size_t columns = table.header.size();
  // The longest row sets the column count; add_row gives shorter ones blank cells.
  for (const auto& row : table.body) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  std::vector<std::size_t> natural(columns, 0);
  const auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < row.size(); ++c) natural[c] = std::max(natural[c], display_width(row[c]));
  };
  measure(table.header);
  for (const auto& row : table.body) measure(row);
  // "| " before each column, " " after it, and the closing "|".
  const std::size_t borders = 3 * columns + 1;
  // Three columns need 3 * 3 + 1 = 10 for borders, leaving 70 of 80. When the borders alone fill
  // the width, each column gets 1, which also avoids an unsigned wrap.
  const auto widths = fit_widths(natural, width > borders ? width - borders : columns);

  const auto alignment_of = [&](std::size_t c) {
    return c < table.alignments.size() ? table.alignments[c] : ColumnAlignment::Left;
  };
  std::vector<std::string> out;
  const auto add_row = [&](const std::vector<std::string>& row) {
    std::vector<std::vector<std::string>> wrapped(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      // All cells are wrapped before drawing, since the tallest one sets how many lines the row
      // takes; shorter cells are blank below their text.
      wrapped[c] = wrap(c < row.size() ? std::string_view(row[c]) : std::string_view(), widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t line = 0; line < height; ++line) {
      std::string text = "|";
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string cell = line < wrapped[c].size() ? wrapped[c][line] : std::string();
        text += ' ' + aligned(cell, widths[c], alignment_of(c)) + " |";
      }
      out.push_back(std::move(text));
    }
  };
  add_row(table.header);
  std::string rule = "|";
  // The 2 covers the spaces on either side of a cell, keeping the bars in line with the rows.
  for (std::size_t c = 0; c < columns; ++c) rule += std::string(widths[c] + 2, '-') + "|";
  out.push_back(std::move(rule));
  for (const auto& row : table.body) add_row(row);

  // No line feed at the end: print_markdown adds one only when the source had one there.
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  return text;
}

}  // namespace zelvo_cli::output
