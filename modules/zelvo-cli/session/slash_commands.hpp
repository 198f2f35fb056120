#pragma once

// The chat loop's inputs carried out in place: the terminal's own slash commands (themes, the
// output switch, the approval mode, clearing and compacting the conversation, a new session,
// extensions, skills, the prompt editor, the model switch, extension prompts) and the hand-over of
// every other line to the agent as one turn.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/input/input_reading.hpp"
#include "zelvo-cli/session/new_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo/config/extension_config.hpp"

namespace platform {
class TerminalPrompts;
}
namespace zelvo::config {
class Config;
}

namespace zelvo_cli {

// One skill as the skills listing shows it.
struct SkillListing {
  std::string name;
  std::string description;
  bool builtin = false;
  bool project = false;  // found under the project rather than the user's global folders
};

// What the loop passes with each input besides the session. Every member may be left empty; what
// a command then lacks is said below.
struct InputContext {
  const output::Console* console = nullptr;  // none: the process's console
  zelvo::config::Config* config = nullptr;   // none: the process-wide store
  // Writes the line editor's history to its file (warnings only, never fails).
  std::function<void()> save_history;
  // Adds one entry to the line editor's in-memory history.
  std::function<std::expected<void, CliError>(const std::string& entry)> add_history;
  // The conversation as the prompt editor shows it, one line per visible message.
  std::vector<std::string> conversation_lines;
  // The configured prompt editor command, none when no editor is set; and the editor itself on
  // that command with the conversation lines and an optional initial text. Both block.
  std::function<std::optional<std::string>()> configured_editor;
  std::function<std::expected<ComposedPrompt, CliError>(const std::string& command,
                                                        const std::vector<std::string>& conversation_lines,
                                                        std::optional<std::string> initial_text)>
      edit_prompt;
  // The skills visible from a directory, in discovery order. Blocks.
  std::function<std::vector<SkillListing>(const std::filesystem::path& working_dir)> list_skills;
  // Questions in the terminal (the compaction confirmation); none: the process's terminal.
  std::shared_ptr<platform::TerminalPrompts> prompts;
  // Fills the line editor's completion data again (after /new and /model).
  CompletionRefresh refresh_completions;
  // The terminal's width in columns; none: 80.
  std::function<std::size_t()> terminal_width;
};

// Carries out one input. Success: the loop reads the next line. An error: the loop ends the
// session with it. The loop handles Exit itself; passing it is an internal error.
boost::asio::awaitable<CliResult> handle_input(CliSession& session, InputResult input, const InputContext& context);

// Starts each extension for the session in order and records it among the session's enabled
// extensions; the first failure ends the call ("Failed to start extension: ..."), those started
// before it stay. After a full success the completion data's prompts are emptied.
boost::asio::awaitable<CliResult> add_extensions(CliSession& session,
                                                 std::vector<zelvo::config::ExtensionConfig> extensions,
                                                 const output::Console& console);

// The configurations that "/builtin a, b" names: the text split at every comma (empty pieces
// kept), each piece trimmed; a piece the platform extension registry knows is a platform
// extension, any other a builtin one.
std::vector<zelvo::config::ExtensionConfig> builtin_extension_configs(std::string_view text);

// The skills table: sorted by name, columns Skill, Location, Description, drawn with ASCII
// borders and fitted to `width` columns. Ends with a line break.
std::string skills_table(std::vector<SkillListing> skills, std::size_t width);

// The user message that "/skills a b" sends.
std::string use_skills_text(const std::vector<std::string>& names);

}  // namespace zelvo_cli
