/*
 * Keeps a process-wide table from server names to the functions that start them. Registration
 * takes the lock exclusively, while lookups and listings share it.
 */
#include "zelvo/agents/extension/builtin_extension_registry.hpp"

#include <mutex>
#include <shared_mutex>

namespace zelvo::agents::extension {

namespace {

struct Registry {
  std::shared_mutex lock;
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, BuiltinServerSpawn, std::less<>> servers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_builtin_extensions(std::map<std::string, BuiltinServerSpawn> table) {
  auto& r = registry();
  std::unique_lock write(r.lock);
  for (auto& [name, spawn] : table) r.servers.insert_or_assign(name, std::move(spawn));
}

std::optional<BuiltinServerSpawn> get_builtin_extension(std::string_view name) {
  auto& r = registry();
  std::shared_lock read(r.lock);
  auto found = r.servers.find(name);
  if (found == r.servers.end()) return std::nullopt;
  // Returns a copy, so the caller runs the function with the lock released and a later
  // registration can't change it underneath.
  return found->second;
}

std::vector<std::string> builtin_extension_names() {
  auto& r = registry();
  std::shared_lock read(r.lock);
  std::vector<std::string> names;
  names.reserve(r.servers.size());
  for (const auto& entry : r.servers) names.push_back(entry.first);
  return names;
}

}  // namespace zelvo::agents::extension
