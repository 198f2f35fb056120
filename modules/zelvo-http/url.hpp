#pragma once

// What the HTTP client's own URL parser makes of a text, for checking addresses that come from
// settings before they are used.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo_http {

// True when the text is a complete URL of the form "scheme://..." (any scheme, with or without a
// host, as "file:///x"), written exactly: nothing is guessed, trimmed or encoded, so "example.org",
// "/v1/query", " http://x/" and "http://a b/" are not.
bool is_absolute_url(std::string_view text);

// The host of an absolute URL as written (without the brackets of an IPv6 address); none when the
// text is not an absolute URL or names no host.
std::optional<std::string> url_host(std::string_view url);

}  // namespace zelvo_http
