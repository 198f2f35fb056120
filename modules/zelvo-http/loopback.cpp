/*
 * Classifies a host by its text alone, without a name lookup; the URL test extracts the host and
 * delegates.
 */
#include "zelvo-http/loopback.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "zelvo-http/headers.hpp"
#include "zelvo-http/url.hpp"

namespace zelvo_http {

bool is_loopback_host(std::string_view host) {
  if (header_name_equals(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool is_loopback_url(std::string_view url) {
  const auto host = url_host(url);
  return host && is_loopback_host(*host);
}

}  // namespace zelvo_http
