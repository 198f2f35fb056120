#pragma once

// A command text split into words, for command lines that users write in settings, option
// values and chat commands. Double quotes and single quotes group words; there is no escape
// character, so Windows paths such as C:\tools\srv.exe pass unchanged. A single quote opens a
// quoted part only at the start of a word, so that an apostrophe inside a word (it's) is kept.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_common {

inline constexpr std::string_view kUnmatchedQuote = "Unmatched quote in command";

// The words of `text`, never an empty one: Unicode white space outside quotes separates words,
// quotes are dropped. Fails with "Unmatched quote in command" when a quote is left open.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text);

}  // namespace zelvo_common
