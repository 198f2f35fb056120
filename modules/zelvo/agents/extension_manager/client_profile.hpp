#pragma once

// The front end a session talks to, as its extension clients announce it to their servers: its
// name, what it declared about itself and whether it shows MCP-app pages. One profile is kept per
// session by the extension manager, with a default for sessions that never registered one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo/agents/extension/start_records.hpp"

namespace zelvo::agents {

// The capability under which a front end declares that it shows MCP-app pages.
inline constexpr std::string_view kMcpAppsCapability = "io.modelcontextprotocol/ui";

// What a front end declared about itself.
struct DeclaredClient {
  std::optional<std::string> name;
  std::optional<std::string> other;
  // Declared capability entries by identifier, in declaration order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> capabilities;
  // When set, MCP-app support is read from `capabilities`; otherwise the platform default holds.
  bool capabilities_authoritative = false;
  bool operator==(const DeclaredClient&) const;
};

struct ClientProfile {
  std::string name;
  std::optional<DeclaredClient> declared;
  // An MCP protocol revision the connections pin instead of the client's default.
  std::optional<std::string> protocol_version;
  std::optional<std::string> extra_text;
  std::optional<std::int64_t> extra_value;
  bool mcp_apps = false;
  bool operator==(const ClientProfile&) const = default;

  // `terminal`: the agent runs for the command line ("zelvo-cli", no MCP apps by default);
  // otherwise it serves the desktop ("zelvo-desktop", MCP apps by default).
  static ClientProfile make(bool terminal, std::optional<DeclaredClient> declared = std::nullopt);

  // The declared capability map when it is authoritative, else the stored flag.
  bool supports_mcp_apps() const;

  // What a connection announces besides the name.
  extension::ClientDetails details() const;
};

}  // namespace zelvo::agents
