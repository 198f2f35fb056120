#pragma once

// Extension configurations made from MCP server descriptions that are not configurations
// themselves: the servers an ACP client lists in the "mcpServers" of its session requests, and
// the servers an installed plugin declares. Both give complete configurations with fixed defaults
// for whatever the description leaves out, and both build the environment through Envs, so that
// no reserved variable name reaches a configuration made here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

// One header or environment variable of a protocol server entry.
struct McpNameValue {
  std::string name;
  std::string value;
  bool operator==(const McpNameValue&) const = default;
};

// The three kinds of MCP server entry of the Agent Client Protocol, with the wire's fields. The
// `_meta` objects of single headers and variables play no part and are not kept.
struct McpServerHttp {
  std::string name;
  std::string url;
  std::vector<McpNameValue> headers;
  std::optional<nlohmann::ordered_json> meta;  // "_meta"
};
struct McpServerSse {
  std::string name;
  std::string url;
  std::vector<McpNameValue> headers;
  std::optional<nlohmann::ordered_json> meta;
};
struct McpServerStdio {
  std::string name;
  std::filesystem::path command;
  std::vector<std::string> args;
  std::vector<McpNameValue> env;
  std::optional<nlohmann::ordered_json> meta;
};
using McpServer = std::variant<McpServerHttp, McpServerSse, McpServerStdio>;

// An http entry becomes a streamable_http configuration, a stdio entry a stdio one; of two headers
// or variables of one name the later value stays. The time-out is "_meta"."timeout" when that is a
// non-negative integer, else absent. An sse entry is refused with "SSE is unsupported, migrate to
// streamable_http".
std::expected<config::ExtensionConfig, std::string> extension_config_from_mcp_server(McpServer server);

// The entries of one request in order; the first refusal refuses the whole list.
std::expected<std::vector<config::ExtensionConfig>, std::string> extension_configs_from_mcp_servers(
    std::vector<McpServer> servers);

// One MCP server as a plugin declares it.
struct PluginMcpServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  config::TextMap env;
};

// The plugin's server as a stdio configuration named "<plugin>:<server>", with a time-out of 300
// seconds. "${PLUGIN_ROOT}" (exactly so written) in the command, the arguments, the working
// directory and the environment's values becomes the plugin's directory, and the environment holds
// PLUGIN_ROOT, which the server's own variable of that name replaces. Never fails.
config::ExtensionConfig plugin_server_extension_config(std::string_view plugin_name,
                                                       const std::filesystem::path& plugin_root,
                                                       std::string server_name, PluginMcpServer server);

}  // namespace zelvo::agents::extension
