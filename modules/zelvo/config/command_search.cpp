/*
 * Finds the program for a command by building one PATH-like string and searching it. The order
 * decides which program wins: configured folders, ~/.local/bin, the npm folder, then the process's
 * own PATH. Settings, environment and .npmrc are read again on each call, so changes take effect
 * without a restart. resolve_command_path reports no errors: whenever the lookup fails, the
 * command comes back as given.
 */
#include "zelvo/config/command_search.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/directories.hpp"
#include "platform/environment.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::config {

namespace {

// With home /home/u, "~/bin" becomes /home/u/bin, while "~bob/x" stays as it is. The rest is
// appended as text because "/bin" is an absolute path, which the path operator / would put in
// place of the home directory.
std::filesystem::path expand_tilde(const std::string& entry, const std::optional<std::filesystem::path>& home) {
  if (!home) return entry;
  if (entry == "~" || entry.starts_with("~/") || entry.starts_with("~\\")) {
    return home->string() + entry.substr(1);
  }
  return entry;
}

// A non-empty environment value wins and is returned without tilde expansion; otherwise the first
// usable prefix line of .npmrc counts. A missing file simply yields no lines.
std::optional<std::string> npm_prefix() {
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto value = platform::get_env(name); value && !value->empty()) return value;
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  std::ifstream npmrc(*home / ".npmrc");
  std::string line;
  while (std::getline(npmrc, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 6, "prefix") != 0) continue;
    auto eq = line.find('=', start);
    // Only blanks may stand between "prefix" and "=", which rules out longer keys such as
    // "prefix-x=1". In "prefix = ~/n" the "=" is at 7 and the value starts at 9 and ends at 11,
    // giving "~/n".
    if (eq == std::string::npos || line.find_first_not_of(" \t", start + 6) != eq) continue;
    auto value_start = line.find_first_not_of(" \t", eq + 1);
    if (value_start == std::string::npos) continue;
    // Trimming "\r" as well keeps the line ending of a CRLF file out of the path.
    auto value_end = line.find_last_not_of(" \t\r");
    std::string value = line.substr(value_start, value_end - value_start + 1);
    return expand_tilde(value, home).string();
  }
  return std::nullopt;
}

// The extensions PATHEXT lists (";"-separated), none when it is unset.
std::vector<std::string> pathext_extensions() {
  std::vector<std::string> out;
  auto pathext = platform::get_env("PATHEXT");
  if (!pathext) return out;
  std::size_t start = 0;
  for (;;) {
    auto semi = pathext->find(';', start);
    std::string ext = pathext->substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // Empty pieces are skipped, so ".EXE;;.CMD" gives two extensions and a trailing ";" adds none.
    if (!ext.empty()) out.push_back(std::move(ext));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> extension_search_paths(const Config& config) {
  std::vector<std::string> entries;
  if (auto configured = config.get_param<nlohmann::ordered_json>("ZELVO_SEARCH_PATHS");
      configured && configured->is_array()) {
    // The list counts as a whole or not at all: one item that is not a string discards the others
    // too.
    bool all_text = true;
    for (const auto& item : *configured) all_text = all_text && item.is_string();
    if (all_text) {
      for (const auto& item : *configured) entries.push_back(item.get<std::string>());
    }
  }
  // Added after the configured folders, so those take precedence.
  entries.emplace_back("~/.local/bin");
  const auto home = platform::home_dir();
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : entries) paths.push_back(expand_tilde(entry, home));
  return paths;
}

std::vector<std::filesystem::path> extension_search_paths() { return extension_search_paths(Config::global()); }

std::expected<std::string, std::string> search_path_env(std::vector<std::filesystem::path> paths) {
  if (auto own = platform::get_env("PATH")) {
    for (auto& entry : platform::split_path_list(*own)) paths.emplace_back(std::move(entry));
  }
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string entry = paths[i].string();
    // One such folder fails the whole call instead of being left out, since its colon would split
    // it into two entries.
    if (entry.find(':') != std::string::npos) return std::unexpected("path segment contains separator `:`: " + entry);
    // Testing the index instead of whether `joined` is empty keeps the separator after an empty
    // first entry. The folder /a with PATH=/b:/c gives "/a:/b:/c".
    if (i > 0) joined += ':';
    joined += entry;
  }
  return joined;
}

std::vector<std::filesystem::path> add_npm_global_dir(std::vector<std::filesystem::path> dirs) {
  if (auto prefix = npm_prefix()) dirs.push_back(std::filesystem::path(*prefix) / "bin");
  return dirs;
}

std::string resolve_command_path(std::string_view cmd, const Config& config) {
  if (cmd.empty()) return std::string(cmd);
  // A command with a slash is taken as a path and returned without a search or tilde expansion.
  if (cmd.find('/') != std::string_view::npos) return std::string(cmd);
  // The npm folder is appended before search_path_env adds the process's PATH, which places it
  // between the two.
  auto lookup = search_path_env(add_npm_global_dir(extension_search_paths(config)));
  if (!lookup) return std::string(cmd);
  if (auto found = platform::find_executable(cmd, *lookup, pathext_extensions())) return found->string();
  return std::string(cmd);
}

std::string resolve_command_path(std::string_view cmd) { return resolve_command_path(cmd, Config::global()); }

}  // namespace zelvo::config
