/*
 * Keeps the table of provider entries behind a read-write lock and starts the building of
 * providers from them. Readers share the lock and leave with copies; insertions, hook changes and
 * removals take it exclusively. Creation does not touch the table: a caller first fetches an
 * entry, then passes it to one of the create functions, which differ only in the working directory
 * and probe flag they give to the same coroutine.
 */
#include "zelvo/providers/provider_registry.hpp"

#include <mutex>
#include <utility>

namespace zelvo::providers {

void ProviderRegistry::insert_entry(ProviderRegistryEntry entry) {
  std::unique_lock lock(mutex_);
  // Copied rather than moved out of the entry, so that the stored metadata still carries its name.
  std::string name = entry.metadata.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

std::expected<ProviderRegistryEntry, std::string> ProviderRegistry::entry(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = entries_.find(std::string(name));
  if (found == entries_.end()) return std::unexpected("Unknown provider: " + std::string(name));
  // The copy is finished before the lock is released, so a concurrent replacement cannot change it
  // halfway.
  return found->second;
}

void ProviderRegistry::set_cleanup_hook(std::string_view name, ProviderCleanupHook hook) {
  std::unique_lock lock(mutex_);
  auto found = entries_.find(std::string(name));
  if (found != entries_.end()) found->second.cleanup_hook = std::move(hook);
}

void ProviderRegistry::remove_entries(const std::function<bool(std::string_view id)>& test) {
  std::unique_lock lock(mutex_);
  // The test runs under the exclusive lock, so it must not call back into this registry.
  std::erase_if(entries_, [&](const auto& item) { return test(item.first); });
}

std::vector<std::pair<ProviderMetadata, ProviderType>> ProviderRegistry::list_metadata() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<ProviderMetadata, ProviderType>> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.emplace_back(e.metadata, e.provider_type);
  return out;
}

std::expected<ProviderRegistryEntry, std::string> provider_registry_entry(const ProviderRegistry& registry,
                                                                           std::string_view name) {
  return registry.entry(name);
}

namespace {

// The coroutine body runs only once awaited, and `entry` is a reference: the entry must live until
// then.
ProviderCreation create_with(const ProviderRegistryEntry& entry, std::vector<config::ExtensionConfig> extensions,
                             std::optional<std::filesystem::path> working_dir, bool probe) {
  // The creation may refer to the constructor's own captures: this copy keeps them alive until
  // it completes, whatever the caller does with its entry.
  auto constructor = entry.constructor;
  auto tls = entry.tls;
  auto created = co_await constructor(std::move(extensions), std::move(working_dir), std::move(tls), probe);
  co_return created;
}

}  // namespace

ProviderCreation registry_entry_create(const ProviderRegistryEntry& entry,
                                       std::vector<config::ExtensionConfig> extensions) {
  return create_with(entry, std::move(extensions), std::nullopt, false);
}

ProviderCreation registry_entry_create_in_dir(const ProviderRegistryEntry& entry,
                                              std::vector<config::ExtensionConfig> extensions,
                                              std::filesystem::path working_dir) {
  return create_with(entry, std::move(extensions), std::move(working_dir), false);
}

ProviderCreation registry_entry_create_probe(const ProviderRegistryEntry& entry,
                                             std::vector<config::ExtensionConfig> extensions) {
  return create_with(entry, std::move(extensions), std::nullopt, true);
}

}  // namespace zelvo::providers
