#pragma once

// The questions a turn puts to the user while its reply stream waits: what they use of the turn
// (`TurnPromptContext`), and the tool confirmation step. In an interactive turn the user allows,
// always allows, denies or cancels the tool call; a headless turn answers by the configured
// approval mode. The answer goes back to the agent services, and a cancel also ends the turn.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/message.hpp"

namespace platform {
class TerminalPrompts;
}

namespace zelvo_cli {

// What the reply loop does after a prompt step: read the next event (the message that carried
// the request is dropped), or end the turn.
enum class PromptStep : std::uint8_t { Continue, EndTurn };

using PromptStepResult = std::expected<PromptStep, CliError>;

// How reading one typed line ended.
enum class LineEnd : std::uint8_t { Line, InputEnded, Interrupted };

struct TypedLine {
  LineEnd end = LineEnd::Line;
  std::string text;  // without its line break
};

// Reads one line of the user's input; gives up with Interrupted once the token is cancelled.
// The error text when reading fails.
using LineReader = std::function<std::expected<TypedLine, std::string>(const zelvo_common::CancellationToken&)>;

// Lines of standard input, read byte by byte so that nothing after the line is taken from the
// line editor, and watching the token while no byte arrives.
LineReader stdin_line_reader();
// Lines of `in`, which must outlive the reader. A line holding the byte 0x03 is an interrupt.
LineReader stream_line_reader(std::istream& in);

// What the prompts of one turn use of that turn. The operations that belong to the turn itself
// (draining its stream, clearing its progress display) are handed in by the reply loop; an empty
// one does nothing.
struct TurnPromptContext {
  // Standard streams and prompts of the process: the prompts on the controlling terminal, lines
  // from standard input, the terminal checks of standard input and standard error, the
  // configured bell and notices on standard output.
  TurnPromptContext(output::Console console, zelvo_common::CancellationToken cancel, bool interactive);

  output::Console console;
  // The turn's token: cancelling it stops the turn in the agent services too.
  zelvo_common::CancellationToken cancel;
  bool interactive = false;
  bool stdin_is_terminal = false;
  bool stderr_is_terminal = false;
  std::shared_ptr<platform::TerminalPrompts> prompts;
  LineReader read_line;

  // Reads the rest of the turn's reply stream after its token was cancelled, keeping the
  // messages in the session's conversation copy without showing them.
  std::function<boost::asio::awaitable<void>()> drain_after_cancel;
  // Clears the turn's progress display (the tool servers' progress bars).
  std::function<void()> clear_progress;
  // Rings the terminal bell when the configuration asks for it.
  std::function<void()> ring_bell;
  // A notice on standard output: the text, its colour, dim or not.
  std::function<void(std::string_view text, std::optional<output::Color> color, bool dim)> print_notice;
};

// The confirmation step of the reply loop for a tool confirmation request of the turn. Errors:
// the prompt's failure, the agent's refusal of the answer, the store's failure to keep the
// cancelled call's response, and in a headless turn an approval mode that needs a user.
boost::asio::awaitable<PromptStepResult> confirm_tool_call(CliSession& session,
                                                           const zelvo_provider_types::ToolConfirmationData& request,
                                                           TurnPromptContext& turn);

// Shows the request and asks the user (the question waits on a blocking thread). Ctrl+C in the
// prompt answers cancel; any other failure of the prompt is the error.
boost::asio::awaitable<std::expected<zelvo_provider_types::Permission, CliError>> prompt_tool_confirmation(
    const zelvo_provider_types::ToolConfirmationData& request, TurnPromptContext& turn);

// The request as the user sees it before answering, on standard error: the provider's notice
// when there is one, then the tool's name and arguments as indented JSON, every line cleaned of
// escape sequences and control characters.
void render_tool_approval_request(const output::Console& console, std::string_view tool_name,
                                  const nlohmann::ordered_json& arguments, const std::optional<std::string>& prompt);

}  // namespace zelvo_cli
