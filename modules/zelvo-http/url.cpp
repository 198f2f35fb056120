#include "zelvo-http/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace zelvo_http {

namespace {

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Any scheme is taken, none is guessed.
ParsedUrl parse_absolute(std::string_view text) {
  ParsedUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return parsed;
  // The parser stops at a NUL byte; such a text is not the URL it would read.
  const std::string copy(text);
  if (text.find('\0') != std::string_view::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    parsed.reset();
  }
  return parsed;
}

std::optional<std::string> part_of(const ParsedUrl& parsed, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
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
  if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return host;
}

}  // namespace zelvo_http
