#pragma once

// Assembly of the system prompt of the agent's model calls: a template (the session's own, the
// user's prompts/system.md, or the built-in one) rendered with a few values, followed by extra
// instruction sections.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvo/agents/extension_info.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo::agents {

// Instruction sections by key, in the order their keys were first inserted. Inserting a key that
// is present replaces its text and keeps its place.
class PromptSections {
 public:
  void insert(std::string key, std::string text);
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The inputs of one assembly.
struct SystemPromptBuilder {
  std::vector<ExtensionInfo> extensions;       // the running extensions the model is told about
  PromptSections extra_sections;               // appended after the rendered template
  std::optional<std::string> override_template;  // the session's own template; beats every other
  std::optional<std::string> hints;            // text of the project and global hint files
  std::string current_date_time;               // already formatted by the caller
  bool code_execution_mode = false;
  bool include_extensions = true;
  std::optional<config::ZelvoMode> mode;       // absent: ZELVO_MODE from the configuration
};

// The values the template sees, under these field names.
struct SystemPromptContext {
  std::vector<ExtensionInfo> extensions;  // sorted by name
  std::string current_date_time;
  config::ZelvoMode zelvo_mode = config::ZelvoMode::Auto;
  bool is_autonomous = true;  // zelvo_mode is Auto
  bool code_execution_mode = false;
  bool include_extensions = true;
  std::optional<std::string> moim_system_prompt_block;  // the turn-context guidance

  // An object with the fields in the order above; "moim_system_prompt_block" is left out when
  // absent, and the mode is written by its name ("auto", "approve", "smart_approve", "chat").
  nlohmann::ordered_json to_template_value() const;
};

struct SystemPromptError {
  std::string message;  // "Could not render system prompt: ..."
};

// The explanation of the turn-context block that the system prompt carries while the block is
// on; ends with a line break.
std::string turn_context_guidance();

// The rendered template, then "\n\n# Additional Instructions:\n\n" and the section texts
// separated by blank lines when there are sections. Hints go under the key "hints", and chat
// mode adds the key "chat_mode".
std::expected<std::string, SystemPromptError> build_system_prompt(SystemPromptBuilder builder);

// "Could not render system prompt: " followed by the error's text.
SystemPromptError system_prompt_render_error(std::string_view error);

}  // namespace zelvo::agents
