#pragma once

// "/prompts" and "/prompt": the prompts that the session's running extensions offer, listed, one
// described, or one run: its messages fetched with the given arguments, added to the
// conversation, and the last of them sent as the next turn.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/input/input_reading.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace zelvo_cli {

// Every failure is reported on the console; the listing always succeeds.
boost::asio::awaitable<CliResult> list_prompts_command(CliSession& session, std::optional<std::string> extension,
                                                       const output::Console& console);

// Errors end the session: for details, waiting for the extensions and getting their lease; for a
// run, the arguments object, storing the prompt's earlier messages and the turn.
boost::asio::awaitable<CliResult> prompt_command(CliSession& session, PromptCommandOptions options,
                                                 const output::Console& console);

}  // namespace zelvo_cli
