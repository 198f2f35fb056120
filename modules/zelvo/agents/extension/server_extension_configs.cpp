/*
 * Turns server descriptions into extension configurations, by one path for protocol entries and
 * another for servers declared by plugins. Protocol entries are chosen by variant alternative and
 * may be refused; a list is converted in order and stops at the first refusal. Plugin servers have
 * the plugin's directory substituted into their texts and are not refused. Both paths pass the
 * environment through Envs before it is stored. The functions keep no state and consume the
 * descriptions they are given.
 */
#include "zelvo/agents/extension/server_extension_configs.hpp"

#include <cstdint>
#include <utility>

#include "zelvo-common/text.hpp"
#include "zelvo/agents/extension/envs.hpp"

namespace zelvo::agents::extension {

using config::ExtensionConfig;
using config::TextMap;

namespace {

// Plugin servers get the default extension time-out written into their configuration.
constexpr std::uint64_t kPluginServerTimeout = 300;
constexpr std::string_view kPluginRootPlaceholder = "${PLUGIN_ROOT}";
constexpr std::string_view kPluginRootVar = "PLUGIN_ROOT";

// Later pairs of one name win.
TextMap to_map(std::vector<McpNameValue> pairs) {
  // insert_or_assign rather than insert, which would keep the first value: the pairs A=1, A=2 give
  // A=2.
  TextMap out;
  for (auto& [name, value] : pairs) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

// "_meta"."timeout" when it is an integer of 0 or more; a negative number, a fraction, a text or
// anything else leaves the time-out to the default.
std::optional<std::uint64_t> meta_timeout(const std::optional<nlohmann::ordered_json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto found = meta->find("timeout");
  if (found == meta->end()) return std::nullopt;
  // The JSON parser stores integers without a minus sign as unsigned, so a parsed 0 or 30 is taken
  // here, while -5 and 1.5 match neither test and give no time-out.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A value built in memory rather than parsed may hold a positive integer as signed.
  if (found->is_number_integer() && found->get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// Replaces each placeholder in the text as given: with root "/p", "${PLUGIN_ROOT}/bin" becomes
// "/p/bin".
std::string with_plugin_root(std::string text, std::string_view root) {
  std::size_t at = 0;
  while ((at = text.find(kPluginRootPlaceholder, at)) != std::string::npos) {
    text.replace(at, kPluginRootPlaceholder.size(), root);
    // Continues behind the inserted root. Searching it again would never end if the directory's
    // own name contained the placeholder.
    at += root.size();
  }
  return text;
}

}  // namespace

std::expected<ExtensionConfig, std::string> extension_config_from_mcp_server(McpServer server) {
  if (auto* http = std::get_if<McpServerHttp>(&server)) {
    return ExtensionConfig(ExtensionConfig::StreamableHttp{
        .name = std::move(http->name),
        .description = {},
        .uri = std::move(http->url),
        .envs = {},
        .env_keys = {},
        .headers = to_map(std::move(http->headers)),
        .timeout = meta_timeout(http->meta),
        .socket = std::nullopt,
        .client_id = std::nullopt,
        .client_secret_key = std::nullopt,
        .scopes = {},
        .bundled = false,
        .available_tools = {},
    });
  }
  // Refused before the std::get below, which may then rely on stdio being the alternative that is
  // left.
  if (std::holds_alternative<McpServerSse>(server)) return std::unexpected("SSE is unsupported, migrate to streamable_http");
  auto& stdio = std::get<McpServerStdio>(server);
  // The command is a filesystem path whose native bytes need not be UTF-8, while a configuration
  // holds text; to_valid_utf8 bridges the two, so a name with invalid bytes may differ from the
  // one on disk.
  return ExtensionConfig(ExtensionConfig::Stdio{
      .name = std::move(stdio.name),
      .description = {},
      .cmd = zelvo_common::to_valid_utf8(stdio.command.native()),
      .args = std::move(stdio.args),
      .envs = Envs(to_map(std::move(stdio.env))).get_env(),
      .env_keys = {},
      .timeout = meta_timeout(stdio.meta),
      .cwd = std::nullopt,
      .bundled = false,
      .available_tools = {},
  });
}

std::expected<std::vector<ExtensionConfig>, std::string> extension_configs_from_mcp_servers(
    std::vector<McpServer> servers) {
  std::vector<ExtensionConfig> out;
  out.reserve(servers.size());
  for (auto& server : servers) {
    auto config = extension_config_from_mcp_server(std::move(server));
    // Configurations already made are dropped with the vector, so the caller gets either the
    // complete list or the error alone, without a partial result.
    if (!config) return std::unexpected(std::move(config.error()));
    out.push_back(std::move(*config));
  }
  return out;
}

ExtensionConfig plugin_server_extension_config(std::string_view plugin_name, const std::filesystem::path& plugin_root,
                                               std::string server_name, PluginMcpServer server) {
  // Converted once, so that the arguments, environment, working directory and command receive the
  // same spelling of the directory.
  const std::string root = zelvo_common::to_valid_utf8(plugin_root.native());
  std::vector<std::string> args;
  args.reserve(server.args.size());
  for (auto& arg : server.args) args.push_back(with_plugin_root(std::move(arg), root));
  // Set before the server's variables are merged, so that a PLUGIN_ROOT of its own overrides this
  // one. The placeholder is unaffected by such an override and still becomes the real directory.
  TextMap env{{std::string(kPluginRootVar), root}};
  // Names are taken as written; only values are searched for the placeholder.
  for (auto& [name, value] : server.env) env.insert_or_assign(name, with_plugin_root(std::move(value), root));
  std::optional<std::string> cwd;
  if (server.cwd) cwd = with_plugin_root(std::move(*server.cwd), root);
  // The plugin's name in front keeps servers of the same name in different plugins apart: plugin
  // "tools" with server "db" gives "tools:db".
  std::string name(plugin_name);
  name.append(":").append(server_name);
  return ExtensionConfig(ExtensionConfig::Stdio{
      .name = std::move(name),
      .description = {},
      .cmd = with_plugin_root(std::move(server.command), root),
      .args = std::move(args),
      .envs = Envs(std::move(env)).get_env(),
      .env_keys = {},
      .timeout = kPluginServerTimeout,
      .cwd = std::move(cwd),
      .bundled = false,
      .available_tools = {},
  });
}

}  // namespace zelvo::agents::extension
