/*
 * Runs HTTP requests on a libcurl multi handle driven by a worker thread, and hands the results to
 * Boost.Asio coroutines. A request is checked and made into a transfer by setup, posted to the
 * worker, and answered once its header block is in; the body then follows in chunks through
 * BodyStream::next. The transfer's mutex guards what both sides touch, and wake-up channels tell
 * the coroutine to look at that state again. A reader that falls behind makes the write callback
 * pause curl until enough has been read. Redirects are followed either by curl or by the loop in
 * HttpClient::request.
 */
#include "zelvo-http/http_client.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-http/client_identity.hpp"
#include "zelvo-http/curl_library.hpp"
#include "zelvo-http/loopback.hpp"

namespace zelvo_http {

namespace {

// A client exists only once the library has loaded (HttpClient::create), and everything that
// calls it here runs for a client.
const CurlLibrary& curl() { return *curl_library(); }

}  // namespace

namespace detail {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ClientConfig {
  HttpClientOptions options;
  // The bundle and the extra roots in one PEM text, when extra roots are given: curl takes one
  // in-memory bundle in place of its file, and keeps connections of different bundles apart.
  std::string ca_blob;
};

struct Consumer;

// One exchange, shared by the worker (which alone touches the curl handle once it is submitted)
// and the caller's side.
struct Transfer {
  // Runs when the last owner lets go. The worker's active_ map holds one reference for as long as
  // the handle is in the multi handle, so the handle is not cleaned up while curl still drives it.
  ~Transfer() {
    if (easy) curl().easy_cleanup(easy);
    if (header_list) curl().slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl reads the request body from here while sending and makes no copy, so it must stay
  // unchanged until the transfer is over.
  std::string body;
  // Keeps the certificate texts alive that curl was given by pointer.
  std::shared_ptr<const ClientConfig> config;
  zelvo_common::CancellationToken cancellation;
  bool follow_redirects = false;
  std::size_t buffer_limit = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The worker's alone.
  HttpHeaders pending_headers;
  // Set once the final header block is complete; header lines that come after it are trailers.
  bool delivered_headers = false;

  std::mutex mutex;
  // Guarded by `mutex`.
  bool headers_ready = false;
  int status = 0;
  HttpHeaders headers;
  std::string url;
  std::deque<std::string> chunks;
  // The sum of the sizes in `chunks`: on_body adds to it, next() takes away, and a reader that
  // leaves sets it to zero.
  std::size_t buffered = 0;
  // Set by on_body when it holds curl back and cleared by next(), which then posts one Resume for
  // that pause.
  bool paused = false;
  // No more chunks come; `error` says why when it was not the end of the body.
  bool ended = false;
  std::optional<HttpError> error;
  bool consumer_gone = false;
  // The caller's wake-ups; owned by the caller's side, which clears them before they go, so
  // the worker never outlives the executor they belong to through them.
  Wake* wake = nullptr;
  Wake* done = nullptr;

  // The caller holds `mutex`. Consumer clears the two pointers under the same mutex, so a channel
  // cannot go away in the middle of a send. There are two channels because a message reaches one
  // receiver only: `wake` is for the reader, `done` for the cancellation watcher.
  void notify_locked() {
    if (wake) wake->try_send(boost::system::error_code{});
    if (ended && done) done->try_send(boost::system::error_code{});
  }
};

// The caller's half: the wake-up channels on the caller's executor.
struct Consumer {
  // Each channel has room for one message, so a wake-up sent while nobody waits is kept for the
  // next wait. Further sends fail while it is full, and nothing is lost by that, since the reader
  // checks the shared state again after each wake-up.
  Consumer(const boost::asio::any_io_executor& ex, std::shared_ptr<Transfer> t)
      : wake(ex, 1), done(ex, 1), transfer(std::move(t)) {
    std::lock_guard lock(transfer->mutex);
    transfer->wake = &wake;
    transfer->done = &done;
  }
  ~Consumer() {
    std::lock_guard lock(transfer->mutex);
    transfer->wake = nullptr;
    transfer->done = nullptr;
  }
  Wake wake;
  Wake done;
  std::shared_ptr<Transfer> transfer;
};

// Sorts curl's result codes into the client's error kinds; a code not listed stays Other. The
// message joins the kind's phrase and curl's general text, and adds the error buffer in brackets
// when that says something different.
HttpError curl_failure(CURLcode code, const char* errbuf) {
  HttpError::Kind kind = HttpError::Kind::Other;
  const char* what = "HTTP transfer failed";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      kind = HttpError::Kind::Connect;
      what = "could not connect";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpError::Kind::Timeout;
      what = "request timed out";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      kind = HttpError::Kind::Tls;
      what = "TLS failure";
      break;
    case CURLE_FILESIZE_EXCEEDED:
      kind = HttpError::Kind::TooLarge;
      what = "response too large";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = HttpError::Kind::InvalidRequest;
      what = "invalid request";
      break;
    default:
      break;
  }
  std::string message = std::string(what) + ": " + curl().easy_strerror(code);
  if (errbuf && *errbuf && std::string_view(errbuf) != curl().easy_strerror(code)) {
    std::string_view detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    message += " (" + std::string(detail) + ")";
  }
  return {kind, std::move(message)};
}

HttpError invalid(std::string message) { return {HttpError::Kind::InvalidRequest, std::move(message)}; }

HttpError cancelled_error() { return {HttpError::Kind::Cancelled, "request cancelled"}; }

// One curl multi handle and the thread that drives it, shared by every client of the process.
class Worker {
 public:
  Worker() : multi_(curl().multi_init()) {
    if (!multi_) throw std::runtime_error("could not create the HTTP transfer handle");
    // Started in the constructor body and not in the initialiser list, because run() uses members
    // that are declared after thread_.
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl().multi_wakeup(multi_);
    // After the join no other thread touches active_ or the multi handle, so the rest needs no
    // lock. Handles must leave the multi handle before active_ is cleared, as clearing can destroy
    // a transfer and with it its curl handle.
    thread_.join();
    for (auto& [easy, transfer] : active_) curl().multi_remove_handle(multi_, easy);
    active_.clear();
    commands_.clear();
    curl().multi_cleanup(multi_);
  }

  // What the caller's side may ask of the worker: hand a transfer to curl, take it away again, or
  // lift its pause.
  enum class Op { Add, Abort, Resume };

  // May be called from any thread. Commands are applied in the order posted, so an Abort posted
  // after its Add finds the transfer in place. curl remembers a wake-up that arrives while the
  // worker is not polling and ends the next poll at once, so the command does not sit out the
  // poll's ten seconds.
  void post(Op op, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      commands_.emplace_back(op, std::move(transfer));
    }
    curl().multi_wakeup(multi_);
  }

  static std::shared_ptr<Worker> shared() {
    static std::mutex mutex;
    // A weak reference, so the thread ends with the last client or body stream that holds the
    // worker, and a later client starts a new one. The mutex keeps two first callers from each
    // making their own.
    static std::weak_ptr<Worker> current;
    std::lock_guard lock(mutex);
    if (auto w = current.lock()) return w;
    auto w = std::make_shared<Worker>();
    current = w;
    return w;
  }

 private:
  void run() {
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Swapping takes all waiting commands at once and frees the lock before curl is called, so
        // post() is not held up by network work or callbacks.
        batch.swap(commands_);
      }
      for (auto& [op, transfer] : batch) apply(op, transfer);
      batch.clear();
      int running = 0;
      curl().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
        // The handle and the result are passed by value because the message is no longer valid
        // once finish removes the handle from the multi handle.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // curl shortens the wait to its own next time-out; wake-ups end it for new commands.
      curl().multi_poll(multi_, nullptr, 0, 10000, nullptr);
    }
  }

  void apply(Op op, const std::shared_ptr<Transfer>& transfer) {
    switch (op) {
      case Op::Add: {
        {
          std::lock_guard lock(transfer->mutex);
          // The caller may have cancelled or left before the worker came to this command. A stop
          // that falls between this check and the add is covered too: its Abort is queued behind
          // this Add and removes the handle.
          if (transfer->ended || transfer->consumer_gone) return;
        }
        if (curl().multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          std::lock_guard lock(transfer->mutex);
          transfer->ended = true;
          transfer->error = HttpError{HttpError::Kind::Other, "HTTP transfer failed: could not start the transfer"};
          transfer->notify_locked();
          return;
        }
        // From here the map shares ownership, so the raw pointers curl holds into the transfer
        // stay valid even if the caller lets go.
        active_.emplace(transfer->easy, transfer);
        return;
      }
      case Op::Abort: {
        auto it = active_.find(transfer->easy);
        // Not in the map means it was never added or has already finished, so there is nothing to
        // take away.
        if (it == active_.end()) return;
        curl().multi_remove_handle(multi_, transfer->easy);
        active_.erase(it);
        return;
      }
      case Op::Resume: {
        // No transfer lock is held here, since on_body may run inside the call below and takes
        // that lock itself.
        if (!active_.contains(transfer->easy)) return;
        // May deliver the held-back data at once, through the write callback.
        curl().easy_pause(transfer->easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  // Takes a completed transfer out of curl and publishes its outcome. The reference is moved out
  // of the map first, so the transfer and its error buffer live until the end of this method.
  void finish(CURL* easy, CURLcode result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    curl().multi_remove_handle(multi_, easy);
    std::lock_guard lock(transfer->mutex);
    // A cancellation that came first keeps its own error; curl's result does not replace it.
    if (transfer->ended) return;
    transfer->ended = true;
    if (result != CURLE_OK) {
      transfer->error = curl_failure(result, transfer->errbuf);
    } else if (!transfer->headers_ready) {
      // A response without a header block end that curl saw (it cannot be otherwise for HTTP,
      // but the caller must not wait forever).
      long code = 0;
      curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      transfer->status = static_cast<int>(code);
      transfer->headers = std::move(transfer->pending_headers);
      transfer->headers_ready = true;
    }
    transfer->notify_locked();
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_, as is stopping_.
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
  bool stopping_ = false;
  // The transfers now in the multi handle. Only the worker thread uses the map, until the
  // destructor has joined that thread.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

namespace {

// Codes such as 300 and 304 are not in the set, so they reach the caller as ordinary responses
// even with a Location field.
bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// curl calls this on the worker thread with one complete header line at a time. Fields gather in
// pending_headers, which needs no lock, and the empty line that ends the block publishes them
// under the mutex. Each path returns the full byte count, because curl takes any other number as a
// failure and ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.delivered_headers) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens each header block, so fields left from an earlier answer are dropped here.
  if (line.starts_with("HTTP/")) {
    t.pending_headers = HttpHeaders();
    return n;
  }
  if (line.empty()) {
    long code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers, and redirects that curl goes on to follow, are not the response.
    if ((code >= 100 && code < 200) ||
        (t.follow_redirects && is_followed_redirect(code) && t.pending_headers.contains("location"))) {
      t.pending_headers = HttpHeaders();
      return n;
    }
    t.delivered_headers = true;
    std::lock_guard lock(t.mutex);
    // The transfer was stopped meanwhile, so its outcome is already settled and the headers are
    // not published.
    if (t.ended) return n;
    t.status = static_cast<int>(code);
    t.headers = std::move(t.pending_headers);
    char* effective = nullptr;
    if (curl().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t.url = effective;
    t.headers_ready = true;
    t.notify_locked();
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (!t.pending_headers.empty()) {
      // HttpHeaders gives out its fields read-only, so the list is copied, its last value extended
      // and the whole rebuilt. A value `a` followed by the line `  b` becomes `a b`.
      auto fields = t.pending_headers.fields();
      std::string_view more = line;
      while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
      fields.back().second += " ";
      fields.back().second += more;
      HttpHeaders rebuilt;
      for (auto& [k, v] : fields) rebuilt.add(std::move(k), std::move(v));
      t.pending_headers = std::move(rebuilt);
    }
    return n;
  }
  // Only the first colon separates, so a value may contain more of them: `Host: h:80` gives the
  // name `Host` and the value `h:80`. A line without a colon is ignored.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.pending_headers.add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Runs on the worker thread and queues a copy of the data, as curl's buffer is only valid during
// the call.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  std::lock_guard lock(t.mutex);
  // Claims the bytes as taken although they are dropped; a short count would make curl report a
  // write error, while the queued Abort ends the transfer anyway.
  if (t.consumer_gone || t.ended) return n;
  // The test comes before the chunk is added, so the buffer can pass the limit by one chunk. With
  // a limit of 100 and 90 bytes held, a chunk of 50 is accepted, making 140, and the next one
  // pauses the transfer.
  if (t.buffered >= t.buffer_limit) {
    // curl keeps this chunk and hands it over again once the transfer is resumed.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, n);
  t.buffered += n;
  t.notify_locked();
  return n;
}

// `Accept` with `text/html` becomes `Accept: text/html`, and `X-Flag` with no value becomes
// `X-Flag;`. Written as `X-Flag:`, curl would leave the field out.
std::string header_line(const std::string& name, const std::string& value) {
  // "Name;" is how curl is told to send a field with an empty value.
  return value.empty() ? name + ";" : name + ": " + value;
}

// Each field reaches curl as one line of text, so a line break inside a name or value would begin
// another field. The message for a bad value gives the field's name but not the value.
std::expected<void, HttpError> check_headers(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) return std::unexpected(invalid("invalid header name: " + name));
    if (!is_valid_header_value(value)) return std::unexpected(invalid("invalid header value for " + name));
  }
  return {};
}

std::expected<void, HttpError> check_url(const std::string& url, bool https_only) {
  std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)> parsed(curl().url(), curl().url_cleanup);
  if (!parsed) return std::unexpected(invalid("invalid URL"));
  if (const CURLUcode rc = curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(invalid(std::string("invalid URL: ") + curl().url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(invalid("invalid URL: no scheme"));
  }
  const std::string s = scheme;
  // The text was allocated by libcurl and has to go back through its own free function, hence the
  // copy made first.
  curl().free(scheme);
  // libcurl may be built with other protocols, such as FTP, whose addresses parse without error,
  // so the scheme is checked here as well.
  if (s != "http" && s != "https") return std::unexpected(invalid("unsupported URL scheme: " + s));
  if (https_only && s != "https") return std::unexpected(invalid("URL refused: only https is allowed"));
  return {};
}

// Checks the request and then fills the curl handle, which is not yet shared with the worker. curl
// copies the strings it is given as options, but the body, the header list, the error buffer and
// the certificate blobs are used in place. They belong to the transfer or to the client's
// configuration, so `t` must not move, and `config` must be the one that `t.config` keeps alive.
std::expected<void, HttpError> setup(Transfer& t, HttpRequest& request, const ClientConfig& config) {
  const HttpClientOptions& options = config.options;
  if (auto ok = check_url(request.url, options.https_only); !ok) return ok;
  if (auto ok = check_headers(request.headers); !ok) return ok;
  t.easy = curl().easy_init();
  if (!t.easy) return std::unexpected(HttpError{HttpError::Kind::Other, "could not create an HTTP transfer"});
  CURL* e = t.easy;
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  const char* protocols = options.https_only ? "https" : "http,https";
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  // The same limit applies to redirects, so with https_only a redirect to plain http is refused by
  // curl too.
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps curl from using signals for its time-outs, which does not go together with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Every encoding this curl decodes (gzip, deflate, br, zstd).
  curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Long-lived event streams sit idle for minutes; keep-alive probes notice a dead peer.
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

  // A redirect rule follows redirects itself, one request per address.
  t.follow_redirects = !request.redirect_rule && request.follow_redirects.value_or(options.follow_redirects);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // The request's own limit comes before the client's, and with neither set no limit is given to
  // curl. This one covers the whole transfer, body included. The value is raised to at least 1
  // because curl reads 0 as no limit.
  if (auto timeout = request.timeout ? request.timeout : options.timeout) {
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
  }
  if (auto timeout = request.connect_timeout ? request.connect_timeout : options.connect_timeout) {
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
  }
  // The transfer fails with curl's time-out code when it stays below one byte per second for this
  // long, which curl_failure reports as Timeout.
  if (options.idle_timeout) {
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(options.idle_timeout->count(), 1)));
  }
  // An empty proxy switches off the environment's proxies too.
  if (request.proxy.value_or(options.proxy) == ProxyUse::Off || is_loopback_url(request.url)) {
    curl().easy_setopt(e, CURLOPT_PROXY, "");
  }

  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The joined text already contains the bundle, so the bundle's path is only used when there are
  // no extra roots.
  if (!config.ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(config.ca_blob.data()), config.ca_blob.size(), CURL_BLOB_NOCOPY};
    curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else if (options.ca_bundle) {
    curl().easy_setopt(e, CURLOPT_CAINFO, options.ca_bundle->c_str());
  }

  if (!options.client_identity_pem.empty()) {
    // Both blobs are the one text: curl takes the certificate and the key from it by type.
    curl_blob identity{const_cast<char*>(options.client_identity_pem.data()), options.client_identity_pem.size(),
                       CURL_BLOB_NOCOPY};
    curl().easy_setopt(e, CURLOPT_SSLCERT_BLOB, &identity);
    curl().easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl().easy_setopt(e, CURLOPT_SSLKEY_BLOB, &identity);
    curl().easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  t.body = std::move(request.body);
  const std::string& method = request.method;
  // These three methods send a body even when it is empty, so the server sees a length of zero.
  // Other methods, such as DELETE, send one only when there is something in it.
  const bool sends_body = !t.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Tells curl not to expect a body; with only the method name changed it would wait for the
    // bytes that the response's length announces.
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    // Setting the post fields makes the request a POST, so any other method only has its name
    // replaced here.
    if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  HttpHeaders headers = options.default_headers;
  // All defaults of a name are removed before any request field is added, so that a repeated name
  // survives. With a default `Accept: a` and request fields `Accept: b` and `Accept: c`, both b
  // and c are sent and a is not.
  for (const auto& [name, value] : request.headers) headers.remove(name);
  for (auto& [name, value] : request.headers) headers.add(name, value);
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl().slist_append(t.header_list, line.c_str())) t.header_list = next;
  };
  for (const auto& [name, value] : headers) append(header_line(name, value));
  // Without these curl would add a form content type to bodies, and hold large bodies back for
  // an interim answer.
  if (sends_body && !headers.contains("content-type")) append("Content-Type:");
  if (!headers.contains("expect")) append("Expect:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

// Ends the transfer for its caller with `error` (none: quietly) and has the worker drop it.
void stop(const std::shared_ptr<Transfer>& t, Worker& worker, std::optional<HttpError> error, bool consumer_leaves) {
  {
    std::lock_guard lock(t->mutex);
    // Without a reader the buffered data has no use, so it is freed now and not when the worker
    // lets go of the transfer.
    if (consumer_leaves) {
      t->consumer_gone = true;
      t->chunks.clear();
      t->buffered = 0;
    }
    // The first ending wins: a transfer that has already completed or failed keeps its outcome.
    if (!t->ended) {
      t->ended = true;
      t->error = std::move(error);
    }
    t->notify_locked();
    if (t->done) t->done->try_send(boost::system::error_code{});
  }
  // The worker ignores this when the transfer is no longer in curl, so stopping twice does no
  // harm.
  worker.post(Worker::Op::Abort, t);
}

// Runs detached beside the request and ends with whichever comes first, the token or the end of
// the transfer. It takes its pointers by value, because the code that started it may be gone long
// before. Holding `consumer` keeps the channel it waits on alive.
boost::asio::awaitable<void> watch_cancellation(std::shared_ptr<Transfer> t, std::shared_ptr<Consumer> consumer,
                                                std::shared_ptr<Worker> worker) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto token = t->cancellation;
  auto outcome = co_await (token.cancelled_or_abandoned() || consumer->done.async_receive(boost::asio::use_awaitable));
  // The first wait can also end because the token was abandoned; the transfer then goes on without
  // a watcher.
  if (outcome.index() == 0 && token.is_cancelled()) stop(t, *worker, cancelled_error(), false);
}

std::expected<std::string, HttpError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(invalid("could not read the CA bundle " + path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Asks a fresh handle for the CA file that this libcurl uses by default. The path belongs to curl,
// so it is copied before the handle goes; the result is empty when curl names no file.
std::optional<std::string> default_ca_bundle() {
  std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)> e(curl().easy_init(), curl().easy_cleanup);
  char* path = nullptr;
  if (!e || curl().easy_getinfo(e.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) return std::nullopt;
  return std::string(path);
}

}  // namespace

}  // namespace detail

using detail::Consumer;
using detail::Transfer;
using detail::Worker;

BodyStream::BodyStream(std::shared_ptr<Transfer> transfer, std::shared_ptr<Worker> worker)
    : transfer_(std::move(transfer)), worker_(std::move(worker)) {}

// Moving empties the source's pointers, so the destructor of a moved-from stream finds nothing to
// close.
BodyStream::BodyStream(BodyStream&&) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    // The transfer held so far must be ended first, or it would stay in the worker with nobody
    // reading it.
    close();
    transfer_ = std::move(other.transfer_);
    consumer_ = std::move(other.consumer_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

BodyStream::~BodyStream() { close(); }

// May be called repeatedly, as the first call clears transfer_. A next() still waiting on this
// transfer is woken and reports the end of the body.
void BodyStream::close() {
  if (!transfer_) return;
  detail::stop(transfer_, *worker_, std::nullopt, true);
  transfer_.reset();
  consumer_.reset();
  worker_.reset();
}

// Gives one chunk, an empty optional at the end of the body, or an error. Chunks already buffered
// are handed out before the end or a transfer error is reported, so data received before a failure
// is not lost. Cancellation is the exception and comes ahead of the buffered chunks.
boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> BodyStream::next() {
  if (!transfer_) co_return std::optional<std::string>();
  // Own references, so that close() or the destruction of the stream during the wait does not take
  // the state away.
  auto t = transfer_;
  auto consumer = consumer_;
  auto worker = worker_;
  for (;;) {
    // The watcher runs as a task of its own and may not have had its turn yet, so the token is
    // checked here too. A transfer that has already ended is left alone, and its remaining chunks
    // can still be read.
    if (t->cancellation.is_cancelled()) {
      bool ended = false;
      {
        std::lock_guard lock(t->mutex);
        ended = t->ended;
      }
      if (!ended) detail::stop(t, *worker, detail::cancelled_error(), false);
    }
    {
      std::unique_lock lock(t->mutex);
      if (t->consumer_gone) co_return std::optional<std::string>();
      if (t->error && t->error->kind == HttpError::Kind::Cancelled) co_return std::unexpected(*t->error);
      if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->buffered -= chunk.size();
        // Resuming only at half the limit avoids a pause and a resume for every chunk. With a
        // limit of 1000, a paused transfer goes on once 500 bytes or fewer are left. The buffer is
        // at or above the limit when a pause begins, so reading on always passes this point.
        const bool resume = t->paused && t->buffered <= t->buffer_limit / 2;
        if (resume) t->paused = false;
        lock.unlock();
        if (resume) worker->post(Worker::Op::Resume, t);
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (t->ended) {
        if (t->error) co_return std::unexpected(*t->error);
        co_return std::optional<std::string>();
      }
    }
    // A wake-up may be an old one, sent for something already handled, so the loop checks the
    // state again.
    co_await consumer->wake.async_receive(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<std::string, HttpError>> BodyStream::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    // `out` never grows beyond the limit, so the subtraction cannot wrap, whereas a sum of the two
    // sizes could. With a limit of 10 and 8 bytes read, a chunk of 2 still fits and one of 3 ends
    // the transfer with TooLarge.
    if ((*chunk)->size() > limit - out.size()) {
      close();
      co_return std::unexpected(HttpError{HttpError::Kind::TooLarge, "response body exceeds the limit of " +
                                                                          std::to_string(limit) + " bytes"});
    }
    out += **chunk;
  }
}

HttpClient::HttpClient(std::shared_ptr<const detail::ClientConfig> config, std::shared_ptr<Worker> worker)
    : config_(std::move(config)), worker_(std::move(worker)) {}

const HttpClientOptions& HttpClient::options() const { return config_->options; }

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  // Comes first because the steps below call curl() without looking at whether the library loaded.
  if (const auto& library = curl_library(); !library) {
    return std::unexpected(HttpError{HttpError::Kind::Other, library.error()});
  }
  if (auto ok = detail::check_headers(options.default_headers); !ok) return std::unexpected(ok.error());
  // With a limit of 0, on_body would find the buffer full while it is empty and pause a transfer
  // that no read could resume.
  if (options.stream_buffer_limit == 0) options.stream_buffer_limit = 1;
  auto config = std::make_shared<detail::ClientConfig>();
  if (!options.extra_root_certificates.empty()) {
    // Parsing them now reports a bad certificate when the client is created and not as a TLS
    // failure of a later request.
    if (auto ok = count_pem_certificates(options.extra_root_certificates); !ok) {
      return std::unexpected(detail::invalid("the extra root certificates: " + ok.error()));
    }
    std::optional<std::string> bundle_path =
        options.ca_bundle ? std::optional<std::string>(options.ca_bundle->string()) : detail::default_ca_bundle();
    if (!bundle_path) return std::unexpected(detail::invalid("no CA bundle to add the extra root certificates to"));
    auto bundle = detail::read_file(*bundle_path);
    if (!bundle) return std::unexpected(bundle.error());
    // The line breaks keep the last line of one text from running into the first line of the next,
    // which would spoil both PEM blocks.
    config->ca_blob = std::move(*bundle) + "\n" + options.extra_root_certificates + "\n";
  } else if (options.ca_bundle) {
    std::error_code ec;
    // Only checks that the file is there; curl reads its content later. The error code overload
    // reports a failure as false and does not throw.
    if (!std::filesystem::is_regular_file(*options.ca_bundle, ec)) {
      return std::unexpected(detail::invalid("could not read the CA bundle " + options.ca_bundle->string()));
    }
  }
  if (!options.client_identity_pem.empty()) {
    if (auto ok = check_client_identity(options.client_identity_pem); !ok) {
      return std::unexpected(detail::invalid("the client identity: " + ok.error()));
    }
  }
  // Moved last, since the checks above still read the options. From here on the configuration is
  // shared as const, which the blobs given to curl without a copy depend on.
  config->options = std::move(options);
  // Starting the worker can throw, and create reports that as an error value like its other
  // failures.
  try {
    return HttpClient(std::move(config), Worker::shared());
  } catch (const std::exception& e) {
    return std::unexpected(HttpError{HttpError::Kind::Other, e.what()});
  }
}

namespace detail {
namespace {

// `location` resolved against `base`; none when either does not parse.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)> url(curl().url(), curl().url_cleanup);
  if (!url || curl().url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string target(location);
  // Setting a URL on a handle that already holds one resolves it against that one: `c` against the
  // path /a/b gives /a/c. The flag also lets schemes through that curl does not speak, so the
  // redirect rule gets to see such a target; check_url refuses it if it is requested.
  if (curl().url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl().url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl().free(text);
  return out;
}

// Scheme, host and port, with the scheme's default port in place of an absent one.
std::optional<std::string> origin_of(const std::string& address) {
  std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)> url(curl().url(), curl().url_cleanup);
  if (!url || curl().url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // A part the address does not have gives an empty text.
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* text = nullptr;
    if (curl().url_get(url.get(), which, &text, flags) != CURLUE_OK) return {};
    std::string out = text;
    curl().free(text);
    return out;
  };
  // With the default port filled in, an https address without a port and the same one with port
  // 443 count as one origin.
  return part(CURLUPART_SCHEME, 0) + "://" + part(CURLUPART_HOST, 0) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace
}  // namespace detail

// Leaves redirects to curl unless the request has a rule or names credential headers. In those two
// cases it makes one request per address and decides about each redirect itself, because curl
// would carry custom header fields along to another host.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::request(HttpRequest request) const {
  if (!request.redirect_rule) {
    const bool follows = request.follow_redirects.value_or(config_->options.follow_redirects);
    if (!follows || request.credential_headers.empty()) {
      auto response = co_await request_once(std::move(request));
      co_return response;
    }
    request.redirect_rule = std::make_shared<const RedirectRule>(
        [](std::string_view, std::size_t visited) -> std::optional<std::string> {
          // `visited` counts the requests made so far and is 1 at the first redirect, so exactly
          // kMaxRedirects redirects are followed, the same number that curl is given.
          if (visited > kMaxRedirects) return std::string("too many redirects");
          return std::nullopt;
        });
  }
  const auto rule = request.redirect_rule;
  for (std::size_t visited = 1;; ++visited) {
    // The request is moved into the call below, so a copy with body and headers is kept for the
    // next address.
    const HttpRequest next_base = request;
    auto response = co_await request_once(std::move(request));
    if (!response || !detail::is_followed_redirect(static_cast<long>(response->status))) co_return response;
    const auto location = response->headers.get("location");
    // A redirect status without a Location field is a plain response and goes to the caller as it
    // is.
    if (!location) co_return response;
    auto target = detail::resolve_location(next_base.url, *location);
    if (!target) co_return std::unexpected(HttpError{HttpError::Kind::Redirect, "redirect to an invalid address"});
    if (auto refusal = (*rule)(*target, visited)) {
      co_return std::unexpected(HttpError{HttpError::Kind::Redirect, std::move(*refusal)});
    }
    const int status = response->status;
    // The body of a redirect is not read; closing it takes the transfer out of the worker before
    // the next request starts.
    response->body.close();
    request = next_base;
    if (detail::origin_of(request.url) != detail::origin_of(*target)) {
      for (const char* name : {"authorization", "proxy-authorization", "cookie"}) request.headers.remove(name);
      for (const auto& name : request.credential_headers) request.headers.remove(name);
    }
    // A 303 turns each method except HEAD into GET, while 301 and 302 do so for POST alone. A PUT
    // answered with 302 is therefore repeated as PUT with its body, as is any request answered
    // with 307 or 308. The two removed fields describe the body that is no longer sent.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      request.headers.remove("content-type");
      request.headers.remove("content-length");
    }
    // Set last, as the origin comparison above needs the previous address.
    request.url = std::move(*target);
  }
}

// Starts one transfer and waits until its header block is complete; the body is still arriving
// when the response is returned. If setup fails, nothing has been posted and the transfer is
// simply destroyed.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::request_once(HttpRequest request) const {
  if (request.cancellation.is_cancelled()) co_return std::unexpected(detail::cancelled_error());
  auto t = std::make_shared<Transfer>();
  t->config = config_;
  t->cancellation = request.cancellation;
  t->buffer_limit = config_->options.stream_buffer_limit;
  if (auto ok = detail::setup(*t, request, *config_); !ok) co_return std::unexpected(ok.error());

  auto ex = co_await boost::asio::this_coro::executor;
  auto consumer = std::make_shared<Consumer>(ex, t);
  // Owns the transfer from here: if this task is abandoned before the headers, it ends it.
  BodyStream stream(t, worker_);
  stream.consumer_ = consumer;
  // From this point the curl handle belongs to the worker thread, so all set-up has to be finished
  // before it.
  worker_->post(Worker::Op::Add, t);
  boost::asio::co_spawn(ex, detail::watch_cancellation(t, consumer, worker_), boost::asio::detached);

  for (;;) {
    {
      std::lock_guard lock(t->mutex);
      // A transfer that failed after its headers still gives a response, and the failure then
      // shows when the body is read. Only a cancellation is reported in place of the headers.
      if (t->headers_ready && !(t->error && t->error->kind == HttpError::Kind::Cancelled)) {
        HttpResponse response;
        response.status = t->status;
        response.headers = t->headers;
        response.url = t->url;
        // Moves the transfer's ownership into the response, so the local stream's destructor no
        // longer ends it.
        response.body = std::move(stream);
        co_return response;
      }
      // The lock is released before `stream` is destroyed on the way out, which matters because
      // closing it takes the same mutex.
      if (t->ended) co_return std::unexpected(t->error.value_or(
          HttpError{HttpError::Kind::Other, "HTTP transfer failed: no response"}));
    }
    co_await consumer->wake.async_receive(boost::asio::use_awaitable);
  }
}

}  // namespace zelvo_http
