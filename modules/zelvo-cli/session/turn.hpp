#pragma once

// One agent turn of a terminal session: the user's text is sent through the agent services and
// the reply stream is read to its end, printed as the session's output format says ("text":
// rendered as it streams; "json": one document at the end; "stream-json": one JSON line per
// event). Ctrl+C stops the turn; the conversation copy is then repaired so that it ends where
// the model can go on.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
// background start is waited for first (its failures printed; the waiting and ready lines only
// when `interactive`).
boost::asio::awaitable<CliResult> process_message(CliSession& session, zelvo_provider_types::Message message,
                                                  zelvo_common::CancellationToken cancel, bool interactive,
                                                  const output::Console& console);

// A line typed at the prompt: the history is saved first (`save_history`), then the message is
// added and its turn runs under the thinking spinner; after a successful turn the time it took
// is printed ("  ⏱ 3.27s").
boost::asio::awaitable<CliResult> process_user_message(CliSession& session, std::string text,
                                                       const std::function<void()>& save_history,
                                                       const output::Console& console);

// Sends the last message of the session's conversation and consumes the reply. In a headless
// run a stream error, an interruption ("Headless run interrupted") or a reply that ends in an
// error item is the turn's error; an interactive turn goes on after them.
boost::asio::awaitable<CliResult> process_agent_response(CliSession& session, zelvo_common::CancellationToken cancel,
                                                         bool interactive, const output::Console& console);

// A one-shot run without the chat loop: `prompt` as one user message, then the session-end
// hooks. Ctrl+C interrupts the turn.
boost::asio::awaitable<CliResult> headless(CliSession& session, std::string prompt, const output::Console& console);

// Tells the program set in ZELVO_STATUS_HOOK what the session does ("waiting", "thinking"): the
// hook's text, a space and the status run as a shell line on a thread of its own, not waited
// for. Nothing happens when the setting is absent; the command's failures are not looked at.
void notify_status_hook(std::string_view status);

// "3.27s" below a minute, "2m 05s" from a minute on.
std::string format_turn_duration(std::chrono::duration<double> elapsed);

// The JSON document of output format "json".
struct JsonOutputMetadata {
  output::TurnUsageTotals usage;
  std::string status = "completed";
};

std::string write_json_output(const std::vector<zelvo_provider_types::Message>& messages,
                              const JsonOutputMetadata& metadata);

// The statistics lines after a text-mode turn (`--stats`), on standard error: time to the first
// text, tokens per second and the output tokens of the last model call.
void print_turn_stats(const output::Console& console, std::chrono::steady_clock::time_point started,
                      std::optional<std::chrono::steady_clock::time_point> first_token,
                      const std::optional<zelvo::session::InferenceUsage>& last_usage);

// After an interrupted (`interrupt`) or failed turn: open tool requests get error answers, a
// user message left without a reply is taken back, and the assistant asks how to go on.
void repair_interrupted_turn(CliSession& session, bool interrupt, const output::Console& console);

// The result of a finished turn: an interactive turn always succeeds; a headless one fails with
// its stream error, with "Headless run interrupted" after a cancel, or with the text of the
// last message's error item.
std::optional<CliError> turn_outcome(bool interactive, bool cancelled, std::optional<CliError> stored_error,
                                     const CliSession& session);

// "\n" + text + "\n\n", styled on a terminal, plain with one more line break elsewhere.
void print_notice(const output::Console& console, std::string_view text, std::optional<output::Color> color,
                  bool dim);

// The log events of the tool calls a message starts and ends; `messages` (without the message)
// gives the names of the tools whose results come back.
void record_tool_metrics(const zelvo_provider_types::Message& message,
                         const std::vector<zelvo_provider_types::Message>& messages);

// The address of the first creditsExhausted notification that carries a "top_up_url".
std::optional<std::string> top_up_url(const zelvo_provider_types::Message& message);

// BEL on a terminal when ZELVO_CLI_BELL is true.
void ring_bell();

}  // namespace zelvo_cli
