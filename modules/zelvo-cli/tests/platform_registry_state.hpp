#pragma once

// The process-wide registry of platform extensions is filled once, when a program first builds
// its agent services, and every configuration read afterwards lists those extensions. The tests
// of this binary start from that state (as the program's session commands do); a test of a
// command that runs before any services exist empties the registry for its length.

#include <vector>

#include "zelvo/config/platform_extensions.hpp"

namespace zelvo_cli::test_support {

class EmptyPlatformRegistry {
 public:
  EmptyPlatformRegistry() : saved_(zelvo::config::PlatformExtensionRegistry::global().entries()) {
    for (const auto& entry : saved_) zelvo::config::PlatformExtensionRegistry::global().remove(entry.key);
  }
  ~EmptyPlatformRegistry() {
    for (const auto& entry : saved_) zelvo::config::PlatformExtensionRegistry::global().add(entry);
  }
  EmptyPlatformRegistry(const EmptyPlatformRegistry&) = delete;
  EmptyPlatformRegistry& operator=(const EmptyPlatformRegistry&) = delete;

 private:
  std::vector<zelvo::config::PlatformExtensionInfo> saved_;
};

}  // namespace zelvo_cli::test_support
