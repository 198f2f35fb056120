#pragma once

// The decisions `zelvo serve` makes before it listens: the endpoint's secret (or a generated
// access token when it runs unauthenticated), whether TLS is on, the listening address, and the
// additional agent source roots.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "zelvo/acp/server/server_state.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_cli {

// The secret that `ZELVO_SERVER__SECRET_KEY` holds, trimmed of Unicode white space; none when
// the variable is unset, not UTF-8, or white space only.
std::optional<std::string> configured_secret(std::optional<std::string_view> variable);

// Whether start-up may go on without a secret: the error text when it may not, else nothing
// (the caller logs the unauthenticated warning when there is no secret).
std::optional<std::string> refuse_missing_secret(bool has_secret, bool dangerously_unauthenticated);

// "zelvo-acp-" and 32 letters and digits drawn uniformly by the system's secure random source.
std::string generate_access_token();

// TLS is on with --tls, else when the ZELVO_TLS setting is true, else when a certificate or key
// path is given (by option or setting).
bool tls_chosen(bool tls_flag, std::optional<bool> tls_setting, const std::optional<std::string>& cert_path,
                const std::optional<std::string>& key_path);

// "host:port" as a socket address: an IPv4 literal, or an IPv6 literal in brackets; no names.
// The error is "invalid socket address syntax".
std::expected<boost::asio::ip::tcp::endpoint, std::string> listen_address(std::string_view host, std::uint16_t port);

// A search-path list split as the system splits one (at ":"), each entry made canonical when it
// can be and kept as written otherwise, in order.
std::vector<std::filesystem::path> agent_source_roots(std::string_view list);
// The roots of the setting ADDITIONAL_AGENT_SOURCE_ROOTS (none when it is absent or unreadable).
std::vector<zelvo::acp::AgentSourceRoot> configured_agent_source_roots(const zelvo::config::Config& config);

}  // namespace zelvo_cli
