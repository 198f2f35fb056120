#pragma once

// The two checks in front of the ACP endpoint: the shared secret, presented in the "X-Secret-Key"
// header or the "token" query parameter and compared in constant time, and the origin of
// WebSocket upgrades, held against the allowed origins. The decisions here know nothing of the
// HTTP stack; the router applies them to its requests before any body is read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::acp {

// The one origin that the WebSocket transport itself accepts: the origin check puts it in place
// of the Origin of every upgrade that it lets through.
inline constexpr std::string_view INTERNAL_ORIGIN = "http://zelvo-acp.internal";

// The origins admitted from browsers: exact values, and any loopback origin when `allow_loopback`.
struct AllowedOrigins {
  std::vector<std::string> origins;
  bool allow_loopback = false;
};

// The policy of `serve`: the given `--allowed-origin` values alone when there are any; else
// "null" and "file://" (the desktop program's pages) when a secret is configured, and loopback
// origins in both cases.
AllowedOrigins allowed_origins_for(std::vector<std::string> given, bool secret_configured);

// The origin rule: an exact value of the list, byte for byte; else, with `allow_loopback`, an
// http or https origin whose host is localhost (any case), in 127.0.0.0/8, or ::1.
bool is_origin_allowed(const AllowedOrigins& origins, std::string_view origin);

// One `--allowed-origin` value, trimmed and otherwise kept as given; the start-up error text when
// it is a wildcard, empty, or holds a control byte.
std::expected<std::string, std::string> parse_allowed_origin(std::string_view text);
// All of them, stopping at the first error.
std::expected<std::vector<std::string>, std::string> parse_allowed_origins(const std::vector<std::string>& texts);

// Whether the candidate equals the secret: unequal lengths fail at once, equal ones are compared
// in time that does not depend on where they differ.
bool secret_matches(std::string_view secret, std::string_view candidate);

// The value of the first pair named exactly `name` in a form-encoded query ("+" as a space,
// percent escapes decoded), or none.
std::optional<std::string> form_query_value(std::string_view query, std::string_view name);

// The secret-key check: the first "X-Secret-Key" header value (none when absent or not visible
// ASCII) and the request target (path and query); true when either presents the secret.
bool request_has_secret(std::string_view secret, std::optional<std::string_view> secret_header,
                        std::string_view target);

// A WebSocket upgrade: GET, the first Connection header lists "upgrade" and the first Upgrade
// header is "websocket" (both visible ASCII, compared without regard to ASCII case).
bool is_websocket_upgrade(std::string_view method, std::optional<std::string_view> connection,
                          std::optional<std::string_view> upgrade);

// The origin check of one request.
enum class OriginVerdict {
  Pass,             // not an upgrade: goes on unchanged
  PassAsInternal,   // an upgrade that goes on with its Origin replaced by INTERNAL_ORIGIN
  Refuse,           // 403, empty body
};
OriginVerdict check_origin(const AllowedOrigins& origins, bool websocket_upgrade,
                           std::optional<std::string_view> first_origin);

// Whether a header value is visible ASCII (bytes 0x20 to 0x7E, and tab).
bool is_visible_ascii(std::string_view value);

}  // namespace zelvo::acp
