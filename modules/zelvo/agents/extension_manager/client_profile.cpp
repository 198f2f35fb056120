/*
 * Settles how a front end is described to servers, letting its own declaration override the
 * terminal or desktop defaults. `make` fixes the name and MCP-app flag once and keeps the
 * declaration, which the later readers consult beside that flag. Equality ignores declaration
 * order, so reordered capabilities do not make two profiles differ.
 */
#include "zelvo/agents/extension_manager/client_profile.hpp"

#include <algorithm>

namespace zelvo::agents {

namespace {

bool declares_mcp_apps(const DeclaredClient& declared) {
  return std::any_of(declared.capabilities.begin(), declared.capabilities.end(),
                     [](const auto& entry) { return entry.first == kMcpAppsCapability; });
}

// Capability maps are equal when they hold the same identifiers with equal objects, whatever the
// order in which they were declared.
bool same_capabilities(const DeclaredClient& a, const DeclaredClient& b) {
  // Once the sizes match, looking up the entries of `a` in `b` is enough, provided no identifier
  // repeats.
  if (a.capabilities.size() != b.capabilities.size()) return false;
  for (const auto& [id, value] : a.capabilities) {
    const auto found = std::find_if(b.capabilities.begin(), b.capabilities.end(),
                                    [&](const auto& entry) { return entry.first == id; });
    if (found == b.capabilities.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace

bool DeclaredClient::operator==(const DeclaredClient& other_client) const {
  return capabilities_authoritative == other_client.capabilities_authoritative && name == other_client.name &&
         other == other_client.other && same_capabilities(*this, other_client);
}

ClientProfile ClientProfile::make(bool terminal, std::optional<DeclaredClient> declared) {
  ClientProfile profile;
  // An authoritative declaration lacking the capability gives false even on the desktop; a
  // non-authoritative one listing it still leaves a terminal at false.
  profile.mcp_apps = declared && declared->capabilities_authoritative ? declares_mcp_apps(*declared) : !terminal;
  profile.name = declared && declared->name ? *declared->name : std::string(terminal ? "zelvo-cli" : "zelvo-desktop");
  // Moved last because the two assignments above read `declared`.
  profile.declared = std::move(declared);
  return profile;
}

bool ClientProfile::supports_mcp_apps() const {
  if (declared && declared->capabilities_authoritative) return declares_mcp_apps(*declared);
  return mcp_apps;
}

extension::ClientDetails ClientProfile::details() const {
  extension::ClientDetails details;
  if (declared) {
    details.declared_name = declared->name;
    details.declared_other = declared->other;
    details.capabilities = declared->capabilities;
    details.capabilities_authoritative = declared->capabilities_authoritative;
  }
  // The stored flag is passed on as it stands, without going through `supports_mcp_apps`.
  details.mcp_apps = mcp_apps;
  details.protocol_version = protocol_version;
  return details;
}

}  // namespace zelvo::agents
