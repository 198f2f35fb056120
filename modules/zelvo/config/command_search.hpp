#pragma once

// Where the programs of stdio extensions (and the outside agents of command-line providers) are
// looked for: the folders of the setting ZELVO_SEARCH_PATHS and ~/.local/bin, in front of the
// agent program's own PATH.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::config {

class Config;

// ZELVO_SEARCH_PATHS of `config` as a list of texts (absent or not such a list: none), then
// "~/.local/bin"; a leading "~" (alone, or before "/" or "\") becomes the home directory. Read
// afresh on every call.
std::vector<std::filesystem::path> extension_search_paths(const Config& config);
// The same with the process-wide store.
std::vector<std::filesystem::path> extension_search_paths();

// The child's PATH: the given folders, then the entries of the agent program's own PATH (none
// when it is unset), joined with ":". Fails, naming the entry, when a folder holds ":", which a
// path list cannot carry.
std::expected<std::string, std::string> search_path_env(std::vector<std::filesystem::path> paths);

// The folder in which npm puts the commands of globally installed packages, appended when it is
// known: <prefix>/bin for the prefix of NPM_CONFIG_PREFIX (or npm_config_prefix), else of a
// "prefix=" line in ~/.npmrc. npm's default prefix is a system folder that PATH already holds.
std::vector<std::filesystem::path> add_npm_global_dir(std::vector<std::filesystem::path> dirs);

// The program to start for a configured command: a command holding "/" when it names an
// executable file; otherwise the first executable file of that name (also with each extension of
// PATHEXT appended, when that is set and the name has none) in the search paths, the npm folder
// and the agent's PATH, in this order. Relative folders are not searched. Anything not found
// comes back unchanged.
std::string resolve_command_path(std::string_view cmd, const Config& config);
std::string resolve_command_path(std::string_view cmd);

}  // namespace zelvo::config
