#pragma once

// What the HTTP client's own URL parser makes of a text, for checking addresses that come from
// settings before they are used.

#include <cstdint>
#include <filesystem>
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

// The scheme a text begins with, by the URL standard's rule (an ASCII letter, then letters,
// digits, "+", "-" or ".", ended by ":"), lower-cased; none when it begins with no scheme. A
// Windows drive path such as "C:\\x" begins with the one-letter scheme "c".
std::optional<std::string> url_scheme(std::string_view text);

// The local path a "file:" URL names, read as the URL standard reads it (backslashes count as
// slashes, "." and ".." segments are resolved, the query and fragment are dropped) and then
// percent-decoded. No host or "localhost" names this machine; any other host, which could only
// mean a network share, gives none, as do a text of another scheme and a path holding a NUL byte.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// The parts of an absolute URL as the parser writes them back, for deriving names from addresses.
struct UrlParts {
  // A domain in lower case, an IPv4 address in dotted form, an IPv6 address in square brackets;
  // none when the URL has no host ("file:///x").
  std::optional<std::string> host;
  // Only a port written in the URL that is not its scheme's default (443 is dropped for https,
  // kept for http).
  std::optional<std::uint16_t> port;
  // Percent-encoded (characters a URL cannot hold, such as spaces and non-ASCII letters, are
  // encoded; escapes already there stay as written), "." and ".." segments resolved; without
  // query and fragment.
  std::string path;
  bool operator==(const UrlParts&) const = default;
};

// None when the text is not an absolute URL ("scheme://..."); a space in the path is encoded
// rather than refused.
std::optional<UrlParts> url_parts(std::string_view url);

}  // namespace zelvo_http
