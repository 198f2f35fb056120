/*
 * Builds an extension's HTTP client by filling one options object, checking each configured header
 * before it is set, and creating the client from it last. The first bad header ends the build, so
 * no client exists with only part of its headers.
 */
#include "zelvo/agents/extension/extension_http_client.hpp"

#include <string>

#include "zelvo-http/headers.hpp"
#include "zelvo-http/loopback.hpp"

namespace zelvo::agents::extension {

std::expected<zelvo_http::HttpClient, ExtensionError> build_extension_http_client(const config::TextMap& headers,
                                                                                 std::string_view uri) {
  zelvo_http::HttpClientOptions options;
  // A redirect is not followed, so the configured headers are not sent on to an address the server
  // names.
  options.follow_redirects = false;
  options.default_headers.set("user-agent", std::string(kExtensionUserAgent));
  for (const auto& [name, value] : headers) {
    if (!zelvo_http::is_valid_header_name(name)) return std::unexpected(ExtensionError::config("invalid header: " + name));
    if (!zelvo_http::is_valid_header_value(value)) {
      return std::unexpected(ExtensionError::config("invalid header value: " + name));
    }
    options.default_headers.set(name, value);
  }
  // A URI that does not parse keeps the default; connecting to it fails later.
  if (zelvo_http::is_loopback_url(uri)) options.proxy = zelvo_http::ProxyUse::Off;
  auto client = zelvo_http::HttpClient::create(std::move(options));
  // The reason for the failure is not passed on; the caller gets this fixed text.
  if (!client) return std::unexpected(ExtensionError::config("could not construct http client"));
  return std::move(*client);
}

}  // namespace zelvo::agents::extension
