#pragma once

// Who the agent says it is when it connects to an MCP server, and the parameters of the
// `initialize` request built from that.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/version.hpp"
#include "zelvo-mcp/protocol_records.hpp"

namespace zelvo_mcp {

// The client version announced when neither an override nor ZELVO_MCP_CLIENT_VERSION gives one.
inline constexpr std::string_view kDefaultClientVersion = zelvo_common::kProgramVersion;
inline constexpr std::string_view kClientVersionVariable = "ZELVO_MCP_CLIENT_VERSION";
// The capability extension of clients that display MCP-app pages, and what it announces.
inline constexpr std::string_view kMcpAppsExtension = "io.modelcontextprotocol/ui";
inline constexpr std::string_view kMcpAppMimeType = "text/html;profile=mcp-app";

// Answers a server's questions without asking anyone (scripted runs). Called from any thread,
// any number of times; it must answer at once.
using ElicitationResponder = std::function<std::expected<ElicitResult, mcp::ErrorData>(const ElicitRequestParams&)>;

struct ClientOverrides {
  std::optional<std::string> name;
  std::optional<std::string> version;
  // Capability-extension name -> object, announced as given when `use_extensions` is set.
  Json extensions = Json::object();
  bool use_extensions = false;
  bool operator==(const ClientOverrides&) const = default;
};

struct ClientIdentity {
  std::string default_name;
  std::optional<ClientOverrides> overrides;
  // A pinned protocol version; none lets the client negotiate.
  std::optional<std::string> protocol_version;
  std::shared_ptr<const ElicitationResponder> elicitation_responder;
  // The client displays MCP-app pages.
  bool mcp_apps = false;
  // Responders compare by identity: two identities are equal only when they share one.
  bool operator==(const ClientIdentity&) const = default;
};

// The `initialize` parameters the identity announces. The version comes from the override, else
// from ZELVO_MCP_CLIENT_VERSION, else kDefaultClientVersion.
InitializeRequestParams client_info(const ClientIdentity& identity);

// How the handshake asks for a protocol version.
struct VersionOffer {
  // The versions the client accepts in the server's answer, in order of preference; the first
  // is the one it asks for.
  std::vector<std::string> versions;
  // A version pinned below the multi-round revision: the plain handshake of earlier revisions,
  // which asks for that version and takes any earlier revision the server answers with.
  bool plain = false;
};

// Unpinned: "2026-07-28", then "2025-11-25". Pinned to V: exactly V, by the plain handshake when
// V sorts before "2026-07-28" (byte-wise; a prefix sorts first).
VersionOffer version_offer(const std::optional<std::string>& pinned);

// Whether the server's answer completes a handshake made with `offer`.
bool accepts_version(const VersionOffer& offer, std::string_view answered);

}  // namespace zelvo_mcp
