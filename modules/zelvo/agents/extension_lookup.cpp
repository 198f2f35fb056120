/*
 * Builds the list of default extension configurations and resolves a name to one configuration. A
 * lookup scans the stored entries first and builds the defaults when none of them fits, so a
 * stored entry hides a default of the same name or key. The overloads taking an explicit name list
 * and registry do the work; the short ones at the end feed them the process-wide values.
 */
#include "zelvo/agents/extension_lookup.hpp"

#include <algorithm>

#include "zelvo/agents/extension/builtin_extension_registry.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/extensions_section.hpp"

namespace zelvo::agents {

std::vector<config::ExtensionConfig> default_extension_configs(std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry) {
  // Copied because the span is read-only and the loop below moves each name out. With built-in
  // names z and a and one platform extension m, the result is a, z, m: the two groups are sorted
  // apart and never merged.
  std::vector<std::string> names(builtin_names.begin(), builtin_names.end());
  std::sort(names.begin(), names.end());
  auto platforms = registry.entries();
  // A stable sort keeps the registry's order between entries of equal name.
  std::stable_sort(platforms.begin(), platforms.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<config::ExtensionConfig> defaults;
  defaults.reserve(names.size() + platforms.size());
  for (auto& name : names) {
    config::ExtensionConfig::Builtin builtin;
    // The display name has to be copied before the next line moves the string away.
    builtin.display_name = name;
    builtin.name = std::move(name);
    builtin.bundled = true;
    defaults.emplace_back(std::move(builtin));
  }
  for (auto& info : platforms) {
    config::ExtensionConfig::Platform platform;
    platform.name = std::move(info.name);
    platform.description = std::move(info.description);
    platform.display_name = std::move(info.display_name);
    platform.bundled = true;
    defaults.emplace_back(std::move(platform));
  }
  return defaults;
}

namespace {

std::optional<config::ExtensionConfig> find_default(std::string_view name, std::string_view key,
                                                    std::span<const std::string> builtin_names,
                                                    const config::PlatformExtensionRegistry& registry) {
  // Name and key are tested together on each candidate, so an earlier default matching by key wins
  // over a later one matching by name.
  for (auto& candidate : default_extension_configs(builtin_names, registry))
    if (candidate.name() == name || candidate.key() == key) return std::move(candidate);
  return std::nullopt;
}

}  // namespace

std::optional<config::ExtensionConfig> lookup_extension_config(const config::Config& config, std::string_view name,
                                                               std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry) {
  const auto key = config::name_to_key(name);
  const auto entries = config::get_extension_entries(config);
  // The exact name is tried over all entries before the key, so an entry that merely shares the
  // key cannot win over one with that very name.
  for (const auto& [stored_key, entry] : entries)
    if (entry.config.name() == name) return entry.config;
  if (const auto* entry = config::find_extension_entry(entries, key)) return entry->config;

  return find_default(name, key, builtin_names, registry);
}

std::optional<config::ExtensionConfig> lookup_extension_config(const config::Config* config, std::string_view name,
                                                               std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry) {
  if (config) return lookup_extension_config(*config, name, builtin_names, registry);
  return find_default(name, config::name_to_key(name), builtin_names, registry);
}

std::vector<config::ExtensionConfig> default_extension_configs() {
  const auto names = extension::builtin_extension_names();
  return default_extension_configs(names, config::PlatformExtensionRegistry::global());
}

std::optional<config::ExtensionConfig> lookup_extension_config(std::string_view name) {
  const auto names = extension::builtin_extension_names();
  return lookup_extension_config(config::Config::global(), name, names, config::PlatformExtensionRegistry::global());
}

}  // namespace zelvo::agents
