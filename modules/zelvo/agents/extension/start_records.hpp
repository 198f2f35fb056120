#pragma once

// What the start of an extension and its transports hand each other: the settings a transport
// gives the MCP client, the pre-configured OAuth client of a streamable HTTP extension, and the
// record of a started extension with the three outcomes of a start.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo_mcp {
class ElicitationPort;
class ExtensionClient;
}

namespace zelvo::agents::extension {

// Created once per start, holding zero; the transport's settings and the started extension each
// hold a reference.
using StartCell = std::shared_ptr<std::atomic<std::uint64_t>>;
inline StartCell make_start_cell() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// What the MCP client's handler of server requests works with: where a server's questions to the
// user go (none refuses them).
struct ServerRequestService {
  std::shared_ptr<zelvo_mcp::ElicitationPort> action_required;
};

// The front end's description beyond its name, as announced to the server.
struct ClientDetails {
  std::optional<std::string> declared_name;
  std::optional<std::string> declared_other;
  // Declared capability entries by identifier, in declaration order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> capabilities;
  bool capabilities_authoritative = false;
  bool mcp_apps = false;
  // A protocol revision the connection pins instead of the client's default.
  std::optional<std::string> protocol_version;
  bool operator==(const ClientDetails&) const = default;
};

// Handed unchanged to the MCP client. A copy shares the two handles; every connection attempt
// takes its own copy.
struct ConnectionSettings {
  std::string client_name;
  std::filesystem::path working_dir;  // may be empty
  std::optional<std::string> extra;   // absent when built by the start of an extension
  ClientDetails client_details;
  std::chrono::seconds timeout{0};  // the MCP client's per-request limit
  std::shared_ptr<ServerRequestService> service_handle;
  StartCell start_cell;
};

// The OAuth client of a streamable HTTP extension that needs sign-in. `client_secret` is the
// secret value itself: never log it.
struct OAuthClientSettings {
  std::string client_id;
  std::vector<std::string> scopes;  // in configured order
  std::optional<std::string> client_secret;
  bool operator==(const OAuthClientSettings&) const = default;
};

// An asynchronous lock with one permit over an optional value; what it holds is the extension
// manager's concern.
struct StartedExtensionSlot {
  zelvo_common::AsyncMutex lock;
  std::optional<std::any> value;
};

// A successful start, kept by the extension manager.
struct StartedExtension {
  // The server's initialise result as the client reported it, when it has one.
  std::optional<nlohmann::ordered_json> server_info;
  config::ExtensionConfig config;           // as given to the start
  config::ExtensionConfig resolved_config;  // as started: environment merged, references substituted
  std::string key;                          // config.key()
  std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  StartCell start_cell;
  std::shared_ptr<StartedExtensionSlot> slot = std::make_shared<StartedExtensionSlot>();
};

// The outcome of one start: started, declined (a platform extension factory that gave no client),
// or failed.
struct StartDeclined {
  bool operator==(const StartDeclined&) const = default;
};
using StartOutcome = std::variant<std::shared_ptr<const StartedExtension>, StartDeclined, ExtensionError>;

}  // namespace zelvo::agents::extension
