/*
 * Collects extension configurations from three sources: the configuration, a session's stored data
 * and the servers of plugins. The session lookup falls back to the configured list, while the
 * plugin list is built separately and is not merged with either. The overload without a
 * configuration passes on the global one, which the plugin lookup may change.
 */
#include "zelvo/agents/services/extension_sets.hpp"

#include <utility>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/session/enabled_extensions.hpp"

namespace zelvo::agents {

namespace {

spdlog::logger& plugin_servers_log() {
  // The static keeps the logger alive for the whole process, so the returned reference stays
  // valid.
  static const auto logger = zelvo_common::log_target("zelvo::plugins::mcp_servers");
  return *logger;
}

}  // namespace

std::vector<config::ExtensionConfig> get_enabled_extensions(const config::Config& config) {
  std::vector<config::ExtensionConfig> out;
  for (auto& entry : config::get_all_extensions(config)) {
    if (entry.enabled) out.push_back(std::move(entry.config));
  }
  return out;
}

std::vector<config::ExtensionConfig> enabled_extensions_or_default(const session::ExtensionData* data,
                                                                   const config::Config& config,
                                                                   const config::PlatformExtensionRegistry& registry) {
  if (data != nullptr) {
    // Tests whether a state could be read, not whether it has entries; only missing or unreadable
    // data reaches the fallback.
    if (auto stored = session::EnabledExtensionsState::from_extension_data(*data, registry))
      return std::move(stored->extensions);
  }
  return get_enabled_extensions(config);
}

std::vector<config::ExtensionConfig> plugin_extension_configs(const std::filesystem::path& directory,
                                                              const PluginServers& plugins, config::Config& config) {
  std::vector<config::ExtensionConfig> out;
  for (const auto& plugin : plugins.load_plugin_config_entries(directory, config)) {
    auto servers = plugins.load_plugin_mcp_servers(plugin.name, plugin.root);
    // Only an error counts as failure: a plugin with an empty server list adds nothing and logs
    // nothing.
    if (!servers) {
      plugin_servers_log().warn("Failed to load plugin MCP servers; skipping plugin={} root={} error={}",
                                zelvo_common::debug_quoted(plugin.name),
                                zelvo_common::debug_quoted(plugin.root.string()),
                                zelvo_common::debug_quoted(servers.error()));
      continue;
    }
    // Nothing is merged by name here, so servers of the same name from two plugins both stay in
    // the list.
    for (auto& server : *servers) out.push_back(std::move(server));
  }
  return out;
}

std::vector<config::ExtensionConfig> plugin_extension_configs(const std::filesystem::path& directory,
                                                              const PluginServers& plugins) {
  return plugin_extension_configs(directory, plugins, config::Config::global());
}

}  // namespace zelvo::agents
