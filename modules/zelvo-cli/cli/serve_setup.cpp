/*
 * Prepares the values a server start needs, working from strings, flags and one configuration
 * setting. The functions keep no shared state and can be called in any order. Text that can't be
 * used comes back as an empty optional or an error string, while a failing random source throws.
 * Only the source roots consult the file system, and only the token generator asks the kernel for
 * random bytes.
 */
#include "zelvo-cli/cli/serve_setup.hpp"

#include "zelvo/config/config.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_cli {

std::optional<std::string> configured_secret(std::optional<std::string_view> variable) {
  if (!variable || !zelvo_common::is_valid_utf8(*variable)) return std::nullopt;
  const std::string_view trimmed = zelvo_common::trim_whitespace(*variable);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text is a view, so the copy gives the caller a string that doesn't depend on the
  // variable's buffer.
  return std::string(trimmed);
}

std::optional<std::string> refuse_missing_secret(bool has_secret, bool dangerously_unauthenticated) {
  if (has_secret || dangerously_unauthenticated) return std::nullopt;
  return std::string(
      "ZELVO_SERVER__SECRET_KEY must be set to start `zelvo serve`; pass --dangerously-unauthenticated to run "
      "without ACP authentication");
}

std::string generate_access_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token = "zelvo-acp-";
  // 10 is the length of the prefix and 32 the number of random characters, so a token ends at 42.
  // The same sum stands in the inner loop, and both must change with the prefix. A round in which
  // too many bytes are dropped is followed by another draw of 64.
  while (token.size() < 10 + 32) {
    std::array<unsigned char, 64> bytes{};
    std::size_t got = 0;
    // A call may be interrupted by a signal or deliver fewer bytes than asked for. Filling
    // continues at `got`, so no zero left from the initialisation is ever turned into a character.
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::system_category(), "the system's random source failed");
      got += static_cast<std::size_t>(n);
    }
    // 248 is the largest multiple of 62 below 256: the bytes above it are dropped, so that every
    // character is equally likely.
    for (unsigned char b : bytes) {
      // Byte 0 gives 'A', 62 gives 'A' again and 247 gives '9' (247 % 62 = 61); 248 to 255 give
      // nothing.
      if (b < 248 && token.size() < 10 + 32) token += kAlphabet[b % 62];
    }
  }
  return token;
}

bool tls_chosen(bool tls_flag, std::optional<bool> tls_setting, const std::optional<std::string>& cert_path,
                const std::optional<std::string>& key_path) {
  // A setting of false has the same effect as no setting: it doesn't turn TLS off when the flag or
  // either path is present.
  return tls_flag || tls_setting.value_or(false) || cert_path.has_value() || key_path.has_value();
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> listen_address(std::string_view host, std::uint16_t port) {
  const auto invalid = std::unexpected(std::string("invalid socket address syntax"));
  boost::system::error_code ec;
  // The size is tested first because front() and back() need a non-empty view. "[::1]" becomes
  // "::1"; "[]" leaves an empty string, which the parser rejects.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    // The address parser would accept a scope such as "fe80::1%eth0", so it is refused here.
    if (inner.find('%') != std::string::npos) return invalid;
    const auto address = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return invalid;
    return boost::asio::ip::tcp::endpoint(address, port);
  }
  // Without brackets only IPv4 is tried, so a bare "::1" fails just as "localhost" does.
  const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return invalid;
  return boost::asio::ip::tcp::endpoint(address, port);
}

std::vector<std::filesystem::path> agent_source_roots(std::string_view list) {
  std::vector<std::filesystem::path> out;
  // Without this return, an empty list would yield one empty path, since the loop adds an entry
  // before it looks for the end.
  if (list.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    // For "/a:/b" the first colon is at 2, giving "/a", and the search goes on from 3. The next
    // search finds none, so the rest, "/b", is the last entry. "a::b" yields three entries, the
    // middle one from an empty piece.
    const std::size_t colon = list.find(':', from);
    const std::string_view entry = list.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(entry), ec);
    // canonical() fails for a path that doesn't exist, so such a root stays in the list as
    // written.
    out.push_back(ec ? std::filesystem::path(entry) : std::move(canonical));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return out;
}

std::vector<zelvo::acp::AgentSourceRoot> configured_agent_source_roots(const zelvo::config::Config& config) {
  std::vector<zelvo::acp::AgentSourceRoot> roots;
  auto list = config.get_param<std::string>("ADDITIONAL_AGENT_SOURCE_ROOTS");
  if (!list) return roots;
  for (auto& path : agent_source_roots(*list)) roots.push_back({std::move(path), 0});
  return roots;
}

}  // namespace zelvo_cli
