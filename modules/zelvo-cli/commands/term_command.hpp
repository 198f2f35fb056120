#pragma once

// `zelvo term`: one stored agent session per terminal window. `init` prints the shell snippet
// that exports the session's id as AGENT_SESSION_ID; `log` records a command line the shell ran
// (user-visible only, never a turn of its own); `run` resumes the session and asks the agent,
// with the command lines recorded since the last reply folded into the prompt; `info` prints a
// one-line status for a shell prompt. `log`, `run` and `info` find their session only through
// AGENT_SESSION_ID.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/commands/command_context.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo_cli {

inline constexpr std::string_view kAgentSessionIdVariable = "AGENT_SESSION_ID";
inline constexpr std::string_view kTermSessionName = "Zelvo Term Session";
inline constexpr std::string_view kTermHistoryWarning =
    "Warning: --dangerous-include-history is enabled. Recent shell commands will be sent to the configured model "
    "provider as context.";
inline constexpr std::string_view kTermLogSessionMissing =
    "AGENT_SESSION_ID not set. Initialize terminal integration with `zelvo term init <shell>` and reload your shell "
    "first.";
inline constexpr std::string_view kTermRunSessionMissing =
    "AGENT_SESSION_ID not set.\n\nInitialize terminal integration with `zelvo term init <shell>` in your shell "
    "profile, then restart or reload that shell.";
inline constexpr std::string_view kContextLimitZero = "ZELVO_CONTEXT_LIMIT must be greater than 0";
// The limit `info` assumes when the session's own cannot be found.
inline constexpr std::size_t kTermDefaultContextLimit = 128000;

// The failures of `log` and `run` in a shell that has no (readable) AGENT_SESSION_ID.
CliError term_log_session_missing();
CliError term_run_session_missing();

// The context limit of a known Bedrock model: the ids are compared with ASCII case ignored; most
// entries know none.
std::optional<std::size_t> bedrock_context_limit(std::string_view model_id);

// Where `context_limit_for_model` looks besides the configuration and the model tables.
struct ContextLimitSources {
  // The context size the stored settings of a local model give; none: nothing is known about
  // local models.
  std::function<std::optional<std::size_t>(std::string_view model)> local_model_context_size;
  // The custom providers folder; none: the one under the configuration directory.
  std::optional<std::filesystem::path> custom_providers_dir;
};

// The context limit of a provider's model: ZELVO_CONTEXT_LIMIT when set (0 fails with
// kContextLimitZero, a value that does not read with the configuration's error); otherwise the
// limit that the local model settings (provider exactly "local"), the Bedrock table (provider
// exactly "aws_bedrock") or the models of the custom provider of that id give for the model,
// then the canonical model registry, then 128000. Blocking: it reads configuration and provider
// files.
std::expected<std::size_t, CliError> context_limit_for_model(zelvo::config::Config& config, std::string_view provider,
                                                             std::string_view model,
                                                             const ContextLimitSources& sources = {});

// The message `log` stores for a command line: a user message created `created_ms` (milliseconds
// since the Unix epoch), holding the line exactly as given, shown to the user but not to the
// model, with a new "msg_" id.
zelvo_provider_types::Message recorded_command_message(std::string command, std::int64_t created_ms);

// In one transaction: the stored row of the session's message with this id and every message of
// the session stored after it are deleted; nothing when no message of the session has the id.
boost::asio::awaitable<zelvo::session::StoreResult<void>> truncate_conversation_from_message(
    zelvo::session::SessionStore& store, std::string session_id, std::string message_id);

// The user messages at the end of a conversation, newest first; none when the last message is
// not the user's.
std::vector<zelvo_provider_types::Message> trailing_user_messages(
    const std::vector<zelvo_provider_types::Message>& conversation);

// The prompt `run` sends: `prompt` alone, or, when the trailing messages (newest first) hold any
// that are not turn context, "<shell_history>\n", their texts oldest first joined with "\n",
// "\n</shell_history>\n\n" and `prompt`.
std::string term_run_prompt(const std::vector<zelvo_provider_types::Message>& trailing_newest_first,
                            std::string_view prompt);

// The model's name as the status line shows it: the text after the last "/", without a leading
// "zelvo-".
std::string term_model_label(std::string_view model_name);

// Five dots, one filled for every whole 20 percent of the limit that the tokens use (the percent
// rounded first, halves away from zero); none filled for a limit of 0, all five at most.
std::string context_dots(std::int64_t tokens, std::size_t limit);

// The whole command. Standard output gets the init script or the status line, standard error
// the history warning; `run` prints the agent's reply through the headless turn.
boost::asio::awaitable<CliResult> run_term_command(TermCommand command, const CommandContext& context);

}  // namespace zelvo_cli
