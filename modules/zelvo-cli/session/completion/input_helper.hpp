#pragma once

// What the chat's line editor asks while the user types: Tab completion of slash commands, their
// arguments (prompt names and arguments, approval modes, providers and models, skills) and file
// names, the placeholder hint of an empty line, and the dim look of that hint. Names the terminal
// cannot know by itself come from the session's completion data.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/session/completion/completion_cache.hpp"
#include "zelvo-cli/session/input/line_editor.hpp"

namespace zelvo_cli {

// The character of the Ctrl key that inserts a line break: the first character of `configured`,
// an ASCII capital lower-cased; "j" when unset or empty, or for "m" and "c" (Ctrl+M is Enter,
// Ctrl+C interrupts).
char32_t newline_key_of(const std::optional<std::string>& configured);
// The same for ZELVO_CLI_NEWLINE_KEY of the process's configuration (a failed read is unset).
char32_t newline_key();
// The key as the help and the hint show it: a letter a to z in upper case.
std::string newline_key_label(char32_t key);

// The names of the skills visible from a working directory, in discovery order.
using SkillNames = std::function<std::vector<std::string>(const std::filesystem::path& working_dir)>;

// Completes a partial path against the file system: the entries of its directory (the current
// one for a relative path without one) whose names start with the typed part, directories with
// a "/" after them. The start offset is within `word`. Hidden entries are offered only when the
// typed part starts with ".". The failure's text when the directory cannot be listed.
std::expected<CompletionResult, std::string> complete_file_name(std::string_view word);

class InputHelper final : public EditorHelper {
 public:
  explicit InputHelper(std::shared_ptr<SharedCompletionCache> cache, SkillNames skills = {});

  std::expected<CompletionResult, std::string> complete(std::string_view line, std::size_t cursor) override;
  std::optional<std::string> hint(std::string_view line) override { return input_hint(line); }
  std::string highlight_hint(std::string_view hint) const override;

  // The hint after the cursor; a non-empty line gets none and sets the hint state back to ready.
  std::optional<std::string> input_hint(std::string_view line);

  const std::shared_ptr<SharedCompletionCache>& cache() const { return cache_; }

 private:
  CompletionResult complete_slash(std::string_view line, const CompletionCache& cache);
  CompletionResult complete_prompt_arguments(std::string_view line, const std::vector<std::string_view>& words,
                                             const CompletionCache& cache) const;
  CompletionResult complete_skills(std::string_view line) const;

  std::shared_ptr<SharedCompletionCache> cache_;
  SkillNames skills_;
};

}  // namespace zelvo_cli
