#pragma once

// Which extensions a session starts with: the ones enabled in the configuration, the ones a
// session has enabled itself, and the tool servers that enabled plugins bring. Each call builds a
// new list; nothing is cached and nothing fails.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/plugins/enabled_plugin.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

// The configured extensions whose `enabled` flag is set, in configuration order.
std::vector<config::ExtensionConfig> get_enabled_extensions(const config::Config& config);

// The session's own enabled list when its extension data holds a readable one (an empty list
// stays empty; platform extensions `registry` does not know are left out); otherwise the
// configured enabled extensions.
std::vector<config::ExtensionConfig> enabled_extensions_or_default(
    const session::ExtensionData* data, const config::Config& config,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// What the plugins code tells about the plugins of a directory.
class PluginServers {
 public:
  virtual ~PluginServers() = default;
  // The enabled installed plugins for `directory`, in discovery order. May record newly found
  // plugins in `config`.
  virtual std::vector<plugins::EnabledPlugin> load_plugin_config_entries(const std::filesystem::path& directory,
                                                                         config::Config& config) const = 0;
  // One plugin's tool servers as extension configurations, or why they cannot be read.
  virtual std::expected<std::vector<config::ExtensionConfig>, std::string> load_plugin_mcp_servers(
      const std::string& name, const std::filesystem::path& root) const = 0;
};

// The tool servers of the enabled plugins of `directory`: plugin order, then each plugin's own
// order. A plugin whose servers cannot be read is left out with a warning.
std::vector<config::ExtensionConfig> plugin_extension_configs(const std::filesystem::path& directory,
                                                              const PluginServers& plugins, config::Config& config);
// The same over the process-wide configuration.
std::vector<config::ExtensionConfig> plugin_extension_configs(const std::filesystem::path& directory,
                                                              const PluginServers& plugins);

}  // namespace zelvo::agents
