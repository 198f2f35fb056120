/*
 * Decides what one round of user input means. read_input takes text from the prompt editor or from
 * the line editor, adds it to the history, and passes a typed line to parse_input_line, which
 * yields a slash command, an exit, a retry or a message. The paste functions swap long pasted text
 * for a short placeholder while editing and restore it afterwards, sharing a registry under its
 * lock. The terminal and editor are reached through the callbacks in InputSteps, while help and
 * notices are written straight to the console.
 */
#include "zelvo-cli/session/input/input_reading.hpp"

#include <array>
#include <mutex>
#include <ostream>

#include "platform/raw_terminal.hpp"
#include "zelvo-cli/session/completion/builtin_slash_commands.hpp"
#include "zelvo-common/shell_words.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_cli {

namespace {

using zelvo_common::trim_whitespace;

// The commands that have a help line of their own.
bool has_own_help_line(std::string_view name) {
  // help_text writes these lines by hand and skips the names when it lists the builtin commands. A
  // command given a handwritten line there must be added here, or it can show up twice.
  return name == "prompts" || name == "prompt" || name == "compact" || name == "clear" || name == "skills" ||
         name == "status";
}

constexpr std::string_view kEditorHelp =
    "Editor Input:\n"
    "  /edit opens your configured editor for composing prompts.\n"
    "  Use '/edit some text' to pre-fill the editor with initial text.\n"
    "  Previous conversation is included as markdown headings for context.\n"
    "  Configure editor: zelvo configure set zelvo_prompt_editor \"vim\"\n"
    "  Falls back to $VISUAL or $EDITOR if zelvo_prompt_editor is not set.\n"
    "  When zelvo_prompt_editor is set, the editor is used for every prompt by default.\n"
    "  To use inline prompts with on-demand /edit: zelvo configure set zelvo_prompt_editor_always false\n";

std::string shown_key(std::string_view key) {
  std::string out(key);
  // Only a single lowercase ASCII letter changes, "j" to "J"; anything else is shown as
  // configured.
  if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> whitespace_words(std::string_view text) {
  std::vector<std::string> words;
  for (auto piece : zelvo_common::split_whitespace(text)) words.emplace_back(piece);
  return words;
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::string_view separator) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += separator;
    out += words[i];
  }
  return out;
}

// Takes the word after the first "--extension". A flag with nothing after it, or text whose
// quoting does not parse, gives the unfiltered list.
input::ListPrompts parse_prompts(std::string_view rest) {
  const auto words = zelvo_common::split_shell_words(rest, zelvo_common::ShellComments::On);
  if (!words) return {};
  for (std::size_t i = 0; i + 1 < words->size(); ++i)
    if ((*words)[i] == "--extension") return input::ListPrompts{(*words)[i + 1]};
  return {};
}

// For "greet --info lang=en" the name is "greet", info is set and the arguments hold lang with
// "en". Words without "=" are ignored, a repeated key keeps its last value, and text that cannot
// be split gives the same empty options as no text.
PromptCommandOptions parse_prompt(std::string_view rest) {
  PromptCommandOptions options;
  const auto words = zelvo_common::split_shell_words(rest, zelvo_common::ShellComments::On).value_or(std::vector<std::string>{});
  if (words.empty()) return options;
  options.name = words.front();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    if (word == "--info") {
      options.info = true;
      continue;
    }
    // The first word is the prompt's name and is not read as an argument, even with "=" in it.
    if (i == 0) continue;
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    options.arguments.insert_or_assign(word.substr(0, eq), word.substr(eq + 1));
  }
  return options;
}

input::SwitchModel parse_model(std::string_view rest) {
  const auto text = trim_whitespace(rest);
  if (text.empty()) return {};
  // An empty provider string differs from no provider: it records that the flag was given without
  // a name.
  if (text == "--provider") return input::SwitchModel{std::string(), std::nullopt};
  constexpr std::string_view kProvider = "--provider ";
  if (starts_with(text, kProvider)) {
    const auto words = whitespace_words(text.substr(kProvider.size()));
    if (words.empty()) return {};
    input::SwitchModel request{words.front(), std::nullopt};
    // The remaining words form one model name, so "--provider acme big one" asks provider "acme"
    // for "big one". Runs of spaces shrink to one.
    if (words.size() > 1) request.model = join(words, 1, " ");
    return request;
  }
  return input::SwitchModel{std::nullopt, std::string(text)};
}

// Expects trimmed text. Commands with arguments are matched with their trailing space, so
// "/modelx" does not pass for "/model", and each substr offset has to follow its prefix's length.
// Commands answered here by printing return Retry, which leaves the caller nothing to carry out.
InputResult parse_slash_line(std::string_view t, const output::Console& console, std::string_view newline_key) {
  if (t == "/exit" || t == "/quit") return input::Exit{};
  if (t == "/help" || t == "/?") {
    console.out << help_text(newline_key);
    console.out.flush();
    return input::Retry{};
  }
  if (t == "/t") return input::ToggleTheme{};
  if (starts_with(t, "/t ")) {
    // Lowercased first, so "/t Dark" selects "dark"; the message for an unknown theme shows the
    // lowercased form too.
    std::string theme = zelvo_common::to_lower(trim_whitespace(t.substr(3)));
    if (theme == "light" || theme == "dark" || theme == "ansi") return input::SelectTheme{std::move(theme)};
    console.out << "Theme Unavailable: " << theme << " Available themes are: light, dark, ansi\n";
    console.out.flush();
    return input::Retry{};
  }
  if (t == "/prompts") return input::ListPrompts{};
  if (starts_with(t, "/prompts ")) return parse_prompts(t.substr(9));
  if (t == "/prompt") return input::PromptCommand{};
  if (starts_with(t, "/prompt ")) return input::PromptCommand{parse_prompt(t.substr(8))};
  if (starts_with(t, "/extension ")) return input::AddExtension{std::string(t.substr(11))};
  if (starts_with(t, "/builtin ")) return input::AddBuiltin{std::string(t.substr(9))};
  if (starts_with(t, "/mode ")) return input::GoToMode{std::string(t.substr(6))};
  if (t == "/model") return input::SwitchModel{};
  if (starts_with(t, "/model ")) return parse_model(t.substr(7));
  if (t == "/clear") return input::Clear{};
  if (t == "/new") return input::NewSession{};
  if (t == "/compact") return input::Compact{};
  if (t == "/skills") return input::ListSkills{};
  if (starts_with(t, "/skills ")) {
    // The offset keeps the space after "/skills", which splitting at whitespace drops.
    auto names = whitespace_words(t.substr(7));
    if (names.empty()) return input::ListSkills{};
    return input::UseSkills{std::move(names)};
  }
  if (t == "/r") return input::ToggleFullToolOutput{};
  if (t == "/edit") return input::EditPrompt{};
  if (starts_with(t, "/edit ")) {
    const auto text = trim_whitespace(t.substr(6));
    if (text.empty()) return input::EditPrompt{};
    return input::EditPrompt{std::string(text)};
  }
  // The old name still works: it prints the notice and then acts as /compact.
  if (t == "/summarize") {
    console.out << console.out_paint(
                       "⚠️  Note: /summarize has been renamed to /compact and will be removed in a future release.",
                       output::kYellow)
                << '\n';
    console.out.flush();
    return input::Compact{};
  }
  // A slash alone does not make a command. Text such as "/tmp/log is empty" matches nothing above
  // and goes out as a message with its slash.
  return input::UserMessage{std::string(t)};
}

}  // namespace

std::string help_text(std::string_view newline_key) {
  std::string modes;
  // The modes and the extra commands come from the shared tables, so an entry added there appears
  // in the help without a change here.
  for (const auto mode : kModeNames) {
    if (!modes.empty()) modes += ", ";
    modes += mode;
  }
  std::string extra;
  for (const auto& command : kBuiltinSlashCommands) {
    if (has_own_help_line(command.name)) continue;
    extra += "/";
    extra += command.name;
    extra += " - ";
    extra += command.description;
    extra += "\n";
  }
  std::string text =
      "Available commands:\n"
      "/exit or /quit - Exit the session\n"
      "/t - Toggle Light/Dark/Ansi theme\n"
      "/t <name> - Set theme directly (light, dark, ansi)\n"
      "/r - Toggle full tool output display (show complete tool parameters without truncation)\n"
      "/extension <command> - Add a stdio extension (format: ENV1=val1 command args...)\n"
      "/builtin <names> - Add builtin extensions by name (comma-separated)\n"
      "/prompts [--extension <name>] - List all available prompts, optionally filtered by extension\n"
      "/prompt <n> [--info] [key=value...] - Get prompt info or execute a prompt\n"
      "/mode <name> - Set the zelvo mode to use (" +
      modes +
      ")\n"
      "/model [name] - Show the current model, or switch models for this session while keeping the same provider\n"
      "/model --provider <name> [model] - Switch to a different provider (optionally specifying a model)\n"
      "/compact - Compact the current conversation to reduce context length while preserving key information.\n" +
      extra +
      "/status - Show session status: model, provider, mode, and token usage.\n"
      "/edit [text] - Open your prompt editor to compose a message. Optionally pre-fill with text.\n"
      "               Uses $ZELVO_PROMPT_EDITOR, $VISUAL, or $EDITOR (in that order).\n"
      "/skills - List available skills or enable skills by name (usage: /skills [<name>...])\n"
      "/? or /help - Display this help message\n"
      "/clear - Clears the current chat history\n"
      "/new - Start a fresh session in this process, keeping the current provider, model and extensions\n"
      "\n"
      "Navigation:\n"
      "Enter - Send message\n"
      "Ctrl+" +
      shown_key(newline_key) +
      " - Add a newline (configurable via ZELVO_CLI_NEWLINE_KEY)\n"
      "Ctrl+C - Clear current line if text is entered, otherwise exit the session\n"
      "Up/Down arrows - Navigate through command history\n"
      "ZELVO_CLI_BELL=true - Ring the terminal bell when Pelloran finishes a turn or needs approval\n";
  text += kEditorHelp;
  return text;
}

InputResult parse_input_line(std::string_view line, const output::Console& console, std::string_view newline_key) {
  // Tests the untrimmed line, so a leading space turns a command into a message: " /exit" is sent
  // as the text "/exit".
  if (!line.empty() && line.front() == '/') return parse_slash_line(trim_whitespace(line), console, newline_key);
  const auto text = trim_whitespace(line);
  if (text.empty()) return input::Retry{};
  // Both words have four letters, so longer text is never lowercased for the comparison. "QUIT"
  // exits, while "quit now" is a message.
  if (text.size() == 4) {
    const auto lowered = zelvo_common::ascii_lower(text);
    if (lowered == "quit" || lowered == "exit") return input::Exit{};
  }
  return input::UserMessage{std::string(text)};
}

// Expects line breaks already normalized to "\n". Trailing breaks do not count as lines: "a\nb\n"
// has one inner break and becomes "[Pasted 2 lines #1]" for id 1. Text without an inner break
// needs at least 400 characters, counted with its trailing breaks; at 399 there is no placeholder
// and the text is inserted as it is.
std::optional<std::string> paste_placeholder(std::string_view text, std::size_t id) {
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::size_t breaks = 0;
  for (const char c : body)
    if (c == '\n') ++breaks;
  if (breaks > 0) return "[Pasted " + std::to_string(breaks + 1) + " lines #" + std::to_string(id) + "]";
  const std::size_t chars = zelvo_common::char_count(text);
  if (chars < 400) return std::nullopt;
  return "[Pasted " + std::to_string(chars) + " chars #" + std::to_string(id) + "]";
}

std::string register_paste(PasteRegistry& registry, std::string_view pasted) {
  std::string text = platform::normalize_line_breaks(pasted);
  // Held from choosing the number to storing the entry, so two pastes cannot receive the same id.
  std::unique_lock lock(registry.lock);
  const std::size_t id = registry.issued + 1;
  auto placeholder = paste_placeholder(text, id);
  if (!placeholder) return text;
  // The number is used up only when a placeholder is made, so short pastes in between leave no
  // gaps.
  registry.issued = id;
  registry.entries.emplace_back(*placeholder, std::move(text));
  return *placeholder;
}

// Works from left to right, each time replacing the nearest placeholder at or after pos. Inserted
// text is not searched again, so pasted content that itself looks like a placeholder stays as it
// was pasted. A placeholder the user has edited no longer matches and remains in the line as
// ordinary text.
std::string expand_placeholders(std::string_view line,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return std::string(line);
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t best = std::string_view::npos;
    const std::pair<std::string, std::string>* found = nullptr;
    for (const auto& entry : entries) {
      // An empty placeholder would match at pos without moving it forward, and the loop would not
      // end.
      if (entry.first.empty()) continue;
      const auto at = line.find(entry.first, pos);
      // A failed find returns npos, which is never below best, so it cannot be chosen. At equal
      // positions the earlier entry wins.
      if (at < best) {
        best = at;
        found = &entry;
      }
    }
    if (!found) break;
    out.append(line.substr(pos, best - pos));
    out += found->second;
    pos = best + found->first.size();
  }
  if (pos < line.size()) out.append(line.substr(pos));
  return out;
}

bool use_prompt_editor(const std::optional<std::string>& editor_command, std::optional<bool> always) {
  // An explicit setting wins either way: false keeps the inline prompt even with an editor
  // configured. True without an editor still ends at the inline prompt, since read_input also
  // requires a command.
  if (always) return *always;
  return editor_command && !editor_command->empty();
}

std::expected<InputResult, CliError> read_input(const InputSteps& steps,
                                                const std::optional<std::vector<std::string>>& conversation_lines,
                                                const output::Console& console) {
  const auto editor = steps.prompt_editor_command ? steps.prompt_editor_command() : std::nullopt;
  const auto always = steps.prompt_editor_always ? steps.prompt_editor_always() : std::nullopt;
  if (use_prompt_editor(editor, always) && steps.compose) {
    // Read again: the setting may have changed while the choice was made.
    const auto command = steps.prompt_editor_command ? steps.prompt_editor_command() : std::nullopt;
    if (command && !command->empty()) {
      // A named empty list lets the conditional below yield a reference in both cases, so the
      // conversation is not copied.
      static const std::vector<std::string> kNoLines;
      auto composed = steps.compose(*command, conversation_lines ? *conversation_lines : kNoLines);
      if (!composed) return std::unexpected(std::move(composed.error()));
      // When the editor comes back without text, control falls through to the inline prompt.
      // Composed text is returned directly as a message and is not parsed, so "/exit" written in
      // the editor is sent, not obeyed.
      if (composed->has_text) {
        if (auto added = steps.add_history(composed->text); !added) return std::unexpected(std::move(added.error()));
        return InputResult{input::UserMessage{std::move(composed->text)}};
      }
    }
  }

  auto read = steps.read_line();
  if (!read) return std::unexpected(std::move(read.error()));
  // End of input and an interrupt both end the session, and whatever text came with them is
  // dropped.
  if (read->outcome != LineOutcome::Line) return InputResult{input::Exit{}};
  // Blank lines stay out of the history. Everything else is added before parsing, so slash
  // commands can be recalled as well.
  if (!trim_whitespace(read->text).empty()) {
    if (auto added = steps.add_history(read->text); !added) return std::unexpected(std::move(added.error()));
  }
  return parse_input_line(read->text, console, steps.newline_key);
}

// On an empty line the first press arms the exit and the next one interrupts. A press with text in
// the line clears it and disarms, so leaving then takes two more presses. The lock covers both the
// check and the change of the hint.
CtrlCAction on_ctrl_c(SharedCompletionCache& cache, bool buffer_empty) {
  std::unique_lock lock(cache.lock);
  if (!buffer_empty) {
    cache.cache.hint = HintState::Ready;
    return CtrlCAction::ClearBuffer;
  }
  if (cache.cache.hint == HintState::ExitArmed) return CtrlCAction::Interrupt;
  cache.cache.hint = HintState::ExitArmed;
  return CtrlCAction::ArmExit;
}

}  // namespace zelvo_cli
