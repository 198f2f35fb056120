/*
 * Answers the questions asked of a request's head before its body is read: does it present the
 * secret, is it a WebSocket upgrade, and may its origin pass. The origin policy is made at
 * start-up, when the configured texts go through parse_allowed_origins and then
 * allowed_origins_for; check_origin later holds the upgrades against it. The functions work on
 * plain strings and share no state, so the strands of different connections can call them at the
 * same time.
 */
#include "zelvo/acp/transport/request_checks.hpp"

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/web_url.hpp"

namespace zelvo::acp {

namespace {

bool is_loopback_origin(std::string_view origin) {
  const auto url = zelvo_common::parse_web_url(origin);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  switch (url->host_kind) {
    case zelvo_common::WebHostKind::Domain:
      // This comparison is exact, so admitting localhost in any case depends on the parser giving
      // the domain in lower case.
      return url->domain == "localhost";
    case zelvo_common::WebHostKind::Ipv4:
      return (url->ipv4 >> 24) == 127;
    case zelvo_common::WebHostKind::Ipv6: {
      for (std::size_t i = 0; i < 7; ++i) {
        if (url->ipv6[i] != 0) return false;
      }
      return url->ipv6[7] == 1;
    }
  }
  return false;
}

// Returns a view into the caller's text, so the result is valid only as long as that text; blanks
// alone give an empty view.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u > 0x7E) return false;
  }
  return true;
}

bool is_origin_allowed(const AllowedOrigins& origins, std::string_view origin) {
  for (const auto& allowed : origins.origins) {
    if (allowed == origin) return true;
  }
  // The list is tried first, so a listed value with bytes above 0x7E still matches; the loopback
  // rule needs visible ASCII before it parses anything.
  if (!origins.allow_loopback || !is_visible_ascii(origin)) return false;
  return is_loopback_origin(origin);
}

std::expected<std::string, std::string> parse_allowed_origin(std::string_view text) {
  const std::string_view value = trim(text);
  if (value.empty() || value == "*") return std::unexpected(std::string("--allowed-origin must be a non-wildcard Origin value"));
  for (char c : value) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would be
    // refused as a control byte. Such bytes are accepted here, unlike in is_visible_ascii.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) {
      return std::unexpected("invalid --allowed-origin value `" + std::string(value) + "`: failed to parse header value");
    }
  }
  return std::string(value);
}

std::expected<std::vector<std::string>, std::string> parse_allowed_origins(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto parsed = parse_allowed_origin(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

bool secret_matches(std::string_view secret, std::string_view candidate) {
  if (secret.size() != candidate.size()) return false;
  // Starts at 1 and can only fall to 0: "abc" against "axc" gives 1, 0, 0, and the loop still runs
  // through the third byte.
  unsigned char same = 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char equal = static_cast<unsigned char>(secret[i] == candidate[i]);
    same &= equal;
    // Keeps the compiler from ending the loop at the first difference.
    asm volatile("" : "+r"(same));
  }
  return same == 1;
}

std::optional<std::string> form_query_value(std::string_view query, std::string_view name) {
  std::size_t from = 0;
  // For "a=1&token=x" the pairs are [0, 3) and [4, 11). After the last pair, from becomes size +
  // 1, which ends the loop.
  while (from <= query.size()) {
    std::size_t end = query.find('&', from);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(from, end - from);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      // Without a "=", equals is npos and the whole pair is the key, with an empty value. The
      // first "=" alone splits, so "token=a=b" yields "a=b".
      const std::string key = zelvo_common::percent_decode(pair.substr(0, equals), true);
      if (key == name) return equals == std::string_view::npos ? std::string() : zelvo_common::percent_decode(pair.substr(equals + 1), true);
    }
    from = end + 1;
  }
  return std::nullopt;
}

bool request_has_secret(std::string_view secret, std::optional<std::string_view> secret_header,
                        std::string_view target) {
  // A header that does not match is not final: the query is still tried.
  if (secret_header && is_visible_ascii(*secret_header) && secret_matches(secret, *secret_header)) return true;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = target.substr(mark + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  const auto token = form_query_value(query, "token");
  return token && secret_matches(secret, *token);
}

AllowedOrigins allowed_origins_for(std::vector<std::string> given, bool secret_configured) {
  // Given values also switch the loopback rule off, so a localhost origin must then be listed
  // itself.
  if (!given.empty()) return AllowedOrigins{std::move(given), false};
  if (secret_configured) return AllowedOrigins{{"null", "file://"}, true};
  return AllowedOrigins{{}, true};
}

bool is_websocket_upgrade(std::string_view method, std::optional<std::string_view> connection,
                          std::optional<std::string_view> upgrade) {
  if (method != "GET" || !connection || !upgrade) return false;
  if (!is_visible_ascii(*connection) || !is_visible_ascii(*upgrade)) return false;
  using zelvo_common::equal_ignoring_ascii_case;
  if (!equal_ignoring_ascii_case(*upgrade, "websocket")) return false;
  std::size_t from = 0;
  // Connection is a comma-separated list: "keep-alive, Upgrade" is cut into "keep-alive" and "
  // Upgrade", and the second matches once trimmed.
  while (from <= connection->size()) {
    std::size_t comma = connection->find(',', from);
    if (comma == std::string_view::npos) comma = connection->size();
    if (equal_ignoring_ascii_case(trim(connection->substr(from, comma - from)), "upgrade")) return true;
    from = comma + 1;
  }
  return false;
}

OriginVerdict check_origin(const AllowedOrigins& origins, bool websocket_upgrade,
                           std::optional<std::string_view> first_origin) {
  if (!websocket_upgrade) return OriginVerdict::Pass;
  // An upgrade without an Origin is let through, and like an admitted one it goes on as internal.
  if (first_origin && !is_origin_allowed(origins, *first_origin)) return OriginVerdict::Refuse;
  return OriginVerdict::PassAsInternal;
}

}  // namespace zelvo::acp
