/*
 * Takes URLs apart, partly with libcurl's URL parser, which is reached through a table of
 * functions that may be absent. The parser-backed functions first build a handle, either strict or
 * encoding, and then copy single parts out of it; a null handle stands for both a missing library
 * and a refused text. Schemes and the segments of "file:" paths are instead split by hand on the
 * text, and only the percent-decoding of such a path needs the library.
 */
#include "zelvo-http/url.hpp"


#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "zelvo-common/text.hpp"
#include "zelvo-http/curl_library.hpp"

namespace zelvo_http {

namespace {

// Only called where a URL has parsed, which needs the library loaded.
const CurlLibrary& curl() { return *curl_library(); }

using ParsedUrl = std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)>;

// Any scheme is taken, none is guessed.
ParsedUrl parse_absolute(std::string_view text) {
  // Without the library no URL parses.
  const auto& library = curl_library();
  // The null deleter is never called, because unique_ptr runs its deleter only for a non-null
  // pointer.
  if (!library) return ParsedUrl(nullptr, nullptr);
  ParsedUrl parsed(library->url(), library->url_cleanup);
  if (!parsed) return parsed;
  // The parser stops at a NUL byte; such a text is not the URL it would read.
  const std::string copy(text);
  if (text.find('\0') != std::string_view::npos ||
      curl().url_set(parsed.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Frees the half-filled handle through url_cleanup and leaves null, the one sign of failure
    // that callers test.
    parsed.reset();
  }
  return parsed;
}

// The library allocates the text of a part, so it is copied and then given back to the library's
// own free. A part the URL lacks comes back as an error code and gives none.
std::optional<std::string> part_of(const ParsedUrl& parsed, CURLUPart part) {
  char* value = nullptr;
  if (curl().url_get(parsed.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl().free(value);
  return out;
}

}  // namespace

bool is_absolute_url(std::string_view text) {
  auto parsed = parse_absolute(text);
  return parsed && part_of(parsed, CURLUPART_SCHEME).has_value();
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed) return std::nullopt;
  auto host = part_of(parsed, CURLUPART_HOST);
  // "[::1]" has five characters, so substr(1, 3) leaves "::1". The size test keeps front() and
  // back() off an empty host.
  if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return host;
}

namespace {

using zelvo_common::ascii_lower;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A percent-encoded dot counts as a dot in either case: "%2E" is lower-cased to "%2e" and matches.
bool is_single_dot(std::string_view segment) {
  const auto s = ascii_lower(segment);
  return s == "." || s == "%2e";
}

bool is_double_dot(std::string_view segment) {
  const auto s = ascii_lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::optional<std::string> percent_decode(std::string_view text) {
  if (!curl_library()) return std::nullopt;
  int length = 0;
  char* decoded = curl().easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return std::nullopt;
  // Built from the reported length rather than up to the first NUL, so a decoded "%00" stays in
  // the string, where file_url_path finds it and refuses the path.
  std::string out(decoded, static_cast<std::size_t>(length));
  curl().free(decoded);
  return out;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || !ascii_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // Only a colon reached before any foreign character ends a scheme: "a/b:c" fails at the slash
    // and "abc" runs out, so both give none.
    if (c == ':') return ascii_lower(text.substr(0, i));
    const bool digit = c >= '0' && c <= '9';
    if (!ascii_alpha(c) && !digit && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  // An empty optional also differs from "file", so a text without a scheme leaves here too.
  if (url_scheme(url) != "file") return std::nullopt;
  // The scheme test guarantees that the first five characters are "file:", in whatever case.
  std::string rest(url.substr(5));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view path = rest;
  if (path.starts_with("//")) {
    const auto host_end = path.find('/', 2);
    // For "//localhost/a" the slash is found at 11, so the host is the 9 characters from 2 on and
    // the path becomes "/a".
    const auto host = ascii_lower(path.substr(2, host_end == std::string_view::npos ? std::string_view::npos : host_end - 2));
    if (!host.empty() && host != "localhost") return std::nullopt;
    path = host_end == std::string_view::npos ? std::string_view() : path.substr(host_end);
  }
  // Every segment follows a slash: "file:a.png" names /a.png, "file://" names the root.
  std::vector<std::string_view> segments;
  bool ends_in_directory = path.empty();
  std::size_t at = path.starts_with('/') ? 1 : 0;
  // The bound includes path.size() so that a closing slash yields one last, empty segment: "/a/"
  // gives "a" and then "", which marks a directory.
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    const auto segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if (is_double_dot(segment)) {
      // Nothing lies above the root, so "/../x" gives "/x". A dot segment at the end names a
      // directory: "/a/b/.." leaves "a" and becomes "/a/".
      if (!segments.empty()) segments.pop_back();
      ends_in_directory = last;
    } else if (is_single_dot(segment)) {
      ends_in_directory = last;
    } else if (!last || !segment.empty()) {
      segments.push_back(segment);
      ends_in_directory = false;
    } else {
      ends_in_directory = true;
    }
    at = end + 1;
  }
  std::string joined;
  for (const auto segment : segments) {
    auto decoded = percent_decode(segment);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    joined += '/';
    joined += *decoded;
  }
  if (ends_in_directory || joined.empty()) joined += '/';
  return std::filesystem::path(joined);
}

namespace {

// Like parse_absolute, but characters a URL cannot hold (spaces, non-ASCII letters) are
// percent-encoded rather than refused, as a URL parser writes them back.
ParsedUrl parse_encoding(std::string_view text) {
  // Without the library no URL parses.
  const auto& library = curl_library();
  if (!library) return ParsedUrl(nullptr, nullptr);
  ParsedUrl parsed(library->url(), library->url_cleanup);
  if (!parsed) return parsed;
  const std::string copy(text);
  if (text.find('\0') != std::string_view::npos ||
      curl().url_set(parsed.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    parsed.reset();
  }
  return parsed;
}

struct DefaultPort {
  std::string_view scheme;
  std::uint16_t port;
};

// The schemes with a default port, whether or not this build of the HTTP client speaks them.
constexpr std::array<DefaultPort, 5> kDefaultPorts{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// The comparison is exact, so the caller has to lower-case the scheme first.
bool is_default_port(std::string_view scheme, std::uint16_t port) {
  return std::ranges::any_of(kDefaultPorts, [&](const DefaultPort& d) { return d.scheme == scheme && d.port == port; });
}

// Copies and frees like the overload above, but passes flags on, which url_parts needs to have a
// default port left out.
std::optional<std::string> part_of(const ParsedUrl& parsed, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl().url_get(parsed.get(), part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl().free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> url_parts(std::string_view url) {
  auto parsed = parse_encoding(url);
  if (!parsed) return std::nullopt;
  const auto scheme = part_of(parsed, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  UrlParts parts;
  // An empty host and an absent one both come out as none.
  if (auto host = part_of(parsed, CURLUPART_HOST); host && !host->empty()) parts.host = ascii_lower(*host);
  if (auto port = part_of(parsed, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t number = 0;
    const auto* end = port->data() + port->size();
    // A number above 65535 makes from_chars report an error, and at == end refuses trailing
    // characters; either way no port is set. The table then drops a default port the parser may
    // have kept, such as 443 for "wss".
    if (auto [at, ec] = std::from_chars(port->data(), end, number); ec == std::errc() && at == end &&
                                                                     !is_default_port(ascii_lower(*scheme), number)) {
      parts.port = number;
    }
  }
  parts.path = part_of(parsed, CURLUPART_PATH).value_or("");
  return parts;
}

}  // namespace zelvo_http
