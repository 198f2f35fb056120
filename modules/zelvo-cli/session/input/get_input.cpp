/*
 * Connects the prompt logic of read_input to the real line editor, the global configuration and
 * the caller's hooks. Each call fills an InputSteps with callbacks, and read_input decides which
 * of them run and in what order. A paste registry made for the call links the paste key, which
 * stores long text behind a placeholder, with the read step, which puts the text back once the
 * line is accepted.
 */
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform/raw_terminal.hpp"
#include "zelvo-cli/session/input/input_reading.hpp"
#include "zelvo-cli/session/input/line_editor.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

namespace {

constexpr std::string_view kPrompt = "> ";

// The first character of the key's text as the Ctrl chord names it.
char32_t key_char(std::string_view key) {
  // An empty setting and text that does not decode both fall back to Ctrl+J.
  if (key.empty()) return U'j';
  const auto decoded = zelvo_common::decode_char_at(key, 0);
  return decoded.code_point < 0 ? U'j' : static_cast<char32_t>(decoded.code_point);
}

// The handlers are stored in the editor, so they capture the shared pointers by value and keep the
// registry and cache alive for as long as they are held.
void bind_input_keys(LineEditor& editor, const std::shared_ptr<PasteRegistry>& pastes,
                     const std::shared_ptr<SharedCompletionCache>& cache, std::string_view newline_key) {
  // No console queue to look at here: the terminal marks pastes itself (bracketed paste) and the
  // editor hands one over whole, so Enter never arrives from inside a paste.
  editor.bind_key(key_chord(platform::Key::Paste), [pastes](const platform::KeyEvent& key, const EditorView&) {
    return KeyOutcome{KeyCommand::InsertText, register_paste(*pastes, key.text)};
  });
  const KeyHandler accept = [](const platform::KeyEvent&, const EditorView&) {
    return KeyOutcome{KeyCommand::Accept, {}};
  };
  editor.bind_key(key_chord(platform::Key::Enter), accept);
  editor.bind_key(ctrl_chord(U'm'), accept);
  editor.bind_key(ctrl_chord(key_char(newline_key)), [](const platform::KeyEvent&, const EditorView&) {
    return KeyOutcome{KeyCommand::InsertNewline, {}};
  });
  // on_ctrl_c takes the cache's lock itself and needs to know only whether the line is empty.
  // Arming the exit maps to a refresh, not an interrupt, so it takes a second press to leave.
  editor.bind_key(ctrl_chord(U'c'), [cache](const platform::KeyEvent&, const EditorView& view) {
    switch (on_ctrl_c(*cache, view.buffer.empty())) {
      case CtrlCAction::ClearBuffer: return KeyOutcome{KeyCommand::ClearBuffer, {}};
      case CtrlCAction::Interrupt: return KeyOutcome{KeyCommand::Interrupt, {}};
      case CtrlCAction::ArmExit: break;
    }
    return KeyOutcome{KeyCommand::Refresh, {}};
  });
}

}  // namespace

std::expected<InputResult, CliError> get_input(LineEditor& editor,
                                               const std::optional<std::vector<std::string>>& conversation_lines,
                                               const std::shared_ptr<SharedCompletionCache>& cache,
                                               const InputHooks& hooks, const output::Console& console) {
  auto& config = zelvo::config::Config::global();
  InputSteps steps;
  // A lookup that fails for whatever reason counts as not set. It is a callback, not a stored
  // value, because read_input asks for it a second time before composing.
  steps.prompt_editor_command = [&config]() -> std::optional<std::string> {
    auto value = config.get_param<std::string>("ZELVO_PROMPT_EDITOR");
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  steps.prompt_editor_always = [&config]() -> std::optional<bool> {
    auto value = config.get_param<bool>("ZELVO_PROMPT_EDITOR_ALWAYS");
    if (!value) return std::nullopt;
    return *value;
  };
  steps.compose = hooks.compose;
  steps.newline_key = hooks.newline_key ? hooks.newline_key() : std::string("j");
  steps.add_history = [&editor](const std::string& entry) -> std::expected<void, CliError> {
    // The history refuses only an entry equal to the newest one, which is no failure.
    editor.history().add(entry);
    return {};
  };

  auto pastes = std::make_shared<PasteRegistry>();
  // Capturing the locals by reference, even steps itself, is sound because read_input runs to
  // completion before this function returns. Keeping this callback beyond the call would leave it
  // dangling.
  steps.read_line = [&editor, &cache, &pastes, &steps]() -> std::expected<ReadLineResult, CliError> {
    if (!editor.helper()) return std::unexpected(CliError("Editor helper not set"));
    // Bound anew for every read, so the paste handler writes to this call's registry, the same one
    // expanded below.
    bind_input_keys(editor, pastes, cache, steps.newline_key);
    auto read = editor.read_line(kPrompt);
    if (!read) return std::unexpected(CliError(std::move(read.error())));
    switch (read->outcome) {
      case ReadOutcome::EndOfInput: return ReadLineResult{LineOutcome::EndOfInput, {}};
      case ReadOutcome::Interrupted: return ReadLineResult{LineOutcome::Interrupted, {}};
      case ReadOutcome::Line: break;
    }
    // register_paste writes entries under the exclusive lock; the shared lock covers the
    // expansion, which builds its own string before the lock is released.
    std::shared_lock lock(pastes->lock);
    return ReadLineResult{LineOutcome::Line, expand_placeholders(read->text, pastes->entries)};
  };
  return read_input(steps, conversation_lines, console);
}

}  // namespace zelvo_cli
