#pragma once

// Help pages, usage lines and the version line of a command tree. Everything is listed in
// definition order; hidden commands, arguments and aliases are never shown.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/args/command.hpp"

namespace zelvo_cli::args {

inline constexpr std::size_t default_help_width = 100;

enum class HelpDetail {
  Short,  // -h: the about and the one-line help texts
  Long,   // --help: the long about and long help texts where given
};

// `path` holds the names from the root to `command` (the root's name first, then the names of
// the subcommands chosen), for example {"example", "session", "list"}.
std::string render_help(const Command& command, std::span<const std::string> path,
                        HelpDetail detail, std::size_t width = default_help_width);

// "Usage: example session [OPTIONS] --new-name <NEW_NAME> <INPUT> [COMMAND]"
std::string render_usage(const Command& command, std::span<const std::string> path);

// The display name, one blank, the version and a line break.
std::string render_version(const Command& root);

// How an argument is named in usage lines and errors: "--name <NAME>", "-q", "<SPEC>",
// "[QUERY]" (an optional positional), "<PROMPT>..." (one or more).
std::string describe_arg(const Arg& arg);

// Breaks `text` into lines of at most `width` columns (words longer than that stay whole).
// Line breaks in the text are kept; a line's leading blanks indent its continuation lines.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace zelvo_cli::args
