#include "zelvo-cli/session/editor/prompt_editor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <ranges>
#include <system_error>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/temp_file.hpp"
#include "zelvo-common/command_words.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/shell_words.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli::editor {

namespace {

using zelvo_provider_types::Message;

constexpr std::string_view kTemplateHeading = "# Pelloran Prompt Editor";
constexpr std::string_view kPromptHeading = "# Your prompt:";
constexpr std::string_view kConversationHeading = "# Recent conversation for context (newest first):";
// Matched without its "(newest first):", so that a heading the user shortened still ends the
// prompt.
constexpr std::string_view kConversationMarker = "# Recent conversation for context";
constexpr std::string_view kInvalidYaml = "invalid YAML — session unchanged";

CliError system_error(std::error_code ec) { return CliError(ec.message()); }

// The program to start for the first word: a word with a slash as it is, a bare name looked up
// in PATH.
std::expected<std::string, std::error_code> program_path(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const std::string path_list = platform::get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  if (auto found = platform::find_executable(word, path_list)) return found->string();
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// While the editor has the terminal, the interrupt and quit keys are the editor's: the agent
// ignores them, as a shell does for the program it waits for, and takes its own handlers back
// afterwards.
class TerminalKeysLeftToChild {
 public:
  TerminalKeysLeftToChild() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~TerminalKeysLeftToChild() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  TerminalKeysLeftToChild(const TerminalKeysLeftToChild&) = delete;
  TerminalKeysLeftToChild& operator=(const TerminalKeysLeftToChild&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

// One editor at a time: the terminal and the signal dispositions above are the process's.
std::mutex& editor_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts the program in the agent's own process group (the terminal's foreground group), on the
// agent's standard streams and environment, and waits for it. The wait status.
std::expected<int, std::error_code> run_in_foreground(const std::vector<std::string>& words) {
  auto program = program_path(words.front());
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> args = words;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto& [name, value] : platform::environment_snapshot()) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  // Only the three standard streams reach the editor; every signal is at its default and none is
  // blocked, whatever the agent ignores (SIGPIPE) or blocks.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::lock_guard lock(editor_mutex());
  TerminalKeysLeftToChild keys;
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::system_category()));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return status;
}

// One element of the edited sequence. An empty entry ("-" alone) reads as an empty mapping, which
// is then refused for what it lacks.
zelvo_common::ReadResult<Message> read_yaml_message(const zelvo_common::JsonNode& node) {
  if (node.is_null()) return zelvo_provider_types::read_message(zelvo_common::JsonNode::object());
  return zelvo_provider_types::read_message(node);
}

}  // namespace

std::optional<std::string> configured_editor(const zelvo::config::Config& config) {
  if (auto configured = config.get_param<std::string>(kPromptEditorKey); configured && !configured->empty()) {
    return std::move(*configured);
  }
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (auto value = platform::get_env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> configured_editor() { return configured_editor(zelvo::config::Config::global()); }

std::string editor_command(const zelvo::config::Config& config) {
  return configured_editor(config).value_or(std::string(kDefaultEditor));
}

std::string editor_command() { return editor_command(zelvo::config::Config::global()); }

std::expected<std::vector<std::string>, CliError> editor_words(std::string_view editor_command) {
  if (editor_command.find_first_of("\"'") == std::string_view::npos) {
    // Without quotes, backslashes belong to the words (paths such as C:\tools\edit.exe).
    auto words = zelvo_common::split_command_line(editor_command);
    if (words) return std::move(*words);
  } else if (auto words = zelvo_common::split_shell_words(editor_command, zelvo_common::ShellComments::On)) {
    return std::move(*words);
  }
  return std::unexpected(
      CliError("Invalid editor command: unmatched quotes in '" + std::string(editor_command) + "'"));
}

std::expected<void, CliError> run_editor(std::string_view editor_command, const std::filesystem::path& file) {
  auto words = editor_words(editor_command);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return std::unexpected(CliError("Empty editor command"));
  words->push_back(file.string());

  auto status = run_in_foreground(*words);
  if (!status) return std::unexpected(system_error(status.error()));
  if (WIFEXITED(*status)) {
    const int code = WEXITSTATUS(*status);
    if (code != 0) return std::unexpected(CliError("Editor exited with non-zero status: " + std::to_string(code)));
    return {};
  }
  if (WIFSIGNALED(*status)) {
    return std::unexpected(CliError("Editor was terminated by signal " + std::to_string(WTERMSIG(*status))));
  }
  return std::unexpected(CliError("Editor ended with an unknown status"));
}

std::string prompt_template(const std::vector<std::string>& conversation_lines,
                            const std::optional<std::string>& start_text) {
  std::string text;
  text.append(kTemplateHeading).append("\n\n");
  text.append(kPromptHeading).append("\n\n");
  if (start_text && !start_text->empty()) text.append(*start_text).append("\n");
  if (!conversation_lines.empty()) {
    text.append(kConversationHeading).append("\n\n");
    for (const auto& line : conversation_lines | std::views::reverse) text.append(line).append("\n");
    text.append("\n");
  }
  return text;
}

EditedPrompt prompt_from_edited_text(std::string_view text) {
  std::string_view prompt = text;
  if (const auto heading = text.find(kPromptHeading); heading != std::string_view::npos) {
    prompt = text.substr(heading + kPromptHeading.size());
    if (const auto context = prompt.find(kConversationMarker); context != std::string_view::npos) {
      prompt = prompt.substr(0, context);
    }
  }
  std::string trimmed(zelvo_common::trim_whitespace(prompt));
  const bool has_text = !trimmed.empty();
  return EditedPrompt{std::move(trimmed), has_text};
}

std::expected<EditedPrompt, CliError> edit_prompt(std::string_view editor_command,
                                                  const std::vector<std::string>& conversation_lines,
                                                  std::optional<std::string> start_text) {
  auto file = platform::TempFile::create("zelvo_prompt_", ".md", prompt_template(conversation_lines, start_text));
  if (!file) return std::unexpected(system_error(file.error()));
  auto edited = run_editor(editor_command, file->path());
  if (!edited) return std::unexpected(std::move(edited.error()));
  auto text = platform::read_regular_file(file->path());
  if (!text) return std::unexpected(system_error(text.error()));
  // An editor that saved in another encoding loses the odd character, not the whole prompt.
  return prompt_from_edited_text(zelvo_common::to_valid_utf8(*text));
}

std::expected<std::string, CliError> messages_to_yaml(const std::vector<Message>& messages) {
  zelvo_common::YamlValueWriter writer;
  writer.begin_array();
  for (const auto& message : messages) write_json(writer, message);
  writer.end_array();
  // The text must read back: a file the editor opens that could never be loaded again would only
  // show up as a failure after the user's edit.
  auto text = zelvo_common::write_yaml_read_back(writer.take());
  if (!text) return std::unexpected(CliError("failed to write the conversation as YAML", {std::move(text.error())}));
  return std::move(*text);
}

std::expected<std::vector<Message>, CliError> messages_from_yaml(std::string_view text) {
  const auto refused = [](std::string cause) { return std::unexpected(CliError(std::string(kInvalidYaml), {cause})); };
  if (!zelvo_common::is_valid_utf8(text)) return refused("the edited file is not valid UTF-8");
  auto document = zelvo_common::parse_yaml(text);
  if (!document) return refused(std::move(document.error()));
  auto messages = zelvo_common::read_from_yaml(
      *document, [](const zelvo_common::JsonNode& root) -> zelvo_common::ReadResult<std::vector<Message>> {
        return zelvo_common::read_list<Message>(root, read_yaml_message);
      });
  if (!messages) return refused(std::move(messages.error()));
  return std::move(*messages);
}

std::expected<std::vector<Message>, CliError> edit_messages_as_yaml(std::vector<Message> messages,
                                                                    std::string_view editor_command) {
  auto yaml = messages_to_yaml(messages);
  if (!yaml) return std::unexpected(std::move(yaml.error()));
  auto file = platform::TempFile::create(".tmp", ".yaml", *yaml);
  if (!file) return std::unexpected(system_error(file.error()));
  if (auto edited = run_editor(editor_command, file->path()); !edited) {
    return std::unexpected(
        with_context(std::move(edited.error()), "failed to launch editor '" + std::string(editor_command) + "'"));
  }
  auto text = platform::read_regular_file(file->path());
  if (!text) return std::unexpected(system_error(text.error()));
  return messages_from_yaml(*text);
}

std::expected<std::vector<Message>, CliError> edit_messages_as_yaml(std::vector<Message> messages) {
  const std::string command = editor_command();
  return edit_messages_as_yaml(std::move(messages), command);
}

}  // namespace zelvo_cli::editor
