#pragma once

// The interactive chat loop of a terminal session: the plugins' session-start banners, then
// prompt after prompt with the context bar before each, until the user leaves; then the
// session-end hooks and the closing line.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_cli {

// Runs the chat until the user leaves; `prompt`, when given, is the first input.
boost::asio::awaitable<CliResult> interactive(CliSession& session, std::optional<std::string> prompt,
                                              const output::Console& console);

// What the loop does after one input.
enum class LoopStep { Continue, Exit };

// Reads one input and handles it (a slash command in place, or a turn). The error ends the
// session.
class LoopInput {
 public:
  virtual ~LoopInput() = default;
  virtual boost::asio::awaitable<std::expected<LoopStep, CliError>> next(
      CliSession& session, const std::vector<std::string>& conversation_lines) = 0;
};

using LoopInputFactory = std::function<std::expected<std::unique_ptr<LoopInput>, CliError>(CliSession&)>;

// The loop over any input: `interactive` gives it the line editor's.
boost::asio::awaitable<CliResult> run_chat_loop(CliSession& session, std::optional<std::string> prompt,
                                                const LoopInputFactory& make_input, const output::Console& console);

// The banner text of a session-start hook's output: a JSON object whose one "banner" member is
// a text that is not empty; nothing for anything else.
std::optional<std::string> parse_hook_banner(std::string_view output);

// The assistant message that records that the session-start hooks ran: it shows the banners (or
// holds nothing and is not shown), is never sent to the model, and carries the marker the agent
// looks for before running those hooks itself.
zelvo_provider_types::Message entry_hook_marker_message(const std::vector<std::string>& banners);

// Every line of every banner on standard output.
void print_hook_banners(const std::vector<std::string>& banners, const output::Console& console);

// The conversation as the prompt editor shows it: "## User: ..." or "## Assistant: ..." per
// visible message.
std::vector<std::string> conversation_lines(const std::vector<zelvo_provider_types::Message>& messages);

// The line before each prompt: the context bar and, with ZELVO_CLI_SHOW_COST, the cost line.
boost::asio::awaitable<CliResult> print_context_header(CliSession& session, const output::Console& console);

}  // namespace zelvo_cli
