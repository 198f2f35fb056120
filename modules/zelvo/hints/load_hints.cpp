/*
 * Gathers hint texts from global and project places and merges them into one string. load_hints
 * tries the global candidates first, then the directories from the git root down to the working
 * directory; the list of names decides which files are tried in each and in what order. Every file
 * goes through read_hint_file with a boundary: its own directory for a global file, the git root
 * or working directory for a project one. The ignore rules are built beforehand by
 * build_hint_ignore_rules and apply to project files alone.
 */
#include "zelvo/hints/load_hints.hpp"

#include <algorithm>
#include <limits>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::hints {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::vector<std::string> without_legacy(std::vector<std::string> names) {
  std::erase(names, std::string(kLegacyHintsName));
  return names;
}

// The list checks come first, so the preferred file is read from disk only when both names are
// configured.
bool legacy_passed_over(const fs::path& dir, const std::vector<std::string>& names) {
  return contains(names, kPreferredHintsName) && contains(names, kLegacyHintsName) && has_preferred_hints(dir);
}

// The error_code overload reports failure as false instead of throwing. Links are followed, so a
// link to a regular file counts, while a directory or a FIFO does not.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> context_file_names(const config::Config& config) {
  std::vector<std::string> fallback{std::string(kLegacyHintsName), std::string(kAgentsHintsName)};
  auto value = config.get_param<nlohmann::ordered_json>("CONTEXT_FILE_NAMES");
  if (!value || !value->is_array()) return fallback;
  std::vector<std::string> names;
  for (const auto& item : *value) {
    // One item of another type discards the whole list: ["ok", 3] gives the two default names, not
    // just "ok". An empty array is kept as it is and makes load_hints read nothing.
    if (!item.is_string()) return fallback;
    names.push_back(item.get<std::string>());
  }
  return names;
}

std::optional<fs::path> find_git_root(const fs::path& dir) {
  for (fs::path current = dir;; current = current.parent_path()) {
    std::error_code ec;
    const auto status = fs::status(current / ".git", ec);
    // A status error, or a ".git" link whose target is gone, does not end the search; the parent
    // is tried next.
    if (!ec && fs::exists(status)) return current;
    // The top is reached at "/", which has no relative part, or at a relative path such as "a",
    // whose parent is empty.
    if (!current.has_relative_path() || current.parent_path() == current || current.parent_path().empty()) break;
  }
  return std::nullopt;
}

std::vector<fs::path> hint_directories(const std::optional<fs::path>& git_root, const fs::path& working_dir) {
  if (!git_root) return {working_dir};
  std::vector<fs::path> dirs;
  for (fs::path current = working_dir;; current = current.parent_path()) {
    dirs.push_back(current);
    // Paths are compared as spelled, not resolved, so the root must be a spelled ancestor of the
    // working directory, as find_git_root returns it. Otherwise the walk goes on and collects
    // every directory to the top.
    if (current == *git_root) break;
    if (!current.has_relative_path() || current.parent_path() == current || current.parent_path().empty()) break;
  }
  std::ranges::reverse(dirs);
  return dirs;
}

bool has_preferred_hints(const fs::path& dir) {
  // Only whether it holds text matters; no reference is followed for that.
  auto text = read_at_most(dir / kPreferredHintsName, kMaxHintFileBytes + 1, true);
  // The read asks for one byte past the limit, so 1048577 bytes show a file that is too large,
  // while exactly 1048576 still count.
  return text && text->size() <= kMaxHintFileBytes && zelvo_common::is_valid_utf8(*text) &&
         !zelvo_common::trim_whitespace(*text).empty();
}

std::vector<std::string> hint_names_for_directory(const fs::path& dir, const std::vector<std::string>& names) {
  if (legacy_passed_over(dir, names)) return without_legacy(names);
  return names;
}

std::optional<fs::path> reference_directory(const fs::path& path, const fs::path& working_dir) {
  const fs::path full = path.is_absolute() ? path : working_dir / path;
  if (!full.has_parent_path() || full.parent_path() == full) return std::nullopt;
  return full.parent_path();
}

HintIgnoreRules build_hint_ignore_rules(const fs::path& working_dir) {
  HintIgnoreRules rules(working_dir);
  // Outermost first, so a deeper .gitignore is added later and wins over those above it.
  for (const auto& dir : hint_directories(find_git_root(working_dir), working_dir)) {
    auto text = read_at_most(dir / ".gitignore", std::numeric_limits<std::size_t>::max(), true);
    if (text) rules.add(zelvo_common::IgnoreFile::parse(*text));
  }
  return rules;
}

std::string load_hints(const fs::path& working_dir, const std::vector<std::string>& names,
                       const HintIgnoreRules& rules) {
  std::vector<std::string> global_texts;
  std::vector<std::string> project_texts;

  std::vector<fs::path> global_candidates;
  if (auto config_dir = config::resolve_app_dir(config::AppDirKind::Config)) {
    const auto config_names = legacy_passed_over(*config_dir, names) ? without_legacy(names) : names;
    for (const auto& name : config_names) global_candidates.push_back(*config_dir / name);
  }
  if (contains(names, kAgentsHintsName)) {
    if (auto agents = config::resolve_app_dir(config::AppDirKind::AgentsRoot)) {
      global_candidates.push_back(*agents / kAgentsHintsName);
    }
  }
  const HintIgnoreRules no_rules;
  for (const auto& candidate : global_candidates) {
    if (!is_file(candidate)) continue;
    // The set holds one chain of references, so each hint file starts with an empty one.
    VisitedSet visited;
    auto text = read_hint_file(candidate, candidate.parent_path(), visited, no_rules);
    if (!text.empty()) global_texts.push_back(std::move(text));
  }

  const auto git_root = find_git_root(working_dir);
  const fs::path boundary = git_root.value_or(working_dir);
  for (const auto& dir : hint_directories(git_root, working_dir)) {
    for (const auto& name : hint_names_for_directory(dir, names)) {
      const fs::path path = dir / name;
      if (!is_file(path)) continue;
      VisitedSet visited;
      auto text = read_hint_file(path, boundary, visited, rules);
      if (!text.empty()) project_texts.push_back(std::move(text));
    }
  }

  std::string out;
  if (!global_texts.empty()) {
    out += "\n### Global Hints\nThese are my global zelvo hints.\n";
    out += joined(global_texts);
  }
  if (!project_texts.empty()) {
    // The blank line is added only after a global section; a project section alone starts directly
    // with its heading.
    if (!out.empty()) out += "\n\n";
    out += "### Project Hints\nThese are hints for working on the project in this directory.\n";
    out += joined(project_texts);
  }
  return out;
}

}  // namespace zelvo::hints
