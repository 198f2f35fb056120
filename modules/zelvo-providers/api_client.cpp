/*
 * Builds configured HTTP clients and carries each call from a relative path to a raw response.
 * api_client_with_timeout reads and checks the PEM files and creates the transport. Builder steps
 * that change default headers or the transport policy go through rebuild_http_client, while query
 * pairs, authentication and the decorator are just stored and picked up per request. A send runs
 * prepare for the URL, headers and credentials, adds a body if it has one, then hands the request
 * to execute. The helpers at the end parse header settings, derive endpoint paths and extract
 * model lists.
 */
#include "zelvo-providers/api_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-http/client_identity.hpp"
#include "zelvo-http/loopback.hpp"
#include "zelvo-http/url.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// Shared by the AuthProvider default and the client-level refresh_credentials, so both ways of
// being unable to refresh report the same text.
constexpr std::string_view kRefreshNotSupported = "credential refresh not supported";

// Gate for the headers set through with_header, with_headers and ApiRequest::header. The name is
// tested first, so a pair that is bad in both parts reports its name.
std::expected<void, ApiError> check_header(std::string_view name, std::string_view value) {
  if (!zelvo_http::is_valid_header_name(name)) {
    return std::unexpected(ApiError::message("invalid HTTP header name: " + zelvo_common::debug_quoted(name)));
  }
  // The value is never quoted back: it may be a key.
  if (!zelvo_http::is_valid_header_value(value)) {
    return std::unexpected(ApiError::message("failed to parse header value of " + std::string(name)));
  }
  return {};
}

// application/x-www-form-urlencoded bytes.
std::string form_encode(std::string_view text) {
  // Works byte by byte, so a multi-byte UTF-8 character becomes one %XX group per byte. "a b&c"
  // gives "a+b%26c": the space turns into "+", and "&" is escaped so that it can't split the pair
  // in build_url.
  std::string out;
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values,
  // which a plain char may hold from 0x80 up.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Exactly enough for "%", two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The comparison is case-sensitive, so url_origin lower-cases the scheme before asking. A scheme
// not listed here gives none, and the origin then has an empty port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// `what` is put directly in front of the reader's message, so callers pass it with its closing ":
// ".
std::expected<std::string, ApiError> read_pem(const std::filesystem::path& path, std::string_view what) {
  auto text = zelvo_common::read_utf8_file(path);
  if (!text) return std::unexpected(ApiError::message(std::string(what) + text.error().message));
  return std::move(*text);
}

// Each part is a delimiter line, its headers, a blank line and the data as it is. For boundary "b"
// and one part "f" holding "hi", the lines are "--b", the Content-Disposition line, an empty line,
// "hi" and "--b--", each ended by CRLF. A form without parts gives just the closing line.
std::string multipart_body(const MultipartForm& form, const std::string& boundary) {
  std::string body;
  // A raw quote would end the quoted parameter early, and a raw CR or LF would start a new header
  // line, so these three are percent-escaped. Other characters, "%" included, pass unchanged.
  auto quoted = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  for (const auto& part : form.parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
    if (part.file_name) body += "; filename=\"" + quoted(*part.file_name) + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n";
    body += part.data;
    // This CRLF belongs to the delimiter that follows, not to the data, so data that ends in a
    // newline keeps it.
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace

// --- errors --------------------------------------------------------------------------------------

ApiError ApiError::provider(ProviderError error) {
  // The text is taken in its own statement because the error is moved into the cause next; reading
  // it within the same call would depend on the order in which arguments are evaluated.
  std::string text = error.to_string();
  return ApiError(std::move(text), std::move(error));
}

ApiError ApiError::transport(zelvo_http::HttpError error, std::string url) {
  // Copied before the error is moved away. The URL is stored alongside because to_provider_error
  // passes it on when it classifies this cause.
  std::string text = error.message;
  return ApiError(std::move(text), std::move(error), std::move(url));
}

// An error made by ApiError::message has neither cause, so just its text survives, as an execution
// error.
ProviderError ApiError::to_provider_error() const {
  if (const auto* p = provider_error()) return *p;
  if (const auto* h = http_error()) return provider_error_from_http_error(*h, url_);
  return ProviderError::execution_error(text_);
}

asio::awaitable<std::expected<void, std::string>> AuthProvider::refresh_credentials() const {
  co_return std::unexpected(std::string(kRefreshNotSupported));
}

// --- TLS settings ----------------------------------------------------------------------------------

ProviderTlsConfig ProviderTlsConfig::with_client_identity(std::filesystem::path certificate,
                                                           std::filesystem::path key) && {
  // emplace discards an identity set earlier, so certificate and key are replaced together and
  // can't come from two different calls.
  client_identity.emplace(std::move(certificate), std::move(key));
  return std::move(*this);
}

ProviderTlsConfig ProviderTlsConfig::with_ca_cert(std::filesystem::path path) && {
  ca_bundle = std::move(path);
  return std::move(*this);
}

std::expected<std::optional<ProviderTlsConfig>, std::string> load_provider_tls_config(
    const zelvo::config::Config& config) {
  // Folds a failed read into "not set", so a setting that can't be read as text doesn't stop the
  // client from being built; it is treated like an absent one.
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    auto value = config.get_param<std::string>(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  auto cert = read("ZELVO_CLIENT_CERT_PATH");
  auto key = read("ZELVO_CLIENT_KEY_PATH");
  if (cert && !key) {
    return std::unexpected(
        std::string("Client certificate provided (ZELVO_CLIENT_CERT_PATH) but no private key (ZELVO_CLIENT_KEY_PATH)"));
  }
  if (key && !cert) {
    return std::unexpected(
        std::string("Client private key provided (ZELVO_CLIENT_KEY_PATH) but no certificate (ZELVO_CLIENT_CERT_PATH)"));
  }
  ProviderTlsConfig tls;
  // From here on `cert` implies `key`, since the two checks above returned for a lone one; that is
  // what allows *key to be dereferenced without a test.
  if (cert) tls = std::move(tls).with_client_identity(std::move(*cert), std::move(*key));
  if (auto ca = read("ZELVO_CA_CERT_PATH")) tls = std::move(tls).with_ca_cert(std::move(*ca));
  if (!tls.client_identity && !tls.ca_bundle) return std::nullopt;
  return tls;
}

std::expected<std::optional<ProviderTlsConfig>, std::string> load_provider_tls_config() {
  return load_provider_tls_config(zelvo::config::Config::global());
}

// --- redirect rules ---------------------------------------------------------------------------------

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const std::string scheme = zelvo_common::ascii_lower(parsed->scheme());
  std::string port;
  if (parsed->has_port() && !parsed->port().empty()) {
    port = parsed->port();
  } else if (auto known = default_port(scheme)) {
    port = std::to_string(*known);
  }
  // Leading zeros and a default port written out compare equal to their plain forms.
  if (!port.empty()) {
    // The min keeps the last digit when the port is all zeros: "000" finds no other digit, so two
    // characters go and "0" stays. "0443" loses one and becomes "443".
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  }
  // With no port and an unknown scheme the text ends in a bare ":", which still compares equal for
  // two such URLs of the same scheme and host.
  return scheme + "://" + zelvo_common::ascii_lower(parsed->encoded_host()) + ":" + port;
}

std::optional<std::string> loopback_redirect_policy(std::string_view target, std::size_t visited) {
  // The chain length is checked before the target, so a redirect with 11 visited addresses is
  // refused even when it leads to https; 10 still passes.
  if (visited > 10) return std::string("too many redirects");
  const auto scheme = zelvo_http::url_scheme(target);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    // Plain http is accepted just for a host that can be read from the target and counts as
    // loopback. Other schemes fall through to the refusal.
    const auto host = zelvo_http::url_host(target);
    if (host && zelvo_http::is_loopback_host(*host)) return std::nullopt;
  }
  return std::string("redirect violates the loopback transport policy");
}

std::optional<std::string> same_origin_redirect_policy(std::string_view origin, std::string_view target,
                                                       std::size_t visited) {
  if (visited > 9) return std::string("too many redirects");
  const auto target_origin = url_origin(target);
  if (target_origin && !origin.empty() && *target_origin == origin) return std::nullopt;
  return std::string("redirect crosses the authenticated request origin");
}

// --- session header ----------------------------------------------------------------------------------

std::optional<std::shared_ptr<const RequestDecorator>> session_id_header_decorator(std::string header_name) {
  // The name is checked once here, so the decorator itself has to validate just the id, which can
  // differ from call to call.
  if (!zelvo_http::is_valid_header_name(header_name)) return std::nullopt;
  std::string name = zelvo_common::ascii_lower(header_name);
  return std::make_shared<const RequestDecorator>(
      [name = std::move(name)](zelvo_http::HttpRequest& request) -> std::expected<void, ApiError> {
        // Looked up when the request is prepared, not when the decorator is made, so one shared
        // client can serve several sessions.
        auto id = zelvo_common::current_session_id();
        if (!id) return {};
        if (!zelvo_http::is_valid_header_value(*id)) {
          return std::unexpected(ApiError::message("the session id is not a valid value of the " + name + " header"));
        }
        request.headers.set(name, std::move(*id));
        return {};
      });
}

// --- the client --------------------------------------------------------------------------------------

std::expected<ApiClient, ApiError> api_client_with_timeout(std::string base_url, ApiAuth auth,
                                                           std::chrono::nanoseconds timeout,
                                                           std::optional<ProviderTlsConfig> tls) {
  // The TLS files are read here and nowhere later: the PEM texts are stored in the client, and
  // rebuilds reuse them even if the files have changed since. An error on the way returns before
  // any client is handed out.
  ApiClient client;
  client.base_url_ = std::move(base_url);
  client.auth_ = std::move(auth);
  client.timeout_ = timeout;
  if (tls) {
    if (tls->client_identity) {
      auto cert = read_pem(tls->client_identity->first, "Failed to read client certificate: ");
      if (!cert) return std::unexpected(std::move(cert.error()));
      auto key = read_pem(tls->client_identity->second, "Failed to read client private key: ");
      if (!key) return std::unexpected(std::move(key.error()));
      // The line break keeps the key's BEGIN line apart from the certificate's END line when the
      // certificate file has no final newline.
      std::string identity = *cert + "\n" + *key;
      if (auto ok = zelvo_http::check_client_identity(identity); !ok) {
        return std::unexpected(ApiError::message("Failed to create identity from cert and key: " + ok.error()));
      }
      client.identity_pem_ = std::move(identity);
    }
    if (tls->ca_bundle) {
      auto bundle = read_pem(*tls->ca_bundle, "Failed to read CA certificate: ");
      if (!bundle) return std::unexpected(std::move(bundle.error()));
      // The number of certificates isn't used; the call serves to reject a bundle that can't be
      // parsed now, with a message that names the CA bundle.
      if (auto count = zelvo_http::count_pem_certificates(*bundle); !count) {
        return std::unexpected(ApiError::message("Failed to parse CA certificate bundle: " + count.error()));
      }
      client.extra_roots_pem_ = std::move(*bundle);
    }
  }
  client.tls_ = std::move(tls);
  // Until this succeeds http_ is null, and execute dereferences it without a test, so a client
  // must not leave this function before its first build.
  if (auto built = client.rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return client;
}

std::expected<ApiClient, ApiError> api_client_with_default_timeout(std::string base_url, ApiAuth auth,
                                                                   std::optional<ProviderTlsConfig> tls) {
  return api_client_with_timeout(std::move(base_url), std::move(auth), kDefaultApiTimeout, std::move(tls));
}

// Default headers, proxy use and the https restriction are fixed when the HttpClient is created,
// so a change to default_headers_ or policy_ takes effect through a call to this. The redirect
// rule is derived from the same policy here to keep the two in step.
std::expected<void, ApiError> ApiClient::rebuild_http_client() {
  using Kind = TransportPolicy::Kind;
  zelvo_http::HttpClientOptions options;
  options.connect_timeout = kApiConnectTimeout;
  // Rounded up, so a time-out below one second doesn't become 0: 200 ms gives 1 s and 1500 ms
  // gives 2 s.
  options.idle_timeout = std::chrono::ceil<std::chrono::seconds>(timeout_);
  options.default_headers = default_headers_;
  // On for each policy; the narrower ones limit it through redirect_rule_, which prepare copies
  // into the request.
  options.follow_redirects = true;
  options.https_only = policy_.kind == Kind::HttpsOnly;
  options.proxy = policy_.kind == Kind::Loopback ? zelvo_http::ProxyUse::Off : zelvo_http::ProxyUse::Environment;
  options.client_identity_pem = identity_pem_;
  options.extra_root_certificates = extra_roots_pem_;
  auto built = zelvo_http::HttpClient::create(std::move(options));
  if (!built) return std::unexpected(ApiError::message(built.error().message));
  // Replaces the pointer, not the object behind it. Copies of this client made earlier, and
  // requests already running on the old one, keep the HttpClient they share.
  http_ = std::make_shared<const zelvo_http::HttpClient>(std::move(*built));
  switch (policy_.kind) {
    case Kind::Default:
    case Kind::HttpsOnly:
      // A null rule leaves redirects to the HTTP library, and it also clears the rule of a policy
      // set by an earlier builder step.
      redirect_rule_.reset();
      break;
    case Kind::Loopback:
      redirect_rule_ = std::make_shared<const zelvo_http::RedirectRule>(&loopback_redirect_policy);
      break;
    case Kind::SameOrigin:
      redirect_rule_ = std::make_shared<const zelvo_http::RedirectRule>(
          [origin = policy_.origin](std::string_view target, std::size_t visited) {
            return same_origin_redirect_policy(origin, target, visited);
          });
      break;
  }
  return {};
}

std::expected<ApiClient, ApiError> ApiClient::with_header(std::string_view name, std::string_view value) && {
  if (auto ok = check_header(name, value); !ok) return std::unexpected(std::move(ok.error()));
  // Adds to the headers set so far, or replaces the one of the same name, unlike with_headers,
  // which discards the earlier set.
  default_headers_.set(zelvo_common::ascii_lower(name), std::string(value));
  if (auto built = rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return std::move(*this);
}

std::expected<ApiClient, ApiError> ApiClient::with_headers(const HeaderMap& headers) && {
  // Collected aside under lower-cased names. Two keys that differ just in case fall together here,
  // and the later in map order wins: "X-A" sorts before "x-a", so the value of "x-a" stays.
  zelvo_http::HttpHeaders replaced;
  for (const auto& [name, value] : headers) {
    if (auto ok = check_header(name, value); !ok) return std::unexpected(std::move(ok.error()));
    replaced.set(zelvo_common::ascii_lower(name), value);
  }
  default_headers_ = std::move(replaced);
  if (auto built = rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return std::move(*this);
}

ApiClient ApiClient::with_query(QueryPairs query) && {
  // Replaces the earlier pairs rather than adding to them. No rebuild is needed, as build_url
  // reads them for each request.
  query_ = std::move(query);
  return std::move(*this);
}

ApiClient ApiClient::with_auth(ApiAuth auth) && {
  auth_ = std::move(auth);
  return std::move(*this);
}

std::expected<ApiClient, ApiError> ApiClient::with_https_only() && {
  // There is one policy per client, so this, with_loopback_policy and with_same_origin_redirects
  // replace each other and the last call counts.
  policy_ = {TransportPolicy::Kind::HttpsOnly, {}};
  if (auto built = rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return std::move(*this);
}

std::expected<ApiClient, ApiError> ApiClient::with_loopback_policy() && {
  policy_ = {TransportPolicy::Kind::Loopback, {}};
  if (auto built = rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return std::move(*this);
}

std::expected<ApiClient, ApiError> ApiClient::with_same_origin_redirects() && {
  // Parsed here just to report a malformed base URL; one that parses but has no host is accepted
  // and gets the empty origin, under which no redirect is followed.
  auto parsed = boost::urls::parse_absolute_uri(base_url_);
  if (!parsed) return std::unexpected(ApiError::message("Invalid base URL: " + parsed.error().message()));
  policy_ = {TransportPolicy::Kind::SameOrigin, url_origin(base_url_).value_or(std::string())};
  if (auto built = rebuild_http_client(); !built) return std::unexpected(std::move(built.error()));
  return std::move(*this);
}

ApiClient ApiClient::with_request_decorator(std::shared_ptr<const RequestDecorator> decorator) && {
  decorator_ = std::move(decorator);
  return std::move(*this);
}

std::expected<std::string, ApiError> build_url(const ApiClient& client, std::string_view path) {
  auto parsed = boost::urls::parse_absolute_uri(client.base_url());
  if (!parsed) return std::unexpected(ApiError::message("Invalid base URL: " + parsed.error().message()));
  boost::urls::url base(*parsed);
  // The base path is a directory, so that relative request paths land below it.
  const auto base_path = base.encoded_path();
  if (base_path.empty()) {
    base.set_encoded_path("/");
  } else if (!base_path.ends_with('/')) {
    // base_path is a view into `base`, so the new path is built as a separate string before the
    // setter changes the buffer under it.
    base.set_encoded_path(std::string(base_path) + "/");
  }
  auto reference = boost::urls::parse_uri_reference(path);
  if (!reference) return std::unexpected(ApiError::message("Failed to construct URL: " + reference.error().message()));
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(base, *reference, resolved); !r) {
    return std::unexpected(ApiError::message("Failed to construct URL: " + r.error().message()));
  }
  if (resolved.encoded_path().empty() && resolved.has_authority()) resolved.set_encoded_path("/");
  if (!client.query().empty()) {
    // A query in the request path is kept in front: "models?a=1" with the client pair ("b", "x y")
    // ends in "?a=1&b=x+y". Names already present are not looked for, so a repeated one appears
    // twice.
    std::string query = resolved.has_query() ? std::string(resolved.encoded_query()) : std::string();
    for (const auto& [name, value] : client.query()) {
      if (!query.empty()) query += '&';
      query += form_encode(name) + "=" + form_encode(value);
    }
    // The pairs are already encoded, so the encoded setter is used; the plain one would escape
    // their "%" signs a second time.
    resolved.set_encoded_query(query);
  }
  return std::string(resolved.buffer());
}

// --- requests ----------------------------------------------------------------------------------------

std::expected<void, ApiError> ApiRequest::header(std::string_view name, std::string_view value) {
  if (auto ok = check_header(name, value); !ok) return ok;
  headers_.set(zelvo_common::ascii_lower(name), std::string(value));
  return {};
}

// The decorator runs before authentication is attached, so it sees the final URL and this
// request's own headers but no credentials added here. The client's default headers aren't in the
// result; they sit in the HttpClient.
asio::awaitable<std::expected<zelvo_http::HttpRequest, ApiError>> ApiRequest::prepare(std::string method) const {
  const ApiClient& client = *client_;
  auto url = build_url(client, path_);
  if (!url) co_return std::unexpected(std::move(url.error()));
  zelvo_http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.headers = headers_;
  // With the response deadline on, the limit is left out here because execute passes the client's
  // time-out to send_with_deadline instead. Rounding up keeps a limit below one millisecond from
  // becoming 0.
  if (!use_response_deadline) {
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(client.timeout_);
  }
  request.redirect_rule = client.redirect_rule_;
  if (client.decorator_) {
    if (auto ok = (*client.decorator_)(request); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  if (const auto* bearer = std::get_if<ApiAuth::BearerToken>(&client.auth_.value)) {
    request.headers.add("authorization", "Bearer " + bearer->token);
  } else if (const auto* key = std::get_if<ApiAuth::ApiKey>(&client.auth_.value)) {
    request.headers.add(key->header_name, key->key);
    request.credential_headers.push_back(key->header_name);
  } else if (const auto* source = std::get_if<ApiAuth::Provider>(&client.auth_.value)) {
    // The source is asked anew for each request, so a renewed token is used from the next call on.
    // Its failure ends the call before anything is sent.
    auto pair = co_await source->source->get_auth_header();
    if (!pair) co_return std::unexpected(ApiError::message(std::move(pair.error())));
    // The name is copied into the credential list first, because the next line moves it out of the
    // pair.
    request.credential_headers.push_back(pair->first);
    request.headers.add(std::move(pair->first), std::move(pair->second));
  }
  co_return request;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> ApiRequest::execute(zelvo_http::HttpRequest request) const {
  const ApiClient& client = *client_;
  // Saved before the request is moved into the send, because a transport failure still has to name
  // the address.
  std::string url = request.url;
  if (use_response_deadline) {
    auto sent = co_await send_with_deadline(*client.http_, std::move(request), client.timeout_);
    if (!sent) co_return std::unexpected(ApiError::provider(std::move(sent.error())));
    co_return std::move(*sent);
  }
  auto sent = co_await client.http_->request(std::move(request));
  if (!sent) co_return std::unexpected(ApiError::transport(std::move(sent.error()), std::move(url)));
  // Prefers the address reported with the response over the one asked for. It is copied out before
  // the next line moves the response away.
  if (!sent->url.empty()) url = sent->url;
  ProviderResponse response{std::move(*sent), std::move(url), std::nullopt};
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> ApiRequest::get() && {
  auto prepared = co_await prepare("GET");
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto response = co_await execute(std::move(*prepared));
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> ApiRequest::post_json(const ordered_json& body) && {
  auto prepared = co_await prepare("POST");
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  prepared->body = zelvo_common::compact_json_text(body);
  // A content type set on the request, or by its decorator, is kept. The client's default headers
  // aren't consulted here, as they aren't part of the prepared request.
  if (!prepared->headers.contains("content-type")) prepared->headers.add("content-type", "application/json");
  auto response = co_await execute(std::move(*prepared));
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> ApiRequest::post_multipart(const MultipartForm& form) && {
  auto prepared = co_await prepare("POST");
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // A new random UUID per call stands in for a search of the parts for the boundary text.
  const std::string boundary = "zelvo-" + zelvo_common::new_uuid_v4();
  prepared->body = multipart_body(form, boundary);
  // Overwrites any content type set earlier, unlike post_json: the receiver can split the body
  // just with the boundary named here.
  prepared->headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  auto response = co_await execute(std::move(*prepared));
  co_return response;
}

std::expected<void, ApiError> request_header(ApiRequest& request, std::string_view name, std::string_view value) {
  return request.header(name, value);
}

std::expected<void, ApiError> apply_custom_headers(ApiRequest& request, const std::optional<HeaderMap>& headers) {
  if (!headers) return {};
  // Headers applied before a failing entry stay on the request, so a caller that gets an error
  // shouldn't send it.
  for (const auto& [name, value] : *headers) {
    if (auto ok = request.header(name, value); !ok) return ok;
  }
  return {};
}

// Takes the request by value so that the coroutine frame owns it while the send is suspended. The
// member functions work on *this and would dangle if a temporary were gone by then.
asio::awaitable<std::expected<ProviderResponse, ApiError>> request_get(ApiRequest request) {
  auto response = co_await std::move(request).get();
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> request_post_json(ApiRequest request, ordered_json body) {
  // post_json takes the body by reference; the copy it refers to lives in this frame until the
  // send has finished.
  auto response = co_await std::move(request).post_json(body);
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> request_post_multipart(ApiRequest request,
                                                                                MultipartForm form) {
  auto response = co_await std::move(request).post_multipart(form);
  co_return response;
}

// The client is held by reference across the suspension, so it must live until the awaited result
// arrives; the path is owned.
asio::awaitable<std::expected<ProviderResponse, ApiError>> api_get(const ApiClient& client, std::string path) {
  auto response = co_await request_get(ApiRequest(client, std::move(path)));
  co_return response;
}

asio::awaitable<std::expected<ProviderResponse, ApiError>> api_post(const ApiClient& client, std::string path,
                                                                   ordered_json body) {
  auto response = co_await request_post_json(ApiRequest(client, std::move(path)), std::move(body));
  co_return response;
}

asio::awaitable<std::expected<void, ApiError>> refresh_credentials(const ApiClient& client) {
  const auto* source = std::get_if<ApiAuth::Provider>(&client.auth().value);
  if (!source) co_return std::unexpected(ApiError::message(std::string(kRefreshNotSupported)));
  // `source` points into the client's authentication, so the client must stay alive and unchanged
  // while this is awaited.
  auto refreshed = co_await source->source->refresh_credentials();
  if (!refreshed) co_return std::unexpected(ApiError::message(std::move(refreshed.error())));
  co_return std::expected<void, ApiError>{};
}

// --- helpers -----------------------------------------------------------------------------------------

HeaderMap parse_custom_headers(std::string_view text) {
  HeaderMap headers;
  std::size_t start = 0;
  // "A = 1 ,B=2" has 10 characters: the first piece ends at the comma at 6, the second starts at 7
  // and runs to 10, and start = 11 ends the loop. After a trailing comma start equals the size,
  // which gives one empty piece that is skipped.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    // Splitting at the first "=" lets a value contain more of them: "A=b=c" gives "b=c". A comma
    // can't be part of a value. Names are not validated here; that happens when the headers are
    // applied.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      headers[std::string(zelvo_common::trim_whitespace(piece.substr(0, eq)))] =
          std::string(zelvo_common::trim_whitespace(piece.substr(eq + 1)));
    }
    start = comma + 1;
  }
  return headers;
}

std::string endpoint_path_from_base_path(std::string_view base_path, std::string_view target,
                                         std::string_view fallback) {
  // The checks run from most to least specific. With target "models", "/v1/chat/completions/"
  // loses its slash and becomes "/v1/models", "v1/responses" becomes "v1/models", and "v1/models"
  // comes back as it is. A base path that matches nothing, the empty one included, leads to the
  // fallback.
  std::string path(base_path);
  // Trailing slashes go, but a leading one stays: "/v1/" -> "/v1", "//" -> "/".
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.ends_with(target)) return path;
  // The target may also stand in the middle, as in "v1/models/list"; such a path is returned
  // whole.
  if (path.find("/" + std::string(target)) != std::string::npos) return path;
  const std::string lower = zelvo_common::ascii_lower(path);
  auto replace_first = [&](std::string_view word) {
    std::string out = path;
    if (const auto at = out.find(word); at != std::string::npos) out.replace(at, word.size(), target);
    return out;
  };
  if (lower.find("chat/completions") != std::string::npos) return replace_first("chat/completions");
  // The ends_with test covers a path that is just "responses", with no slash in front.
  if (lower.ends_with("responses") || lower.find("/responses") != std::string::npos) return replace_first("responses");
  std::string_view rest = fallback;
  // The fallback takes over the leading slash of the base path: base "/x" with fallback
  // "v1/models" gives "/v1/models". Slashes are stripped first so that it doesn't start with two.
  // Without a leading slash in the base, the fallback is returned as written.
  if (path.starts_with('/')) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return "/" + std::string(rest);
  }
  return std::string(fallback);
}

// Keeps the order of the array and any duplicates; callers that want a sorted list sort it
// themselves. Something other than an array gives an empty list, not an error.
std::vector<std::string> model_ids_from_array(const ordered_json& array) {
  std::vector<std::string> ids;
  if (!array.is_array()) return ids;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    auto it = element.find("id");
    if (it != element.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

std::vector<std::string> model_names_from_array(const ordered_json& array) {
  std::vector<std::string> names;
  if (!array.is_array()) return names;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    auto it = element.find("name");
    if (it == element.end() || !it->is_string()) continue;
    const auto& name = it->get_ref<const std::string&>();
    const auto slash = name.rfind('/');
    // "a/b/m1" gives "m1", a name without a slash is kept whole, and one that ends in a slash
    // gives an empty string.
    names.push_back(slash == std::string::npos ? name : name.substr(slash + 1));
  }
  return names;
}

std::expected<std::vector<std::string>, ProviderError> openai_model_ids(const ordered_json& body) {
  // Points into `body` instead of copying the array, and stays null when neither accepted shape is
  // found. An empty array is a valid answer and gives an empty list.
  const ordered_json* array = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end() && it->is_array()) array = &*it;
  } else if (body.is_array()) {
    array = &body;
  }
  if (!array) return std::unexpected(ProviderError::request_failed("Missing models array in JSON response"));
  auto ids = model_ids_from_array(*array);
  // Sorted by byte value, so "B" comes before "a"; equal ids stay side by side.
  std::sort(ids.begin(), ids.end());
  return ids;
}

asio::awaitable<std::expected<std::vector<std::string>, ProviderError>> fetch_openai_compatible_models(
    const ApiClient& client) {
  auto sent = co_await api_get(client, "models");
  // Whatever the cause of the failure, just its display text is carried over, as a request_failed
  // error.
  if (!sent) co_return std::unexpected(ProviderError::request_failed(sent.error().text()));
  auto body = co_await handle_json_response(std::move(*sent));
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->is_object()) {
    // Looked for before "data", so a body that holds both is treated as a failure. It is reported
    // as an authentication error, with "unknown error" unless the message is a string.
    if (auto error = body->find("error"); error != body->end()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      co_return std::unexpected(ProviderError::authentication(std::move(message)));
    }
  }
  // A body that is a bare array, which openai_model_ids accepts, ends in the error below.
  const ordered_json* data = nullptr;
  if (body->is_object()) {
    if (auto it = body->find("data"); it != body->end() && it->is_array()) data = &*it;
  }
  if (!data) co_return std::unexpected(ProviderError::request_failed("Missing 'data' array in models response"));
  auto ids = model_ids_from_array(*data);
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

}  // namespace zelvo_providers
