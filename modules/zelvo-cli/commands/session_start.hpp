#pragma once

// `zelvo session` without a subcommand: start a new chat session, resume a stored one, or fork a
// stored one into a new session (optionally after editing its conversation), then run the chat
// loop and record how the session went.

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/commands/command_context.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> run_session_start(commands::Session session, const CommandContext& context);

// Copies `source_id` into a new session: its name, directory, type, mode, settings and
// conversation. Whatever was created stays when a later step fails. The new session's id.
boost::asio::awaitable<std::expected<std::string, CliError>> fork_session(
    std::shared_ptr<zelvo::session::SessionStore> store, const std::string& source_id, const std::string& name);

// The stored conversation shown before the chat continues: "↻ N messages restored", then each
// message the user sees.
void show_session_history(const output::Console& console, const std::vector<zelvo_provider_types::Message>& messages,
                          bool debug);

}  // namespace zelvo_cli
