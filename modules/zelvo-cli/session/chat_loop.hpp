#pragma once

// The interactive chat loop of a terminal session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace zelvo_cli {

// Runs the chat until the user leaves; `prompt`, when given, is the first input.
boost::asio::awaitable<CliResult> interactive(CliSession& session, std::optional<std::string> prompt,
                                              const output::Console& console);

}  // namespace zelvo_cli
