#pragma once

// `zelvo acp`: the agent as an ACP server for one client on standard input and output.

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> acp_command(commands::Acp acp);

}  // namespace zelvo_cli
