#pragma once

// How the program's in-process platform extensions are made. The configuration store knows their
// entries (config::PlatformExtensionRegistry); this table holds the factory of each, by key. A
// factory makes the extension's client for one start, or declines by giving none.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zelvo-mcp/extension_client.hpp"

namespace zelvo::agents {

class ExtensionManager;
class ProviderManager;

// What a factory is given: the services of the extension manager that starts it.
struct PlatformStartContext {
  std::shared_ptr<ProviderManager> provider_manager;
  std::weak_ptr<ExtensionManager> extension_manager;
};

using PlatformExtensionFactory =
    std::function<std::shared_ptr<zelvo_mcp::ExtensionClient>(const PlatformStartContext& context)>;

class PlatformExtensionFactories {
 public:
  // The process-wide table.
  static PlatformExtensionFactories& global();

  // Adds the factory of `key`, or replaces the one it had.
  void add(std::string key, PlatformExtensionFactory factory);
  // Takes the factory of `key` out; nothing when there is none.
  void remove(std::string_view key);
  // None when no factory is known for `key`.
  PlatformExtensionFactory find(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PlatformExtensionFactory, std::less<>> factories_;
};

}  // namespace zelvo::agents
