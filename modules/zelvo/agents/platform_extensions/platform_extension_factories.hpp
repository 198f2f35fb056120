#pragma once

// How the program's in-process platform extensions are started: the factory of each installed
// entry, by key (install_platform_extensions fills it from the registry). A factory makes the
// extension's client for one start, or declines by giving none.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"

namespace zelvo::agents {

// A factory is the constructor of the extension's registry entry (tests add their own).
using PlatformExtensionFactory = PlatformExtensionConstructor;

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
