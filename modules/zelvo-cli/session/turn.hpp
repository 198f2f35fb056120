#pragma once

// One agent turn of a terminal session: the user's text is sent through the agent services and
// the reply stream is read to its end, printed as the session's output format says ("text":
// rendered as it streams; "json": one document at the end), with the tool confirmations a
// headless run answers by the configured approval mode.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/session/output/stream_json.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo_cli {

// Appends `message` to the session's conversation and runs the turn it starts. The extensions'
// background start is waited for first (its failures printed).
boost::asio::awaitable<CliResult> process_message(CliSession& session, zelvo_provider_types::Message message,
                                                  zelvo_common::CancellationToken cancel, bool interactive,
                                                  const output::Console& console);

// Sends the last message of the session's conversation and consumes the reply. In a headless
// run a stream error, an interruption ("Headless run interrupted") or a reply that ends in an
// error item is the turn's error.
boost::asio::awaitable<CliResult> process_agent_response(CliSession& session, zelvo_common::CancellationToken cancel,
                                                         bool interactive, const output::Console& console);

// A one-shot run without the chat loop: `prompt` as one user message, then the session-end
// hooks. Ctrl+C interrupts the turn.
boost::asio::awaitable<CliResult> headless(CliSession& session, std::string prompt, const output::Console& console);

// The JSON document of output format "json".
struct JsonOutputMetadata {
  output::TurnUsageTotals usage;
  std::string status = "completed";
};

// The statistics lines after a text-mode turn (`--stats`), on standard error: time to the first
// text, tokens per second and the output tokens of the last model call.
void print_turn_stats(const output::Console& console, std::chrono::steady_clock::time_point started,
                      std::optional<std::chrono::steady_clock::time_point> first_token,
                      const std::optional<zelvo::session::InferenceUsage>& last_usage);

std::string write_json_output(const std::vector<zelvo_provider_types::Message>& messages,
                              const JsonOutputMetadata& metadata);

}  // namespace zelvo_cli
