#pragma once

// A command line split into words as a POSIX shell splits it, without expansions: blanks separate
// words, single quotes keep everything up to the next single quote, double quotes keep everything
// but a backslash before one of `$`, `` ` ``, `"`, `\` or a line break, and an unquoted backslash
// takes the next character as it is (a backslash before a line break joins the lines).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_common {

// Whether "#" at the start of a word begins a comment that runs to the end of the line.
enum class ShellComments { Off, On };

// None when a quote is left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text,
                                                          ShellComments comments = ShellComments::Off);

}  // namespace zelvo_common
