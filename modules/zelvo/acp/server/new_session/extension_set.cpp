/*
 * Composes the list of extensions for a new session and stores it in the session's extension data.
 * init_session_extensions either converts the client's own list or layers built-ins, recipe or
 * configured extensions and client servers. Each layer goes in through upsert_extension_config, so
 * on a shared name the later one wins, which makes the order of the layers part of the behaviour.
 * Input that cannot be converted is answered as invalid params before anything is written; a
 * failure to store the finished set is an internal error.
 */
#include "zelvo/acp/server/new_session/extension_set.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/agents/extension/server_extension_configs.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// Installed plugins have no source of their tool servers in this program yet; the set goes on
// without them, and says so once per process.
void warn_plugin_source_missing() {
  // The exchange returns the previous value, so even when sessions start on several threads at
  // once only one caller sees false and logs.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    new_session_log()->warn("plugin extensions of new sessions are not available in this build");
  }
}

std::vector<agents::extension::McpNameValue> name_values(const auto& pairs) {
  std::vector<agents::extension::McpNameValue> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back({pair.name, pair.value});
  return out;
}

agents::extension::McpServer extension_mcp_server(const zelvo_acp::McpServer& server) {
  using namespace agents::extension;
  if (const auto* stdio = std::get_if<zelvo_acp::McpServerStdio>(&server)) {
    return McpServerStdio{stdio->name, stdio->command, stdio->args, name_values(stdio->env), stdio->meta};
  }
  if (const auto* http = std::get_if<zelvo_acp::McpServerHttp>(&server)) {
    return McpServerHttp{http->name, http->url, name_values(http->headers), http->meta};
  }
  // Whatever is neither stdio nor HTTP is taken to be SSE. If the variant gains another
  // alternative, it needs its own branch above, or std::get throws here.
  const auto& sse = std::get<zelvo_acp::McpServerSse>(server);
  return McpServerSse{sse.name, sse.url, name_values(sse.headers), sse.meta};
}

}  // namespace

config::ExtensionConfig builtin_extension_config(std::string_view name,
                                                 const config::PlatformExtensionRegistry& registry) {
  // The registry is searched by key, but the configuration keeps the name as the caller spelled
  // it. That spelling is what upsert_extension_config compares later.
  if (auto info = registry.find(config::name_to_key(name))) {
    config::ExtensionConfig::Platform platform;
    platform.name = std::string(name);
    platform.description = info->description;
    platform.display_name = info->display_name;
    platform.bundled = true;
    return platform;
  }
  config::ExtensionConfig::Builtin builtin;
  builtin.name = std::string(name);
  builtin.display_name = std::string(name);
  builtin.bundled = true;
  return builtin;
}

// A replaced extension moves to the end: putting a new b into [a, b, c] gives [a, c, b]. The
// parameter is taken by value, so erasing cannot destroy the extension being added, even if it was
// copied from the set.
void upsert_extension_config(std::vector<config::ExtensionConfig>& set, config::ExtensionConfig extension) {
  std::erase_if(set, [&](const config::ExtensionConfig& held) { return held.name() == extension.name(); });
  set.push_back(std::move(extension));
}

std::optional<bool> configured_extension_enabled(const config::ExtensionEntries& entries, std::string_view name) {
  // An exact name match settles the answer, even when it is disabled; the lookup by key is tried
  // only if no configuration bears the name. None means not configured, which callers must keep
  // apart from false.
  for (const auto& [key, entry] : entries) {
    if (entry.config.name() == name) return entry.enabled;
  }
  if (const auto* entry = config::find_extension_entry(entries, config::name_to_key(name))) return entry->enabled;
  return std::nullopt;
}

std::optional<bool> configured_extension_enabled(const config::Config& config, std::string_view name) {
  return configured_extension_enabled(config::get_extension_entries(config), name);
}

AcpResult<std::optional<std::vector<ClientExtensionRecord>>> enabled_extensions_from_meta(
    const std::optional<Json>& meta) {
  // An absent list is a success holding none, not an error, and it lets init_session_extensions
  // fall back to the layered set.
  if (!meta || !meta->is_object()) return std::optional<std::vector<ClientExtensionRecord>>();
  auto it = meta->find("enabledExtensions");
  if (it == meta->end() || it->is_null()) return std::optional<std::vector<ClientExtensionRecord>>();
  auto records = zelvo_common::read_from_value(*it, [](const zelvo_common::JsonNode& node) {
    return zelvo_common::read_list<ClientExtensionRecord>(node, &ClientExtensionRecord::read);
  });
  if (!records) return std::unexpected(invalid_params(Json("enabledExtensions: " + records.error())));
  return std::optional<std::vector<ClientExtensionRecord>>(std::move(*records));
}

AcpResult<config::ExtensionConfig> extension_config_from_record(ClientExtensionRecord record) {
  auto extension = config::session_extension_config(record);
  if (!extension) return std::unexpected(invalid_params(Json(std::move(extension.error()))));
  return std::move(*extension);
}

AcpResult<std::vector<config::ExtensionConfig>> client_mcp_servers_to_extensions(
    const std::vector<zelvo_acp::McpServer>& servers) {
  std::vector<agents::extension::McpServer> converted;
  converted.reserve(servers.size());
  for (const auto& server : servers) converted.push_back(extension_mcp_server(server));
  auto configs = agents::extension::extension_configs_from_mcp_servers(std::move(converted));
  if (!configs) return std::unexpected(invalid_params(Json(std::move(configs.error()))));
  return std::move(*configs);
}

AcpResult<session::ExtensionData> init_session_extensions(
    const BuiltinSelection& builtins, const config::Config& config, session::ExtensionData data,
    const std::vector<zelvo_acp::McpServer>& client_servers, std::optional<std::vector<ClientExtensionRecord>> client_list,
    std::optional<std::vector<config::ExtensionConfig>> recipe_extensions,
    const config::PlatformExtensionRegistry& registry) {
  std::vector<config::ExtensionConfig> set;
  // A recipe takes precedence over the client's list: when both are present, the list is ignored.
  // The recipe also shuts out the configured extensions and the client's servers, leaving only
  // built-ins beneath it.
  if (recipe_extensions || !client_list) {
    const auto entries = config::get_extension_entries(config);
    for (const auto& name : builtins.default_builtins) {
      // Comparing an empty optional with false yields true for !=, so a default built-in without a
      // configuration entry is added. Only an entry that is explicitly disabled keeps it out.
      if (configured_extension_enabled(entries, name) != false) {
        upsert_extension_config(set, builtin_extension_config(name, registry));
      }
    }
    // Requested built-ins are added without looking at the configured flag, so a disabled entry
    // does not hold them back.
    for (const auto& name : builtins.requested_builtins) {
      upsert_extension_config(set, builtin_extension_config(name, registry));
    }
    if (recipe_extensions) {
      for (const auto& extension : *recipe_extensions) upsert_extension_config(set, extension);
    } else {
      // An enabled entry replaces a built-in of the same name with the user's own configuration. A
      // disabled entry is merely skipped and removes nothing already in the set.
      for (const auto& [key, entry] : entries) {
        if (entry.enabled) upsert_extension_config(set, entry.config);
      }
      warn_plugin_source_missing();
      // The client's servers come last and therefore override a configured extension of the same
      // name.
      auto offered = client_mcp_servers_to_extensions(client_servers);
      if (!offered) return std::unexpected(std::move(offered.error()));
      for (auto& extension : *offered) upsert_extension_config(set, std::move(extension));
    }
  } else {
    // A list that is present but empty skips this loop and gives a session with no extensions, not
    // the defaults. If two records share a name, the later one stays.
    for (auto& record : *client_list) {
      auto extension = extension_config_from_record(std::move(record));
      if (!extension) return std::unexpected(std::move(extension.error()));
      upsert_extension_config(set, std::move(*extension));
    }
  }
  // `data` is this function's own copy, so the entry is written there and reaches the caller only
  // through the returned value.
  session::EnabledExtensionsState state{std::move(set)};
  if (auto written = state.to_extension_data(data); !written) {
    return std::unexpected(internal_error(Json(with_context("Failed to initialize session extensions", written.error()))));
  }
  return data;
}

}  // namespace zelvo::acp
