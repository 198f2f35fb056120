/*
 * Turns a comma-separated query list into content-security sources and joins such sources into the
 * proxy page's policy. csp_source_list cuts the list and hands the pieces to normalize_csp_source,
 * which strips scheme and path and leaves the host and port to is_valid_csp_host. build_outer_csp
 * does no checking of its own: it pastes its sources in as they are, so they need to have been
 * through normalisation first. The functions keep no state.
 */
#include "zelvo/acp/mcp_app_proxy/csp.hpp"

#include <boost/asio/ip/address.hpp>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo::acp {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = zelvo_common::ascii_lower_char(c);
  return out;
}

// Takes digits after an optional "+", so a lone "+" fails. The limit is tested after each digit,
// which also stops long input from overflowing: 70000 fails at its fifth digit.
bool valid_port(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Four decimal numbers 0 to 255 without leading zeros.
bool is_ipv4_literal(std::string_view text) {
  // The three-digit limit keeps value at 999 or less. An empty part fails, so "1.2.3." and
  // "1..2.3" are refused before parts is counted.
  int parts = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = text.find('.', from);
    const std::string_view part = text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts == 4;
}

bool is_ipv6_literal(std::string_view text) {
  // The address parser accepts a scope id such as "fe80::1%eth0", which has no place in a source,
  // so "%" is ruled out first.
  if (text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

bool valid_host(std::string_view host) {
  // Only one leading "*." is removed. In "*.*.example.com" the second star is left as a label and
  // fails the character test, and "*.com" fails because "com" has no dot.
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty()) return false;
  if (zelvo_common::equal_ignoring_ascii_case(host, "localhost") || is_ipv4_literal(host) || is_ipv6_literal(host)) return true;
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = host.find('.', from);
    const std::string_view label = host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

std::string suffix(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& source : sources) out += " " + source;
  return out;
}

}  // namespace

bool is_valid_csp_host(std::string_view text) {
  if (text.empty() || text == "*" || text.find('@') != std::string_view::npos) return false;
  std::string_view host = text;
  std::optional<std::string_view> port;
  // Brackets hold an IPv6 address whose own colons must not be taken for the port separator:
  // "[::1]:8080" gives the host "::1" and the port "8080".
  if (text.front() == '[' && text.find(']') != std::string_view::npos) {
    const std::size_t close = text.find(']');
    host = text.substr(1, close - 1);
    if (host.empty()) return false;
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
    if (port && !valid_port(*port)) return false;
    return valid_host(host);
  }
  // A single colon separates the port, as in "example.com:443". With two or more, as in "::1", the
  // text is kept whole as a host and may pass as an IPv6 literal. "example.com:" has an empty port
  // and fails.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos &&
                                                 text.substr(0, colon).find(':') == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port && !valid_port(*port)) return false;
  return valid_host(host);
}

std::optional<std::string> normalize_csp_source(std::string_view item) {
  const std::string_view trimmed = zelvo_common::trim_whitespace(item);
  if (trimmed.empty()) return std::nullopt;
  // These characters have meaning in a policy: a space separates sources, ";" ends a directive and
  // "," separates policies. One inside a source could change the rest of the header.
  if (trimmed.find_first_of("\t\n\f\r \"',;") != std::string_view::npos) return std::nullopt;
  if (const std::size_t marker = trimmed.find("://"); marker != std::string_view::npos) {
    const std::string scheme = lowered(trimmed.substr(0, marker));
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = trimmed.substr(marker + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!is_valid_csp_host(rest)) return std::nullopt;
    return scheme + "://" + lowered(rest);
  }
  if (!is_valid_csp_host(trimmed)) return std::nullopt;
  return lowered(trimmed);
}

std::vector<std::string> csp_source_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // An empty list still makes one pass with an empty piece, which is dropped. "a.com,,B.com" gives
  // "a.com" and "b.com".
  for (;;) {
    const std::size_t comma = list.find(',', from);
    if (auto source = normalize_csp_source(list.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                                              : comma - from))) {
      out.push_back(std::move(*source));
    }
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

std::string build_outer_csp(const CspSources& sources, std::string_view guest_base_url) {
  // suffix puts a space before each source and gives an empty string for an empty list, so these
  // can be appended directly and a directive without extra sources keeps just its defaults.
  const std::string resource = suffix(sources.resource);
  const std::string script = suffix(sources.script);
  std::string csp = "default-src 'none'; script-src 'self' 'unsafe-inline'" + resource + script;
  csp += "; script-src-elem 'self' 'unsafe-inline'" + resource + script;
  csp += "; style-src 'self' 'unsafe-inline'" + resource;
  csp += "; style-src-elem 'self' 'unsafe-inline'" + resource;
  csp += "; connect-src 'self'" + suffix(sources.connect);
  csp += "; img-src 'self' data: blob:" + resource;
  csp += "; font-src 'self'" + resource;
  csp += "; media-src 'self' data: blob:" + resource;
  csp += "; frame-src 'self' " + std::string(guest_base_url) + suffix(sources.frame);
  csp += "; object-src 'none'; form-action 'none'; base-uri 'self'" + suffix(sources.base_uri);
  return csp;
}

}  // namespace zelvo::acp
