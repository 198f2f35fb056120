#pragma once

// The HTTP client that every request to a streamable HTTP extension goes through: the user agent,
// the configured headers (already substituted from the extension's environment), redirects off,
// and no proxy for a server on this machine.

#include <expected>
#include <string_view>

#include "zelvo-http/http_client.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

// Sent on every request unless the configuration names a "user-agent" of its own.
inline constexpr std::string_view kExtensionUserAgent = "zelvo/1.34.0";

// Default headers "user-agent" then each configured header (a configured name replaces the one
// before it, whatever its letter case). Header values are secrets as far as errors go: a bad one
// is named by its header only. Sends nothing. Fails with the ConfigError variant: "invalid header:
// <name>", "invalid header value: <name>", or "could not construct http client".
std::expected<zelvo_http::HttpClient, ExtensionError> build_extension_http_client(const config::TextMap& headers,
                                                                                 std::string_view uri);

}  // namespace zelvo::agents::extension
