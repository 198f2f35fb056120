#pragma once

// The extension set a new session starts with: the server's built-ins, then either the recipe's
// extensions or the configured, plugin and client-offered ones, or else exactly the list the
// client chose. The set is written into the session's extension data; nothing is started here.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/server_state.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/config/zelvo_extension.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::acp {

// The configuration of a built-in by name: a platform extension when the registry knows the
// name, otherwise a builtin one without time-out. Both bundled, with no tool restriction.
config::ExtensionConfig builtin_extension_config(
    std::string_view name,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// Drops the configuration of the same name (byte for byte) from the set, then appends `extension`.
void upsert_extension_config(std::vector<config::ExtensionConfig>& set, config::ExtensionConfig extension);

// The `enabled` flag of the entry whose configuration is named `name`, else of the entry stored
// under name_to_key(name); none when neither exists.
std::optional<bool> configured_extension_enabled(const config::ExtensionEntries& entries, std::string_view name);
std::optional<bool> configured_extension_enabled(const config::Config& config, std::string_view name);

// An extension record as the client lists it in `enabledExtensions`: read, not yet accepted.
using ClientExtensionRecord = config::ZelvoExtension;

// The records of `enabledExtensions`, read one by one; none when the key is absent or null. A
// value that is not a list, or the first element that is not an extension record, is refused
// with "enabledExtensions: <reason>".
AcpResult<std::optional<std::vector<ClientExtensionRecord>>> enabled_extensions_from_meta(
    const std::optional<nlohmann::ordered_json>& meta);

// The configuration a client's record stands for. Secrets are never taken inline: a record with
// environment values is refused, only envKeys naming stored secrets pass; so are the records the
// configuration cannot hold (SSE servers, a socket or OAuth client fields beside a child process).
AcpResult<config::ExtensionConfig> extension_config_from_record(ClientExtensionRecord record);

// The client's MCP servers as configurations, in order; the first server that cannot be
// converted (an SSE one) refuses the whole list as invalid params.
AcpResult<std::vector<config::ExtensionConfig>> client_mcp_servers_to_extensions(
    const std::vector<zelvo_acp::McpServer>& servers);

// The session's extension data with its enabled-extensions entry set to the composed set.
AcpResult<session::ExtensionData> init_session_extensions(
    const BuiltinSelection& builtins, const config::Config& config, session::ExtensionData data,
    const std::vector<zelvo_acp::McpServer>& client_servers,
    std::optional<std::vector<ClientExtensionRecord>> client_list,
    std::optional<std::vector<config::ExtensionConfig>> recipe_extensions,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

}  // namespace zelvo::acp
