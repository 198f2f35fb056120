#pragma once

// One invocation of the command line: parse the arguments against the command tree into the
// command's record, then run the chosen command's body. Help, version and usage errors end the
// process after the parse, before the program's runtime starts, so that they start no thread
// and touch no file.

#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/commands/command_context.hpp"

namespace zelvo_cli {

// The primary word of the chosen top-level command ("session" for `s`), or "default_session"
// when none was given.
std::string command_label(const Cli& cli);

// What the parse step leads to: the command line's record, or the text to print with the exit
// status to end with.
using ParsedCommandLine = std::variant<Cli, args::Outcome>;
ParsedCommandLine parse_command_line(const std::vector<std::string>& argv);

// Prints a parse outcome (help, version or a usage error) where it belongs; its exit status is
// the process's.
int print_outcome(const args::Outcome& outcome, std::ostream& out, std::ostream& err);

// Runs the command the record chooses.
boost::asio::awaitable<CliResult> dispatch(Cli cli, const CommandContext& context);

// A command line that parsed: set up logging, then `dispatch` with the process's configuration,
// terminal, standard input and session store.
boost::asio::awaitable<CliResult> cli_main(Cli cli);

}  // namespace zelvo_cli
