/*
 * Hands out ids for scope names and paths in order of first use, each id being an index into
 * names_ or paths_. A path stores just its parent, last scope and depth, so a shared prefix is
 * stored once and the full path is read by walking the parents up to path 0. Entries are not
 * removed, so ids stay valid for the table's life.
 */
#include "zelvo-cli/session/output/highlight/scope_table.hpp"

namespace zelvo_cli::output::highlight {

ScopeTable::ScopeTable() {
  // Scope 0 is the empty name; path 0 the empty path.
  names_.emplace_back();
  name_ids_.emplace(std::string(), 0);
  paths_.push_back(Path{0, 0, 0});
}

ScopeId ScopeTable::intern(std::string_view name) {
  if (auto found = name_ids_.find(name); found != name_ids_.end()) return found->second;
  const auto id = static_cast<ScopeId>(names_.size());
  names_.emplace_back(name);
  name_ids_.emplace(std::string(name), id);
  return id;
}

PathId ScopeTable::push(PathId parent, ScopeId scope) {
  // Both ids are 32 bits wide, so they fill the key without overlap: parent 2 and scope 5 give
  // 0x200000005.
  const std::uint64_t key = (static_cast<std::uint64_t>(parent) << 32) | scope;
  if (auto found = path_ids_.find(key); found != path_ids_.end()) return found->second;
  const auto id = static_cast<PathId>(paths_.size());
  paths_.push_back(Path{parent, scope, paths_[parent].depth + 1});
  path_ids_.emplace(key, id);
  return id;
}

PathId ScopeTable::push_names(PathId parent, std::string_view names) {
  PathId path = parent;
  std::size_t from = 0;
  while (from < names.size()) {
    if (names[from] == ' ') {
      ++from;
      continue;
    }
    std::size_t to = names.find(' ', from);
    if (to == std::string_view::npos) to = names.size();
    path = push(path, intern(names.substr(from, to - from)));
    from = to;
  }
  return path;
}

std::string ScopeTable::describe(PathId path) const {
  std::vector<ScopeId> scopes;
  // The walk meets the innermost scope first, hence the reversed loop below.
  for (PathId p = path; p != kEmptyPath; p = paths_[p].parent) scopes.push_back(paths_[p].scope);
  std::string out;
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += names_[*it];
  }
  return out;
}

}  // namespace zelvo_cli::output::highlight
