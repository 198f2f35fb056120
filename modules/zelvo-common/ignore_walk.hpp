#pragma once

// A depth-first directory walk that leaves out what ignore files exclude, as git would: the
// `.ignore` and `.gitignore` files of every directory on the way (and of the root's parents), the
// repository's `info/exclude` and the user's global excludes file. Symbolic links are reported,
// never followed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelvo_common {

struct IgnoreWalkOptions {
  bool skip_hidden = true;        // names beginning with "." are left out, with all below them
  bool dot_ignore = true;         // `.ignore` files (ahead of the `.gitignore` of their directory)
  bool git_ignore = true;         // `.gitignore` files, inside a repository or not
  bool git_exclude = true;        // the repository's `info/exclude`
  bool git_global = true;         // core.excludesFile, by default $XDG_CONFIG_HOME/git/ignore
  bool parent_ignores = true;     // ignore files of the root's parents, up to the repository root
  std::optional<std::uint32_t> max_depth;  // deepest level reported (the root's entries are 1)
};

enum class WalkEntryType : std::uint8_t { directory, file, symlink, other };

struct WalkEntry {
  std::string_view path;           // the canonical root joined with `relative`; NUL-terminated
  std::string_view relative;       // below the root, "/" between components, as the bytes on disk
  std::string_view name;           // the last component
  std::uint32_t depth = 0;         // 1 for the root's own entries
  WalkEntryType type = WalkEntryType::other;
  // Set on an error entry: a directory that could not be read (reported after the directory's own
  // entry, whose contents are then skipped) or a root that cannot be opened (depth 0).
  std::error_code error;
};

// What the walk reports. Return false to end the walk early.
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks `root` (followed when it is itself a link) in readdir order, each directory's entries
// before the next sibling of that directory. The root itself is not reported and is never matched
// against ignore patterns; neither are its parent directories. Outside a repository the global
// excludes file is anchored at the root. A repository met below the root (a directory holding
// `.git`) takes none of the ignore files above it, and its own info/exclude replaces the outer one.
void walk_ignoring(const std::filesystem::path& root, const IgnoreWalkOptions& options, const WalkVisitor& visit);

// The repository whose work tree holds `dir`: the nearest directory at or above it holding a
// `.git` directory, or a `.git` file "gitdir: <path>" (a linked work tree or submodule).
struct GitRepository {
  std::filesystem::path work_tree;
  std::filesystem::path git_dir;     // where `.git` points
  std::filesystem::path common_dir;  // shared by linked work trees: holds info/exclude
};
std::optional<GitRepository> find_git_repository(const std::filesystem::path& dir);

// The user's global excludes file: core.excludesFile of $XDG_CONFIG_HOME/git/config or
// ~/.gitconfig (the latter wins), else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace zelvo_common
