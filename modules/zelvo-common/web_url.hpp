#pragma once

// The scheme, host and port of an absolute web address as a browser reads it (the rules browsers
// share for URLs with an authority: http, https, ws, wss and ftp), so that a host can be told apart
// as a name, an IPv4 address or an IPv6 address the way the browser that sent it meant it:
// "http://127.1" is 127.0.0.1, "http://[0::1]" is ::1, "http://%6Cocalhost" is localhost.
//
// Host names with characters beyond ASCII (which browsers map through international domain-name
// rules) are refused rather than mapped. The path, query and fragment are not parsed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_common {

enum class WebHostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct WebUrl {
  std::string scheme;  // lower case
  WebHostKind host_kind = WebHostKind::Domain;
  std::string domain;                      // Domain: lower case, percent-decoded
  std::uint32_t ipv4 = 0;                  // Ipv4
  std::array<std::uint16_t, 8> ipv6{};     // Ipv6, the eight pieces in order
  std::optional<std::uint16_t> port;       // as written, when written
};

// None when the text is not an absolute URL with one of the schemes above and a valid host.
std::optional<WebUrl> parse_web_url(std::string_view text);

// Every "%" with two hex digits as the byte they give (other "%" stay); with `plus_as_space`, as
// form-encoded text is read, "+" as a space.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace zelvo_common
