#pragma once

// `zelvo run`: one task from a text, an instruction file or standard input, run as one headless
// turn of a new, resumed or hidden session (or, with --interactive, as the first message of the
// chat loop).

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/commands/command_context.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> run_command(commands::Run run, const CommandContext& context);

}  // namespace zelvo_cli
