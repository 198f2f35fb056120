#pragma once

// The process's HTTP client. Every client object hands its transfers to one worker thread that
// drives a single libcurl multi handle for the whole process, so connections, TLS sessions and
// name lookups are shared and many cheap clients (one per extension, one per check) cost no
// thread of their own. The worker lives while any client, response or transfer is alive.
//
// `request` completes on the caller's executor once the status line and the headers have
// arrived; the body follows through the response's stream, chunk by chunk, as the server sends
// it. A stream holds only a bounded number of bytes that the caller has not taken yet: past that
// the transfer is paused until the caller catches up. Dropping the stream (or a response that
// still holds it) ends the transfer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-http/headers.hpp"
#include "zelvo-http/http_error.hpp"

namespace zelvo_http {

namespace detail {
struct ClientConfig;
struct Consumer;
struct Transfer;
class Worker;
}  // namespace detail

// The most redirects one request follows.
inline constexpr std::size_t kMaxRedirects = 10;

// Asked before each redirect is followed: the absolute target and how many addresses the chain
// has visited so far (the first request counts). None follows it; a text refuses it and ends the
// request with a Redirect error of that text.
using RedirectRule = std::function<std::optional<std::string>(std::string_view target, std::size_t visited)>;

enum class ProxyUse {
  // The proxies of the environment (http_proxy, https_proxy, all_proxy, no_proxy).
  Environment,
  // A direct connection.
  Off,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent after the client's default headers; a name given here replaces the default of that name.
  HttpHeaders headers;
  // Sent when not empty, or always for POST, PUT and PATCH.
  std::string body;
  // From connecting until the body has been read; none: the client's setting.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<bool> follow_redirects;
  // Loopback hosts are always reached directly, whatever this says.
  std::optional<ProxyUse> proxy;
  // Set: redirects (301, 302, 303, 307, 308 with a Location) are followed by asking it, whatever
  // `follow_redirects` says. A redirect to another origin drops the credentials headers
  // (authorization, proxy-authorization, cookie); 303, and 301/302 after a POST, continue as a
  // GET without body.
  std::shared_ptr<const RedirectRule> redirect_rule;
  // Further headers that carry credentials (an API key header, say): like authorization, they are
  // not sent on when a redirect leaves the origin. A request that follows redirects without a
  // rule and names some follows them itself, up to kMaxRedirects, so that it can drop them.
  std::vector<std::string> credential_headers;
  // Firing it aborts the transfer; a pending `request` or `next` completes with Cancelled.
  zelvo_common::CancellationToken cancellation;
};

struct HttpClientOptions {
  HttpHeaders default_headers;
  // None: no limit (the total) or the transport's default (the connect time-out).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A transfer that receives nothing for this long fails with Timeout; none: no such limit.
  std::optional<std::chrono::seconds> idle_timeout;
  // Off: a 3xx answer reaches the caller as it is.
  bool follow_redirects = false;
  ProxyUse proxy = ProxyUse::Environment;
  // Server certificates are always verified; against this bundle instead of the system's when
  // given, and against these extra roots (PEM text, one or more certificates) as well.
  std::optional<std::filesystem::path> ca_bundle;
  std::string extra_root_certificates;
  // The client's own certificate and its private key as one PEM text, presented to servers that
  // ask for one; checked by `create` (see client_identity.hpp).
  std::string client_identity_pem;
  // Every URL, redirects included, must be "https"; others are refused before anything is sent.
  bool https_only = false;
  // Bytes of body that a stream holds for a caller who does not read; the transfer pauses there.
  std::size_t stream_buffer_limit = 256 * 1024;
};

// The body of a response, read in order.
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next chunk as it arrived (never empty); none at the end of the body.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();
  // The rest of the body; TooLarge (and the transfer ended) once it would pass `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit);

  // Ends the transfer now; later reads see the end. The destructor does the same.
  void close();

 private:
  friend class HttpClient;
  BodyStream(std::shared_ptr<detail::Transfer> transfer, std::shared_ptr<detail::Worker> worker);

  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<detail::Consumer> consumer_;
  std::shared_ptr<detail::Worker> worker_;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // The address that answered: the request's, or the last one of the redirects followed.
  std::string url;
  BodyStream body;

  // The whole body, for answers that are read at once.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_body(std::size_t limit) {
    return body.read_all(limit);
  }
};

class HttpClient {
 public:
  // Checks the options (header names and values, the CA bundle, the extra roots); sends nothing.
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // Sends `request` and completes when the response's headers have arrived (1xx answers, and
  // redirects that are followed, are passed over), or with the failure.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> request(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> request_once(HttpRequest request) const;

  HttpClient(std::shared_ptr<const detail::ClientConfig> config, std::shared_ptr<detail::Worker> worker);

  std::shared_ptr<const detail::ClientConfig> config_;
  std::shared_ptr<detail::Worker> worker_;
};

}  // namespace zelvo_http
