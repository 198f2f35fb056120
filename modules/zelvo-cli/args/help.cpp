/*
 * Builds the usage line, the version line and the full help text of a command as strings, and
 * prints nothing itself. render_help puts the about text first, then the line from render_usage,
 * then gathers the visible subcommands and arguments as entries that render_listing lays out in
 * sections. All prose is broken into lines by wrap_text. The caller passes the path of words
 * leading to the command, and its length decides whether the version flags are mentioned. No state
 * is kept between calls.
 */
#include "zelvo-cli/args/help.hpp"

#include <algorithm>

namespace zelvo_cli::args {
namespace {

// Indent of help text in the stacked layout; render_listing lowers it to a quarter of the width on
// narrow output.
constexpr std::size_t long_layout_indent = 10;
// A left column wider than this puts the help text on the next line.
constexpr std::size_t max_left_column = 32;
// Below this many columns for the help text, the two-column layout is given up.
constexpr std::size_t min_help_column = 30;

std::string join_path(std::span<const std::string> path) {
  std::vector<std::string> parts(path.begin(), path.end());
  return join(parts, " ");
}

// Yields "<FILE>" for a value named FILE, or "<FILE>..." when the argument takes one or more.
std::string value_placeholder(const Arg& arg) {
  std::string out = "<" + arg.value_name() + ">";
  if (arg.is_one_or_more()) out += "...";
  return out;
}

// One entry of a listing: the left column and the help text beside it.
struct Entry {
  // Held without the two-space margin, which render_listing adds.
  std::string left;
  // Not yet wrapped; it may contain newlines, which wrap_text keeps as line breaks.
  std::string text;
};

std::string option_left(const Arg& arg) {
  std::string out;
  if (arg.short_name()) {
    out += "-";
    out += *arg.short_name();
    if (arg.long_name()) out += ", ";
  } else {
    // Four spaces stand in for "-x, ", so long names line up whether or not a short one precedes
    // them.
    out += "    ";
  }
  if (arg.long_name()) out += "--" + *arg.long_name();
  if (arg.takes_value()) out += " " + value_placeholder(arg);
  return out;
}

std::string positional_left(const Arg& arg) {
  std::string out = "<" + arg.value_name() + ">";
  if (arg.is_multiple()) out += "...";
  return out;
}

// The help text of an argument, followed by its visible aliases, its default and its words.
std::string arg_text(const Arg& arg, HelpDetail detail) {
  // Long detail falls back to the short help when no long help was given.
  std::string text = detail == HelpDetail::Long && !arg.long_help().empty() ? arg.long_help()
                                                                             : arg.help();
  std::vector<std::string> notes;
  std::vector<std::string> aliases;
  for (const auto& alias : arg.aliases()) aliases.push_back("--" + alias);
  for (char letter : arg.short_aliases()) aliases.push_back(std::string("-") + letter);
  if (!aliases.empty()) {
    notes.push_back((aliases.size() == 1 ? "(alias: " : "(aliases: ") + join(aliases, ", ") + ")");
  }
  if (arg.default_value()) notes.push_back("[default: " + *arg.default_value() + "]");
  if (const ValueSet* set = arg.value_set()) {
    notes.push_back("[accepted: " + join(set->names(), ", ") + "]");
  }
  // The notes follow the text on the same line, as in "Output format [default: json] [accepted:
  // json, text]". Long help that already spans several lines gets them as a paragraph of their
  // own, so they don't stick to its last line.
  if (!notes.empty()) {
    std::string tail = join(notes, " ");
    if (text.empty()) {
      text = tail;
    } else if (detail == HelpDetail::Long && text.find('\n') != std::string::npos) {
      text += "\n\n" + tail;
    } else {
      text += " " + tail;
    }
  }
  return text;
}

// Two columns, or with `detail` Long each entry's text on the lines below it.
void render_listing(std::string& out, std::string_view heading, const std::vector<Entry>& entries,
                    HelpDetail detail, std::size_t width) {
  if (entries.empty()) return;
  out += heading;
  out += ":\n";
  std::size_t left_width = 0;
  for (const auto& entry : entries) {
    // Oversized entries are left out of the measurement, so one long option can't push the text of
    // the others to the right. Left columns of 10, 14 and 40 characters give a left_width of 14.
    if (entry.left.size() <= max_left_column) left_width = std::max(left_width, entry.left.size());
  }
  // Margin, left column and a gap of two: a left_width of 14 puts the text at column 18, and two
  // columns then need a width of at least 48. That check also keeps width - column below from
  // wrapping around.
  const std::size_t column = 2 + left_width + 2;
  const bool two_columns = detail == HelpDetail::Short && width >= column + min_help_column;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (two_columns) {
      auto lines = wrap_text(entry.text, width - column);
      std::string line = "  " + entry.left;
      std::size_t first = 0;
      // Only entries that were too wide to be measured fail this test; their text starts on the
      // next line, at the same column. For the others the padding is at least the gap of two,
      // since left.size() is at most left_width.
      if (entry.left.size() <= left_width && !lines.empty()) {
        line += std::string(column - line.size(), ' ') + lines[0];
        first = 1;
      }
      out += line + "\n";
      for (std::size_t l = first; l < lines.size(); ++l) {
        out += lines[l].empty() ? "\n" : std::string(column, ' ') + lines[l] + "\n";
      }
    } else {
      out += "  " + entry.left + "\n";
      // A width of 80 gives an indent of 10, a width of 20 gives 5.
      const std::size_t indent = std::min(long_layout_indent, width / 4);
      for (const auto& line : wrap_text(entry.text, width > indent ? width - indent : 1)) {
        out += line.empty() ? "\n" : std::string(indent, ' ') + line + "\n";
      }
      // A blank line separates entries but doesn't follow the last one.
      if (detail == HelpDetail::Long && i + 1 < entries.size()) out += "\n";
    }
  }
}

}  // namespace

// Each newline ends a line, so "a\n" yields "a" and an empty line, and empty text yields one empty
// line. A width of 0 is treated as 1.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  if (width == 0) width = 1;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    // A line that fits is kept as written, so that aligned examples keep their columns.
    if (const auto last = paragraph.find_last_not_of(' '); last == std::string_view::npos || last < width) {
      lines.emplace_back(last == std::string_view::npos ? std::string_view() : paragraph.substr(0, last + 1));
      if (end == text.size()) break;
      start = end + 1;
      continue;
    }
    // Continuation lines repeat the indent of the paragraph. With width 10, "  alpha beta gamma"
    // becomes "  alpha", "  beta" and "  gamma", because "  alpha beta" would take 12 columns.
    const std::size_t indent = std::min(paragraph.find_first_not_of(' '), paragraph.size());
    const std::string lead(indent, ' ');
    std::string line = lead;
    bool has_word = false;
    std::size_t pos = indent;
    while (pos < paragraph.size()) {
      std::size_t word_end = paragraph.find(' ', pos);
      if (word_end == std::string_view::npos) word_end = paragraph.size();
      std::string_view word = paragraph.substr(pos, word_end - pos);
      if (!word.empty()) {
        // Breaking only after a word has been placed means a word longer than the width gets a
        // line to itself, uncut.
        if (has_word && line.size() + 1 + word.size() > width) {
          lines.push_back(line);
          line = lead;
          has_word = false;
        }
        if (has_word) line += ' ';
        line += word;
        has_word = true;
      }
      // Runs of spaces give empty words, which are skipped, so rewrapped text has single spaces
      // between words.
      pos = word_end + 1;
    }
    lines.push_back(has_word ? line : std::string());
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

std::string describe_arg(const Arg& arg) {
  if (arg.is_positional()) {
    std::string name = arg.value_name();
    // A default makes a required positional optional to type, hence "[NAME]" instead of "<NAME>".
    const bool needed = arg.is_required() && !arg.default_value();
    std::string out = needed ? "<" + name + ">" : "[" + name + "]";
    if (arg.is_multiple()) out += "...";
    return out;
  }
  // Relies on an option without a long name having a short one.
  std::string out = arg.long_name() ? "--" + *arg.long_name() : std::string("-") + *arg.short_name();
  if (arg.takes_value()) out += " " + value_placeholder(arg);
  return out;
}

// Required options are spelled out and the rest fold into [OPTIONS], as in "Usage: tool sync
// [OPTIONS] --key <K> <SRC> [DST]...". The automatic version flags count only for a path of one
// word, the root.
std::string render_usage(const Command& command, std::span<const std::string> path) {
  std::string out = "Usage: " + join_path(path);
  bool has_options = command.has_auto_help_long() || command.has_auto_help_short() ||
                     (path.size() == 1 && (command.has_auto_version_long() ||
                                           command.has_auto_version_short()));
  std::vector<std::string> required_options;
  std::vector<std::string> positionals;
  for (const auto& arg : command.args()) {
    if (arg.is_hidden()) continue;
    if (arg.is_positional()) {
      positionals.push_back(describe_arg(arg));
    } else if (arg.is_required() && !arg.default_value()) {
      required_options.push_back(describe_arg(arg));
    } else {
      has_options = true;
    }
  }
  if (has_options) out += " [OPTIONS]";
  for (const auto& part : required_options) out += " " + part;
  for (const auto& part : positionals) out += " " + part;
  if (!command.subcommands().empty()) {
    out += command.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string render_version(const Command& root) {
  return root.display_name() + " " + root.version().value_or("") + "\n";
}

std::string render_help(const Command& command, std::span<const std::string> path,
                        HelpDetail detail, std::size_t width) {
  std::string out;
  const std::string& about = detail == HelpDetail::Long && !command.long_about().empty()
                                 ? command.long_about()
                                 : command.about();
  // An empty about text adds no blank line either, so the output then starts with the usage line.
  if (!about.empty()) {
    for (const auto& line : wrap_text(about, width)) out += line + "\n";
    out += "\n";
  }
  out += render_usage(command, path) + "\n";

  std::vector<Entry> commands;
  for (const auto& sub : command.subcommands()) {
    if (sub.is_hidden()) continue;
    std::string text = sub.about();
    if (!sub.aliases().empty()) {
      std::string note = (sub.aliases().size() == 1 ? "(alias: " : "(aliases: ") +
                         join(sub.aliases(), ", ") + ")";
      text = text.empty() ? note : text + " " + note;
    }
    commands.push_back(Entry{sub.name(), text});
  }
  if (command.has_help_subcommand()) {
    commands.push_back(Entry{"help", "Show the help of this command or of the named subcommand"});
  }

  std::vector<Entry> positionals;
  std::vector<Entry> options;
  for (const auto& arg : command.args()) {
    if (arg.is_hidden()) continue;
    if (arg.is_positional()) {
      positionals.push_back(Entry{positional_left(arg), arg_text(arg, detail)});
    } else {
      options.push_back(Entry{option_left(arg), arg_text(arg, detail)});
    }
  }
  const bool help_long = command.has_auto_help_long();
  const bool help_short = command.has_auto_help_short();
  if (help_long || help_short) {
    // Spelled the way option_left would, including the four spaces before a lone long name.
    std::string left = help_short && help_long ? "-h, --help" : help_short ? "-h" : "    --help";
    options.push_back(Entry{left, "Show help (-h: summary, --help: in detail)"});
  }
  const bool root = path.size() <= 1;
  const bool version_long = root && command.has_auto_version_long();
  const bool version_short = root && command.has_auto_version_short();
  if (version_long || version_short) {
    std::string left = version_short && version_long ? "-V, --version"
                       : version_short               ? "-V"
                                                     : "    --version";
    options.push_back(Entry{left, "Show the version"});
  }

  // Pointers to the lists let the loop recognise the command list by address and pass Short for
  // it, which also leaves out blank lines between commands.
  const std::pair<std::string_view, const std::vector<Entry>*> sections[] = {
      {"Commands", &commands}, {"Arguments", &positionals}, {"Options", &options}};
  for (const auto& [heading, entries] : sections) {
    // Skipped before the newline is written, so an empty section leaves no gap.
    if (entries->empty()) continue;
    out += "\n";
    // Command lists stay in two columns: their texts are one line each.
    render_listing(out, heading, *entries, entries == &commands ? HelpDetail::Short : detail,
                   width);
  }
  return out;
}

}  // namespace zelvo_cli::args
