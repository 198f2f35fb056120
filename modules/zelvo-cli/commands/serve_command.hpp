#pragma once

// `zelvo serve`: the agent as a loopback HTTP and WebSocket server for ACP clients, guarded by
// the shared secret and the origin check.

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> serve_command(commands::Serve serve);

}  // namespace zelvo_cli
