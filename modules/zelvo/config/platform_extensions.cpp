/*
 * Keeps a mutex-guarded map of extension descriptions, shared across the process through one
 * static instance. The methods that touch the map hold the lock for their whole body, and lookups
 * return copies, so a caller's result stays valid after a later add or remove. The support check
 * consults the registry only for platform configurations.
 */
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo::config {

PlatformExtensionRegistry& PlatformExtensionRegistry::global() {
  static PlatformExtensionRegistry registry;
  return registry;
}

void PlatformExtensionRegistry::add(PlatformExtensionInfo info) {
  std::lock_guard lock(mutex_);
  // A separate copy, because info is moved into the map's value in the same call and must still
  // carry its own key.
  auto key = info.key;
  entries_.insert_or_assign(std::move(key), std::move(info));
}

void PlatformExtensionRegistry::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

bool PlatformExtensionRegistry::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

std::optional<PlatformExtensionInfo> PlatformExtensionRegistry::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<PlatformExtensionInfo> PlatformExtensionRegistry::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<PlatformExtensionInfo> out;
  out.reserve(entries_.size());
  for (const auto& [key, info] : entries_) out.push_back(info);
  return out;
}

bool is_supported_extension(const ExtensionConfig& config, const PlatformExtensionRegistry& registry) {
  if (!config.is<ExtensionConfig::Platform>()) return true;
  return registry.contains(config.key());
}

}  // namespace zelvo::config
