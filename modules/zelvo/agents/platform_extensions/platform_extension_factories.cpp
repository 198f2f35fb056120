/*
 * Guards the map from key to factory with one mutex, taken by add, remove and find alike.
 */
#include "zelvo/agents/platform_extensions/platform_extension_factories.hpp"

#include <utility>

namespace zelvo::agents {

PlatformExtensionFactories& PlatformExtensionFactories::global() {
  static PlatformExtensionFactories table;
  return table;
}

void PlatformExtensionFactories::add(std::string key, PlatformExtensionFactory factory) {
  std::lock_guard lock(mutex_);
  factories_.insert_or_assign(std::move(key), std::move(factory));
}

void PlatformExtensionFactories::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = factories_.find(key); it != factories_.end()) factories_.erase(it);
}

// Returns a copy, so the caller can run the factory with the lock released, even if the entry is
// removed meanwhile.
PlatformExtensionFactory PlatformExtensionFactories::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = factories_.find(key);
  return it == factories_.end() ? PlatformExtensionFactory() : it->second;
}

}  // namespace zelvo::agents
