#pragma once

// Hint files: standing instructions the user writes for the agent, read from the configuration
// directory, the global .agents directory and every directory from the project's git root down
// to the working directory, merged under fixed headings into the hints section of the system
// prompt. Every call reads the files afresh (an edited file counts on the next model request)
// and reads the disk synchronously: callers on an io_context thread hand it to the blocking
// threads. Nothing here fails: a file that cannot be used is logged and contributes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvo/hints/import_files.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::hints {

inline constexpr std::string_view kPreferredHintsName = ".plhints";
inline constexpr std::string_view kLegacyHintsName = ".zelvohints";
inline constexpr std::string_view kAgentsHintsName = "AGENTS.md";

// The configured hint file names (`CONTEXT_FILE_NAMES`, a list of strings, also as a JSON array
// in the environment variable); ".zelvohints", "AGENTS.md" when it is absent or not such a list.
std::vector<std::string> context_file_names(const config::Config& config);

// The nearest of `dir` and its ancestors holding an entry ".git" (a directory, a file or a link
// to either).
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& dir);

// The directories whose hint files count as the project's: the git root down to the working
// directory, outermost first; only the working directory without a git root.
std::vector<std::filesystem::path> hint_directories(const std::optional<std::filesystem::path>& git_root,
                                                    const std::filesystem::path& working_dir);

// Whether `dir`'s ".plhints" reads as UTF-8 text that is not blank.
bool has_preferred_hints(const std::filesystem::path& dir);

// The names to look for in `dir`: without ".zelvohints" when the list holds both ".plhints" and
// ".zelvohints" and `dir` has preferred hints; the list otherwise.
std::vector<std::string> hint_names_for_directory(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names);

// The directory holding a path a tool call names: the path (joined to the working directory
// when relative) taken as a file, its parent; none without one.
std::optional<std::filesystem::path> reference_directory(const std::filesystem::path& path,
                                                         const std::filesystem::path& working_dir);

// The rules of the hint directories' .gitignore files, based at the working directory.
HintIgnoreRules build_hint_ignore_rules(const std::filesystem::path& working_dir);

// The merged hint text: "\n### Global Hints\n..." for the configuration and .agents files, then
// "### Project Hints\n..." for the project's, empty when no file gives any text.
std::string load_hints(const std::filesystem::path& working_dir, const std::vector<std::string>& names,
                       const HintIgnoreRules& rules);

}  // namespace zelvo::hints
