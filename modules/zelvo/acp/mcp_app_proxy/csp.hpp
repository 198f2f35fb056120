#pragma once

// The content-security sources that an MCP app may ask for, and the outer policy of the proxy
// page built from them: each source is checked and normalised on its own, and one that does not
// pass is left out rather than refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::acp {

// A host with an optional port for a content-security source: localhost, an IPv4 or IPv6
// literal, or a name of two or more labels (letters, digits, inner hyphens), optionally after
// one "*."; the port 0 to 65535 with an optional "+".
bool is_valid_csp_host(std::string_view text);

// One item of a comma-separated list: trimmed; refused when empty or holding white space, a
// quote, a comma or a semicolon; "scheme://host..." keeps the scheme (ws, wss, http, https) and
// host in lower case and drops the rest; anything else must be a bare host, lower-cased.
std::optional<std::string> normalize_csp_source(std::string_view item);

// A query list split at every comma, each piece normalised, the refused ones dropped, in order
// (duplicates kept).
std::vector<std::string> csp_source_list(std::string_view list);

struct CspSources {
  std::vector<std::string> connect;
  std::vector<std::string> resource;
  std::vector<std::string> frame;
  std::vector<std::string> base_uri;
  std::vector<std::string> script;
};

// The proxy page's own policy: nothing by default; scripts and styles from itself and inline,
// widened by the resource sources (and scripts by the script sources); connections, images,
// fonts and media likewise; frames from itself and the guest listener (`guest_base_url`), plus
// the frame sources; no objects or forms; base URIs from itself plus the base-uri sources.
std::string build_outer_csp(const CspSources& sources, std::string_view guest_base_url);

}  // namespace zelvo::acp
