#pragma once

// Whether a URL names this machine through a loopback address, for which proxies never apply.

#include <string_view>

namespace zelvo_http {

// True for "localhost" in any letter case, any IPv4 address in 127.0.0.0/8, and ::1 (with or
// without brackets). Names that merely start with "localhost" are not loopback.
bool is_loopback_host(std::string_view host);

// The same test on the host of an absolute URL; false when the URL does not parse.
bool is_loopback_url(std::string_view url);

}  // namespace zelvo_http
