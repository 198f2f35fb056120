#include "zelvo-mcp/client_identity.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/environment.hpp"

namespace zelvo_mcp {

namespace {

// The revisions before multi-round requests that a plain handshake may end on.
constexpr std::array<std::string_view, 4> kEarlierVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

std::string announced_version(const ClientIdentity& identity) {
  if (identity.overrides && identity.overrides->version) return *identity.overrides->version;
  if (auto env = platform::get_env(kClientVersionVariable)) return std::move(*env);
  return std::string(kDefaultClientVersion);
}

Json announced_extensions(const ClientIdentity& identity) {
  if (identity.overrides && identity.overrides->use_extensions) {
    return identity.overrides->extensions.is_object() ? identity.overrides->extensions : Json::object();
  }
  Json extensions = Json::object();
  if (identity.mcp_apps) {
    extensions[std::string(kMcpAppsExtension)] = Json{{"mimeTypes", Json::array({std::string(kMcpAppMimeType)})}};
  }
  return extensions;
}

}  // namespace

InitializeRequestParams client_info(const ClientIdentity& identity) {
  InitializeRequestParams params;
  params.protocol_version = identity.protocol_version.value_or(std::string(kProtocolVersion20260728));
  params.client_info.name =
      identity.overrides && identity.overrides->name ? *identity.overrides->name : identity.default_name;
  params.client_info.version = announced_version(identity);
  params.capabilities.roots = RootsCapability{};
  params.capabilities.elicitation = ElicitationCapability{};
  params.capabilities.extensions = announced_extensions(identity);
  return params;
}

VersionOffer version_offer(const std::optional<std::string>& pinned) {
  if (!pinned) {
    return VersionOffer{{std::string(kProtocolVersion20260728), std::string(kProtocolVersion20251125)}, false};
  }
  // std::string_view compares byte-wise with a prefix first, which is the order asked for.
  const bool plain = std::string_view(*pinned) < kProtocolVersion20260728;
  return VersionOffer{{*pinned}, plain};
}

bool accepts_version(const VersionOffer& offer, std::string_view answered) {
  if (std::find(offer.versions.begin(), offer.versions.end(), answered) != offer.versions.end()) return true;
  if (!offer.plain) return false;
  // A server that cannot serve the pinned revision answers with one of its own; any earlier one
  // that this client knows serves the plain handshake.
  return std::find(kEarlierVersions.begin(), kEarlierVersions.end(), answered) != kEarlierVersions.end() &&
         answered <= std::string_view(offer.versions.front());
}

}  // namespace zelvo_mcp
