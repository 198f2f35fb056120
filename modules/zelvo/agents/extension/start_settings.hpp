#pragma once

// The settings an extension start derives from a configuration before it contacts anything: the
// MCP client's per-request time-out and the pre-configured OAuth client of a streamable HTTP
// extension.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/start_records.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents::extension {

// When a configuration names no time-out and the setting is absent or unreadable.
inline constexpr std::chrono::seconds kDefaultExtensionTimeout{300};

// The configured time-out when there is one; otherwise the setting
// "ZELVO_DEFAULT_EXTENSION_TIMEOUT" of `config` as a whole number of seconds; otherwise 300 s.
std::chrono::seconds effective_timeout(std::optional<std::uint64_t> configured, const config::Config& config);

// The OAuth client a streamable HTTP configuration names, read with the resolved environment
// (which holds the merged secret): none when it names no client; a configuration error for a
// secret key without a client id, scopes without a client id, or a secret key the environment
// lacks.
std::expected<std::optional<OAuthClientSettings>, ExtensionError> oauth_client_settings(
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret_key,
    const std::vector<std::string>& scopes, const std::map<std::string, std::string>& environment);

}  // namespace zelvo::agents::extension
