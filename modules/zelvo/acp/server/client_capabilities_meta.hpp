#pragma once

// What an ACP client declares about itself under "zelvo" in the `_meta` object of its
// capabilities at initialize.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo::acp {

struct ZelvoMcpHostCapabilities {
  // Extension name to a JSON object, kept whole.
  nlohmann::ordered_json extensions = nlohmann::ordered_json::object();
  bool operator==(const ZelvoMcpHostCapabilities&) const = default;
};

struct ZelvoClientCapabilities {
  std::optional<ZelvoMcpHostCapabilities> mcp_host_capabilities;
  std::optional<bool> custom_notifications;
  std::optional<bool> recipe_parameter_requests;
  std::optional<bool> tool_call_label_enrichment;
  bool operator==(const ZelvoClientCapabilities&) const = default;
};

struct ClientCapabilitiesMeta {
  std::optional<ZelvoClientCapabilities> zelvo;
  bool operator==(const ClientCapabilitiesMeta&) const = default;
};

// Wrong types fail the whole reading; unknown keys are skipped; null counts as absent.
std::expected<ClientCapabilitiesMeta, std::string> read_client_capabilities_meta(const nlohmann::ordered_json& meta);

}  // namespace zelvo::acp
