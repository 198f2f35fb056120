#pragma once

// The HTTP client of the hosted-model providers: one `ApiClient` per provider (base URL,
// authentication, default headers, client query pairs, time-out, TLS settings, transport policy,
// an optional request decorator), and one `ApiRequest` per call. The client attaches the
// authentication and the decorator's headers, applies the time-out and the redirect rules, and
// hands back the raw response: it never judges the status (http_status.hpp does) nor reads the
// body (response_body.hpp does).
//
// Builder steps consume the client and give back the changed one; afterwards the client is only
// read, by any number of concurrent requests.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-http/http_client.hpp"
#include "zelvo-providers/response_body.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

// Header names to values; names compare as written (they are stored lower-cased).
using HeaderMap = std::map<std::string, std::string>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A failure of building a client or preparing and sending a request: a display text and, for
// sending, the cause (a ProviderError, or the HTTP library's own transport error).
class ApiError {
 public:
  static ApiError message(std::string text) { return ApiError(std::move(text), std::monostate{}); }
  static ApiError provider(ProviderError error);
  static ApiError transport(zelvo_http::HttpError error, std::string url);

  const std::string& text() const { return text_; }
  const std::string& display() const { return text_; }
  const ProviderError* provider_error() const { return std::get_if<ProviderError>(&cause_); }
  const zelvo_http::HttpError* http_error() const { return std::get_if<zelvo_http::HttpError>(&cause_); }
  // The error as a provider sees it: its ProviderError cause, the classification of its transport
  // cause, or ExecutionError with the text.
  ProviderError to_provider_error() const;

 private:
  using Cause = std::variant<std::monostate, ProviderError, zelvo_http::HttpError>;
  ApiError(std::string text, Cause cause, std::string url = {})
      : text_(std::move(text)), cause_(std::move(cause)), url_(std::move(url)) {}

  std::string text_;
  Cause cause_;
  std::string url_;
};

// A pluggable source of the authentication header (token files, refreshed tokens, keys read at
// request time). Shared by every request of a client, so it must be safe to call concurrently.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The header name and value for one request.
  virtual boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header()
      const = 0;
  // Renews the credentials; by default fails with "credential refresh not supported".
  virtual boost::asio::awaitable<std::expected<void, std::string>> refresh_credentials() const;
};

struct ApiAuth {
  struct None {};
  struct BearerToken {
    std::string token;
  };
  struct ApiKey {
    std::string header_name;
    std::string key;
  };
  struct Provider {
    std::shared_ptr<const AuthProvider> source;
  };
  std::variant<None, BearerToken, ApiKey, Provider> value;

  static ApiAuth none() { return {None{}}; }
  static ApiAuth bearer_token(std::string token) { return {BearerToken{std::move(token)}}; }
  static ApiAuth api_key(std::string header_name, std::string key) {
    return {ApiKey{std::move(header_name), std::move(key)}};
  }
  static ApiAuth provider(std::shared_ptr<const AuthProvider> source) { return {Provider{std::move(source)}}; }
};

// The client's TLS identity and extra trusted roots, as paths of PEM files read when the client
// is built.
struct ProviderTlsConfig {
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> client_identity;  // certificate, key
  std::optional<std::filesystem::path> ca_bundle;
  bool operator==(const ProviderTlsConfig&) const = default;

  // The record with its client identity replaced by this certificate and key.
  ProviderTlsConfig with_client_identity(std::filesystem::path certificate, std::filesystem::path key) &&;
  // The record with its CA bundle replaced by this path.
  ProviderTlsConfig with_ca_cert(std::filesystem::path ca_bundle) &&;
};

// Reads ZELVO_CLIENT_CERT_PATH and ZELVO_CLIENT_KEY_PATH, then ZELVO_CA_CERT_PATH (environment
// first; a key counts as set when it reads as text, even empty; any other outcome as not set):
// none when none is set; a certificate without a key, or a key without a certificate, fails
// before the CA setting is read. Paths are taken as they are; no file is opened.
std::expected<std::optional<ProviderTlsConfig>, std::string> load_provider_tls_config(const zelvo::config::Config& config);
std::expected<std::optional<ProviderTlsConfig>, std::string> load_provider_tls_config();

struct TransportPolicy {
  enum class Kind {
    Default,     // the HTTP library's proxy detection and redirect handling
    HttpsOnly,   // every address that is not "https" is refused before anything is sent
    Loopback,    // no proxies; redirects only to https or to plain http on a loopback host
    SameOrigin,  // redirects only within `origin` (scheme, host and port of the base URL)
  };
  Kind kind = Kind::Default;
  std::string origin;
};

// The redirect rules of the Loopback and SameOrigin policies, given the target and the number of
// addresses the chain has visited; none follows the redirect, a text refuses it.
std::optional<std::string> loopback_redirect_policy(std::string_view target, std::size_t visited);
std::optional<std::string> same_origin_redirect_policy(std::string_view origin, std::string_view target,
                                                       std::size_t visited);
// Scheme, host and port (the scheme's default port for an absent one) of an absolute URL; none
// for a URL without a host, whose origin is opaque and equals no other.
std::optional<std::string> url_origin(std::string_view url);

// Adjusts a prepared request before it is sent (adds headers) or refuses it.
using RequestDecorator = std::function<std::expected<void, ApiError>(zelvo_http::HttpRequest&)>;

// The decorator that puts the current session id (of the running task's session scope) into
// `header_name`; none when that is not a valid header name. Outside a session scope requests pass
// unchanged; an id that is no valid header value makes the request fail.
std::optional<std::shared_ptr<const RequestDecorator>> session_id_header_decorator(
    std::string header_name = "agent-session-id");

// One part of a multipart form.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};
struct MultipartForm {
  std::vector<MultipartPart> parts;
};

inline constexpr std::chrono::seconds kDefaultApiTimeout{600};
inline constexpr std::chrono::seconds kApiConnectTimeout{30};

class ApiClient {
 public:
  ApiClient(const ApiClient&) = default;
  ApiClient(ApiClient&&) noexcept = default;
  ApiClient& operator=(const ApiClient&) = default;
  ApiClient& operator=(ApiClient&&) noexcept = default;

  const std::string& base_url() const { return base_url_; }
  const zelvo_http::HttpHeaders& default_headers() const { return default_headers_; }
  const QueryPairs& query() const { return query_; }
  const ApiAuth& auth() const { return auth_; }
  const TransportPolicy& transport_policy() const { return policy_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const std::shared_ptr<const zelvo_http::HttpClient>& http_client() const { return http_; }

  // Builder steps. Those that fail drop the client with the error.
  std::expected<ApiClient, ApiError> with_header(std::string_view name, std::string_view value) &&;
  std::expected<ApiClient, ApiError> with_headers(const HeaderMap& headers) &&;
  ApiClient with_query(QueryPairs query) &&;
  ApiClient with_auth(ApiAuth auth) &&;
  std::expected<ApiClient, ApiError> with_https_only() &&;
  std::expected<ApiClient, ApiError> with_loopback_policy() &&;
  std::expected<ApiClient, ApiError> with_same_origin_redirects() &&;
  ApiClient with_request_decorator(std::shared_ptr<const RequestDecorator> decorator) &&;

 private:
  friend std::expected<ApiClient, ApiError> api_client_with_timeout(std::string base_url, ApiAuth auth,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::optional<ProviderTlsConfig> tls);
  friend class ApiRequest;
  ApiClient() = default;
  std::expected<void, ApiError> rebuild_http_client();

  zelvo_http::HttpHeaders default_headers_;
  std::string base_url_;
  QueryPairs query_;
  std::optional<ProviderTlsConfig> tls_;
  // The PEM texts read from the TLS files, kept for rebuilds.
  std::string identity_pem_;
  std::string extra_roots_pem_;
  ApiAuth auth_;
  TransportPolicy policy_;
  std::chrono::nanoseconds timeout_{kDefaultApiTimeout};
  std::shared_ptr<const zelvo_http::HttpClient> http_;
  std::shared_ptr<const zelvo_http::RedirectRule> redirect_rule_;
  std::shared_ptr<const RequestDecorator> decorator_;
};

std::expected<ApiClient, ApiError> api_client_with_timeout(std::string base_url, ApiAuth auth,
                                                           std::chrono::nanoseconds timeout,
                                                           std::optional<ProviderTlsConfig> tls = std::nullopt);
std::expected<ApiClient, ApiError> api_client_with_default_timeout(std::string base_url, ApiAuth auth,
                                                                   std::optional<ProviderTlsConfig> tls = std::nullopt);

// The absolute URL of a request path: resolved against the base URL (whose path is taken as a
// directory), then the client's query pairs appended in form encoding.
std::expected<std::string, ApiError> build_url(const ApiClient& client, std::string_view path);

// One call on a client, which it borrows: the client must outlive the send.
class ApiRequest {
 public:
  ApiRequest(const ApiClient& client, std::string path) : client_(&client), path_(std::move(path)) {}

  const zelvo_http::HttpHeaders& headers() const { return headers_; }
  const std::string& path() const { return path_; }
  // On: the send races a deadline of now + the client's time-out, which the response carries on
  // for its body read; off: the time-out bounds the whole exchange at the transport.
  bool use_response_deadline = false;

  // Inserts one header of this request (a later value of the same name replaces the earlier).
  std::expected<void, ApiError> header(std::string_view name, std::string_view value);

  boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> get() &&;
  boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> post_json(const nlohmann::ordered_json& body) &&;
  boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> post_multipart(const MultipartForm& form) &&;

  // The request as it would be sent (URL, headers, authentication, decorator), without a body.
  boost::asio::awaitable<std::expected<zelvo_http::HttpRequest, ApiError>> prepare(std::string method) const;
  // Sends a prepared request by the deadline switch.
  boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> execute(zelvo_http::HttpRequest request) const;

 private:
  const ApiClient* client_;
  std::string path_;
  zelvo_http::HttpHeaders headers_;
};

inline ApiRequest api_request_new(const ApiClient& client, std::string path) { return ApiRequest(client, std::move(path)); }
std::expected<void, ApiError> request_header(ApiRequest& request, std::string_view name, std::string_view value);
// Every entry through `request_header`; the first failure ends it. None changes nothing.
std::expected<void, ApiError> apply_custom_headers(ApiRequest& request, const std::optional<HeaderMap>& headers);
boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> request_get(ApiRequest request);
boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> request_post_json(ApiRequest request,
                                                                                  nlohmann::ordered_json body);
boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> request_post_multipart(ApiRequest request,
                                                                                       MultipartForm form);
boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> api_get(const ApiClient& client, std::string path);
boost::asio::awaitable<std::expected<ProviderResponse, ApiError>> api_post(const ApiClient& client, std::string path,
                                                                          nlohmann::ordered_json body);
// With Provider authentication its source's refresh; otherwise "credential refresh not supported".
boost::asio::awaitable<std::expected<void, ApiError>> refresh_credentials(const ApiClient& client);

// A header list written as one setting ("A = 1 ,B=2"): pieces split at ",", the name before the
// first "=" and the value after it, both trimmed; pieces without "=" skipped; a later name wins.
HeaderMap parse_custom_headers(std::string_view text);

// The path of `target` ("responses", "models") derived from a configured chat-completions base
// path, or `fallback` when the base path says nothing about it.
std::string endpoint_path_from_base_path(std::string_view base_path, std::string_view target,
                                         std::string_view fallback);

// Model names of model-list bodies; elements whose field is missing or not a string are skipped.
std::vector<std::string> model_ids_from_array(const nlohmann::ordered_json& array);
// The part of each "name" after its last "/".
std::vector<std::string> model_names_from_array(const nlohmann::ordered_json& array);
// The ids of "data" (or of the body when it is an array), sorted.
std::expected<std::vector<std::string>, ProviderError> openai_model_ids(const nlohmann::ordered_json& body);

// The OpenAI-compatible model listing: GET "models", judged, "error" refused, ids of "data" sorted.
boost::asio::awaitable<std::expected<std::vector<std::string>, ProviderError>> fetch_openai_compatible_models(
    const ApiClient& client);

}  // namespace zelvo_providers
