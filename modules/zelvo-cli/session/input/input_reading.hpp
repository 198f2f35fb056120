#pragma once

// One line of the chat input turned into what the loop does with it: a message for the agent,
// one of the terminal's own slash commands with its arguments, the end of the session, or
// nothing (read again). Also the pieces of reading that do not need a terminal: the help text,
// the placeholders that stand for long pastes, and the choice between the prompt editor and the
// inline line editor.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/completion/completion_cache.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace zelvo_cli {

// "/prompt <name> [--info] [key=value...]".
struct PromptCommandOptions {
  std::string name;  // may be empty
  bool info = false;
  std::unordered_map<std::string, std::string> arguments;
  bool operator==(const PromptCommandOptions&) const = default;
};

namespace input {

struct UserMessage {
  std::string text;
  bool operator==(const UserMessage&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
struct AddExtension {
  std::string text;
  bool operator==(const AddExtension&) const = default;
};
struct AddBuiltin {
  std::string names;
  bool operator==(const AddBuiltin&) const = default;
};
struct ToggleTheme {
  bool operator==(const ToggleTheme&) const = default;
};
struct SelectTheme {
  std::string theme;  // "light", "dark" or "ansi"
  bool operator==(const SelectTheme&) const = default;
};
struct Retry {
  bool operator==(const Retry&) const = default;
};
struct ListPrompts {
  std::optional<std::string> extension;
  bool operator==(const ListPrompts&) const = default;
};
struct PromptCommand {
  PromptCommandOptions options;
  bool operator==(const PromptCommand&) const = default;
};
struct GoToMode {
  std::string mode;  // as typed, not trimmed
  bool operator==(const GoToMode&) const = default;
};
struct SwitchModel {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool operator==(const SwitchModel&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct NewSession {
  bool operator==(const NewSession&) const = default;
};
struct Compact {
  bool operator==(const Compact&) const = default;
};
struct ToggleFullToolOutput {
  bool operator==(const ToggleFullToolOutput&) const = default;
};
struct EditPrompt {
  std::optional<std::string> text;  // pre-fill of the editor
  bool operator==(const EditPrompt&) const = default;
};
struct ListSkills {
  bool operator==(const ListSkills&) const = default;
};
struct UseSkills {
  std::vector<std::string> names;
  bool operator==(const UseSkills&) const = default;
};

}  // namespace input

// One parsed input line.
using InputResult =
    std::variant<input::UserMessage, input::Exit, input::AddExtension, input::AddBuiltin, input::ToggleTheme,
                 input::SelectTheme, input::Retry, input::ListPrompts, input::PromptCommand, input::GoToMode,
                 input::SwitchModel, input::Clear, input::NewSession, input::Compact, input::ToggleFullToolOutput,
                 input::EditPrompt, input::ListSkills, input::UseSkills>;

// The approval modes as "/mode" names them, in the order they are listed.
inline constexpr std::string_view kModeNames[] = {"auto", "approve", "smart_approve", "chat"};

// The "/help" text. `newline_key` is the Ctrl key that inserts a line break ("j" by default); a
// letter is shown in upper case.
std::string help_text(std::string_view newline_key);

// A line as read (untrimmed). The help, the unknown-theme message and the "/summarize" note are
// printed on the console's output as the line asks for them.
InputResult parse_input_line(std::string_view line, const output::Console& console, std::string_view newline_key);

// --- pastes ---------------------------------------------------------------------------------------

// The pastes of one read: each placeholder with the text it stands for, in the order of the
// pastes, and how many placeholders were issued. Shared by the key handler that writes it and the
// reader that expands the line.
struct PasteRegistry {
  std::shared_mutex lock;
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t issued = 0;
};

// "[Pasted 3 lines #1]" for a text with line breaks (trailing ones not counted), "[Pasted 412
// chars #1]" for one without that has 400 characters or more (trailing line breaks counted);
// none for a shorter single line, which is inserted as it is.
std::optional<std::string> paste_placeholder(std::string_view text, std::size_t id);

// What a paste puts into the line: its placeholder (registered) or, without one, the text.
std::string register_paste(PasteRegistry& registry, std::string_view pasted);

// The line with every registered placeholder it still holds replaced by its pasted text; earliest
// occurrence first, the entry registered first on a tie. Edited placeholders stay as typed.
std::string expand_placeholders(std::string_view line, const std::vector<std::pair<std::string, std::string>>& entries);

// --- reading --------------------------------------------------------------------------------------

// Whether the prompt editor takes this input: ZELVO_PROMPT_EDITOR_ALWAYS true, or unset with an
// editor command that is set and not empty.
bool use_prompt_editor(const std::optional<std::string>& editor_command, std::optional<bool> always);

// The prompt editor's answer: the composed text, trimmed, and whether there is one.
struct ComposedPrompt {
  std::string text;
  bool has_text = false;
};

enum class LineOutcome { Line, EndOfInput, Interrupted };
struct ReadLineResult {
  LineOutcome outcome = LineOutcome::Line;
  std::string text;
};

// What reading one input needs from outside: the settings, the prompt editor, the line editor's
// read (placeholders already expanded) and its in-memory history.
struct InputSteps {
  std::function<std::optional<std::string>()> prompt_editor_command;  // ZELVO_PROMPT_EDITOR
  std::function<std::optional<bool>()> prompt_editor_always;          // ZELVO_PROMPT_EDITOR_ALWAYS
  std::function<std::expected<ComposedPrompt, CliError>(const std::string& command,
                                                        const std::vector<std::string>& conversation_lines)>
      compose;
  std::function<std::expected<ReadLineResult, CliError>()> read_line;
  std::function<std::expected<void, CliError>(const std::string& entry)> add_history;
  std::string newline_key = "j";
};

// One input: the prompt editor when it is to be used and gives text (sent as it is, no slash
// commands), else one line of the line editor, added to the history when not blank and parsed.
std::expected<InputResult, CliError> read_input(const InputSteps& steps,
                                                const std::optional<std::vector<std::string>>& conversation_lines,
                                                const output::Console& console);

// Ctrl+C while a line is read: a line with text is emptied (and the hint made ready again); on an
// empty line the first press arms the exit (the hint says so) and the second ends the read.
enum class CtrlCAction { ClearBuffer, ArmExit, Interrupt };
CtrlCAction on_ctrl_c(SharedCompletionCache& cache, bool buffer_empty);

class LineEditor;

// What reading an input needs besides the line editor.
struct InputHooks {
  // The character of the Ctrl key that inserts a line break, read anew for every input.
  std::function<std::string()> newline_key;
  // The prompt editor on the editor command, with the conversation lines and no initial text.
  std::function<std::expected<ComposedPrompt, CliError>(const std::string& command,
                                                        const std::vector<std::string>& conversation_lines)>
      compose;
};

// The next input of the chat: binds this read's keys (Enter, the line-break key, Ctrl+C, pastes),
// then reads as `read_input` does. Blocks until the user has answered: coroutines call it through
// run_blocking. Fails with "Editor helper not set" when the editor has no completion helper.
std::expected<InputResult, CliError> get_input(LineEditor& editor,
                                               const std::optional<std::vector<std::string>>& conversation_lines,
                                               const std::shared_ptr<SharedCompletionCache>& cache,
                                               const InputHooks& hooks, const output::Console& console);

}  // namespace zelvo_cli
