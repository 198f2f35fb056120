#pragma once

// Composing a prompt in the user's text editor, and editing a whole conversation as YAML. Each
// call writes a temporary file, runs the editor on it in the foreground (the terminal belongs to
// the editor until it exits), reads the file back and deletes it. Every call blocks its thread
// for as long as the editor runs: callers on the event loop hand them to blocking threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_cli::editor {

// The editor used when the user configured none.
inline constexpr std::string_view kDefaultEditor = "vi";

inline constexpr std::string_view kPromptEditorKey = "ZELVO_PROMPT_EDITOR";

// The prompt read back from the editor: surrounding white space removed, and whether anything is
// left of it.
struct EditedPrompt {
  std::string text;
  bool has_text = false;
  bool operator==(const EditedPrompt&) const = default;
};

// The editor command the user configured: the first of the setting ZELVO_PROMPT_EDITOR, the
// variable VISUAL and the variable EDITOR that is set and not empty. A setting that cannot be
// read counts as unset. The first form reads the process-wide configuration.
std::optional<std::string> configured_editor();
std::optional<std::string> configured_editor(const zelvo::config::Config& config);

// The configured editor command, or kDefaultEditor.
std::string editor_command();
std::string editor_command(const zelvo::config::Config& config);

// The program and arguments of an editor command. A command with a quote in it is split as the
// POSIX shell splits words (quotes, backslash escapes, "#" comments), without expansions; one
// without quotes is split at white space, backslashes staying as they are. Fails with
// "Invalid editor command: unmatched quotes in '<command>'" when a quote is left open or the
// command ends in a lone backslash. No words is not an error here.
std::expected<std::vector<std::string>, CliError> editor_words(std::string_view editor_command);

// Runs the editor on `file` and waits for it to exit: the program of the command, its arguments,
// then the file's path, without a shell, in the current directory, on the terminal's standard
// streams. Errors: "Empty editor command", the system's error when the program cannot be
// started, "Editor exited with non-zero status: <code>", "Editor was terminated by signal <n>".
std::expected<void, CliError> run_editor(std::string_view editor_command, const std::filesystem::path& file);

// The file the editor opens for a prompt: a heading, the place for the prompt with `start_text`
// (when not empty) already in it, and the conversation lines (given oldest first) newest first.
std::string prompt_template(const std::vector<std::string>& conversation_lines,
                            const std::optional<std::string>& start_text);

// The prompt in an edited template: what stands after the first "# Your prompt:" and before the
// first "# Recent conversation for context" after it (the whole text without that heading),
// without surrounding white space.
EditedPrompt prompt_from_edited_text(std::string_view text);

// Writes the template into a new temporary file "zelvo_prompt_XXXXXX.md", runs the editor on it
// and reads the prompt back. An empty prompt is not an error: has_text tells. Errors of the
// editor come back unchanged; file errors as the system's text.
std::expected<EditedPrompt, CliError> edit_prompt(std::string_view editor_command,
                                                  const std::vector<std::string>& conversation_lines,
                                                  std::optional<std::string> start_text);

// A conversation as one YAML document: a sequence of messages in their stored form.
std::expected<std::string, CliError> messages_to_yaml(const std::vector<zelvo_provider_types::Message>& messages);

// The messages of an edited YAML document, in order. Anything that does not read as a sequence of
// messages fails with "invalid YAML — session unchanged" over the reader's error.
std::expected<std::vector<zelvo_provider_types::Message>, CliError> messages_from_yaml(std::string_view text);

// Writes the messages as YAML into a new temporary file ".tmpXXXXXX.yaml", runs the editor on it
// and reads the edited messages back. An editor failure comes back under "failed to launch editor
// '<command>'". The first form runs editor_command().
std::expected<std::vector<zelvo_provider_types::Message>, CliError> edit_messages_as_yaml(
    std::vector<zelvo_provider_types::Message> messages);
std::expected<std::vector<zelvo_provider_types::Message>, CliError> edit_messages_as_yaml(
    std::vector<zelvo_provider_types::Message> messages, std::string_view editor_command);

}  // namespace zelvo_cli::editor
