#pragma once

// Interned scope names ("keyword.control.python") and scope paths (a path is its parent path with
// one more scope name), shared by the grammars that produce paths and the themes that colour them.
// Ids are small integers, so a theme can keep the style of every path in a plain vector. One table
// serves one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvo_cli::output::highlight {

using ScopeId = std::uint32_t;
using PathId = std::uint32_t;

// The path with no scope at all.
inline constexpr PathId kEmptyPath = 0;

class ScopeTable {
 public:
  ScopeTable();

  ScopeId intern(std::string_view name);
  std::string_view name(ScopeId scope) const { return names_[scope]; }

  // The path `parent` followed by `scope`.
  PathId push(PathId parent, ScopeId scope);
  // The path `parent` followed by each space-separated name of `names` (none: `parent` itself).
  PathId push_names(PathId parent, std::string_view names);

  PathId parent(PathId path) const { return paths_[path].parent; }
  ScopeId leaf(PathId path) const { return paths_[path].scope; }
  std::size_t depth(PathId path) const { return paths_[path].depth; }
  std::size_t path_count() const { return paths_.size(); }
  std::size_t scope_count() const { return names_.size(); }

  // The path's names from the outermost, separated by spaces (for tests and diagnostics).
  std::string describe(PathId path) const;

 private:
  struct Path {
    PathId parent;
    ScopeId scope;
    std::uint32_t depth;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, ScopeId, StringHash, std::equal_to<>> name_ids_;
  std::vector<Path> paths_;
  std::unordered_map<std::uint64_t, PathId> path_ids_;
};

}  // namespace zelvo_cli::output::highlight
