#pragma once

// The registry of in-process platform extensions, as far as the configuration store needs it: the
// keys it accepts for `platform` entries and the texts it keeps their entries current with. The
// extensions themselves (their clients and flags) live in the core library, which registers each
// one here at start-up.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/config/extension_config.hpp"

namespace zelvo::config {

struct PlatformExtensionInfo {
  std::string key;  // name_to_key of the name
  std::string name;
  std::string display_name;
  std::string description;
  // Whether a configuration entry written for it is enabled.
  bool enabled_by_default = false;
  // Its tools are shown under their own names, without the extension's prefix, and stay in the
  // model's tool list while code execution offers the others.
  bool bare_tool_names = false;
  // Left out of the lists of extensions shown to the model and to the desktop interface.
  bool unlisted = false;
  bool operator==(const PlatformExtensionInfo&) const = default;
};

class PlatformExtensionRegistry {
 public:
  // The process-wide registry.
  static PlatformExtensionRegistry& global();

  // Adds a definition, or replaces the one with the same key.
  void add(PlatformExtensionInfo info);
  // Takes the definition of `key` out (tests that registered one); nothing when there is none.
  void remove(std::string_view key);
  bool contains(std::string_view key) const;
  std::optional<PlatformExtensionInfo> find(std::string_view key) const;
  // Every definition, ordered by key.
  std::vector<PlatformExtensionInfo> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PlatformExtensionInfo, std::less<>> entries_;
};

// Every configuration whose type is not `platform`; a `platform` one only when its normalised name
// is a registered key.
bool is_supported_extension(const ExtensionConfig& config,
                            const PlatformExtensionRegistry& registry = PlatformExtensionRegistry::global());

}  // namespace zelvo::config
