#include "zelvo/providers/provider_registry.hpp"

#include <mutex>
#include <utility>

namespace zelvo::providers {

void ProviderRegistry::insert_entry(ProviderRegistryEntry entry) {
  std::unique_lock lock(mutex_);
  std::string name = entry.metadata.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

std::expected<ProviderRegistryEntry, std::string> ProviderRegistry::entry(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = entries_.find(std::string(name));
  if (found == entries_.end()) return std::unexpected("Unknown provider: " + std::string(name));
  return found->second;
}

std::expected<ProviderRegistryEntry, std::string> provider_registry_entry(const ProviderRegistry& registry,
                                                                           std::string_view name) {
  return registry.entry(name);
}

ProviderCreation registry_entry_create(const ProviderRegistryEntry& entry,
                                       std::vector<config::ExtensionConfig> extensions) {
  // The creation may refer to the constructor's own captures: this copy keeps them alive until
  // it completes, whatever the caller does with its entry.
  auto constructor = entry.constructor;
  co_return co_await constructor(std::move(extensions), std::nullopt);
}

ProviderCreation registry_entry_create_in_dir(const ProviderRegistryEntry& entry,
                                              std::vector<config::ExtensionConfig> extensions,
                                              std::filesystem::path working_dir) {
  auto constructor = entry.constructor;
  std::optional<std::filesystem::path> dir = std::move(working_dir);
  co_return co_await constructor(std::move(extensions), std::move(dir));
}

}  // namespace zelvo::providers
