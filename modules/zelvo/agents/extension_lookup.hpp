#pragma once

// Finding the configuration of an extension a user or the model names: the configured ones
// first, then the defaults the program itself offers (its built-in servers, then its in-process
// platform extensions).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

// The built-in servers as `builtin` configurations, sorted by name, then the registry's platform
// extensions as `platform` configurations, sorted by name.
std::vector<config::ExtensionConfig> default_extension_configs(std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry);

// A configured extension named exactly `name`, else one stored under its key (enabled or not),
// else the first default whose name or key matches; none when nothing does.
std::optional<config::ExtensionConfig> lookup_extension_config(const config::Config& config, std::string_view name,
                                                               std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry);

// The same without a configuration store when `config` is null: the first default whose name or
// key matches.
std::optional<config::ExtensionConfig> lookup_extension_config(const config::Config* config, std::string_view name,
                                                               std::span<const std::string> builtin_names,
                                                               const config::PlatformExtensionRegistry& registry);

// The same over the process-wide configuration, the built-in servers this program has and the
// process-wide platform registry.
std::vector<config::ExtensionConfig> default_extension_configs();
std::optional<config::ExtensionConfig> lookup_extension_config(std::string_view name);

}  // namespace zelvo::agents
