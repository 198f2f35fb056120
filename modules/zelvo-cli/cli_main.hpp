#pragma once

// One invocation of the command line: parse the arguments against the command tree, then run the
// chosen command's body. Help, version and usage errors end the process after the parse.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/cli_error.hpp"

namespace zelvo_cli {

// The primary word of the chosen top-level command ("session" for `s`), or "default_session"
// when none was given.
std::string command_label(const args::Matches& matches);

// What the parse step leads to: the matches of a command line to run, or the text to print with
// the exit status to end with.
using ParsedCommandLine = std::variant<args::Matches, args::Outcome>;
ParsedCommandLine parse_command_line(const std::vector<std::string>& argv);

// Runs the command the matches choose. `out` receives the command's output, `err` its warnings.
boost::asio::awaitable<CliResult> dispatch(args::Matches matches, std::ostream& out, std::ostream& err);

// Prints a parse outcome (help, version or a usage error) where it belongs; its exit status is
// the process's.
int print_outcome(const args::Outcome& outcome, std::ostream& out, std::ostream& err);

// A command line that parsed: set up logging, then `dispatch`. The parse runs before the program's
// runtime starts, so that help, version and usage errors start no thread and touch no file.
boost::asio::awaitable<CliResult> cli_main(args::Matches matches, std::ostream& out, std::ostream& err);

}  // namespace zelvo_cli
