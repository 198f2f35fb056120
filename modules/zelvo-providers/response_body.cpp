/*
 * Sends a provider request against one absolute deadline, reads the reply's body under that
 * deadline and, for buffered reads, a byte limit, and turns failures into ProviderError values.
 * The deadline is fixed before sending and travels inside ProviderResponse; a reader arms a new
 * timer for the same instant, so time spent on the head is taken from the body. Buffered and
 * streamed reading share one step that races a body read against that timer, and the text and JSON
 * readers build on the buffered one. Failed sends and nested exceptions take a second path, where
 * an HttpError is reduced to an HttpFailure that picks kind and wording.
 */
#include "zelvo-providers/response_body.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <new>
#include <utility>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-http/url.hpp"
#include "zelvo-providers/http_status.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;

// Fires a token when the deadline passes; stops watching when destroyed.
class DeadlineWatch {
 public:
  // The handler captures its own copy of the token, not the watch, so a completion that runs after
  // the watch is gone does not touch it. A deadline already past completes the wait as soon as the
  // executor runs it.
  DeadlineWatch(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point at)
      : timer_(executor, at) {
    timer_.async_wait([token = token_](const boost::system::error_code& ec) {
      // Cancelling the timer completes the wait with an error code, so a watch destroyed before
      // its deadline leaves the token unfired.
      if (!ec) token.cancel();
    });
  }
  // With neither copy nor move available, a watch held in an optional has to be built in place
  // with emplace.
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch() { timer_.cancel(); }

  const zelvo_common::CancellationToken& token() const { return token_; }

 private:
  zelvo_common::CancellationToken token_;
  asio::steady_timer timer_;
};

// The two layers mean different things: an unexpected outer value is a read error, while an empty
// inner optional is a success without a chunk.
std::expected<std::optional<std::string>, zelvo_http::HttpError> no_chunk_yet() { return std::optional<std::string>{}; }

// Appends `chunk`, growing the buffer to the largest of twice its capacity, the size needed and
// 8 bytes; false when the memory cannot be had.
bool append_chunk(std::string& buffer, std::string_view chunk) {
  const std::size_t needed = buffer.size() + chunk.size();
  if (needed > buffer.capacity()) {
    // With 100 bytes held in a capacity of 120, a 50 byte chunk needs 150 and reserves max(240,
    // 150, 8) = 240; a 500 byte chunk needs 600 and reserves that. Doubling keeps reallocations
    // few when a body arrives in many small chunks.
    std::size_t grown = std::max({buffer.capacity() * 2, needed, std::size_t{8}});
    try {
      buffer.reserve(grown);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  // The capacity suffices by now, so this append does not allocate and the catch blocks above
  // cover the one step that can run out of memory.
  buffer.append(chunk);
  return true;
}

}  // namespace

asio::awaitable<std::expected<ProviderResponse, ProviderError>> send_with_deadline(const zelvo_http::HttpClient& client,
                                                                                   zelvo_http::HttpRequest request,
                                                                                   std::chrono::nanoseconds timeout) {
  // The steady clock keeps the deadline unaffected by changes of the system time. The cast is
  // needed because the clock's own tick may be coarser than a nanosecond.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto executor = co_await asio::this_coro::executor;
  DeadlineWatch watch(executor, deadline);
  // Copied before the request is moved into the client, because error texts and the response still
  // need the address afterwards.
  std::string url = request.url;
  // The result has two layers: an empty outer one means the watch fired first, an error inside it
  // is the client's own failure. Both must be ruled out before the response is touched.
  auto sent = co_await zelvo_common::run_unless_cancelled(watch.token(), client.request(std::move(request)));
  if (!sent) co_return std::unexpected(ProviderError::network_error(std::string(kRequestTimedOut)));
  if (!*sent) co_return std::unexpected(provider_error_from_http_error(std::move(sent->error()), url));
  // After redirects the answering address can differ from the requested one; the reported address
  // wins unless it is empty.
  if (!(*sent)->url.empty()) url = (*sent)->url;
  // The watch ends with this function. Just the instant is handed on, and whoever reads the body
  // must arm a watch of its own.
  ProviderResponse response{std::move(**sent), std::move(url), ResponseDeadline{deadline}};
  co_return response;
}

namespace {

// The next chunk of the body, none at its end; a read error or the passing of the deadline that
// `watch` keeps is the error.
asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next_body_chunk(
    ProviderResponse& response, const std::optional<DeadlineWatch>& watch) {
  std::expected<std::optional<std::string>, zelvo_http::HttpError> chunk = no_chunk_yet();
  if (watch) {
    auto raced = co_await zelvo_common::run_unless_cancelled(watch->token(), response.http.body.next());
    // Losing the race abandons a read that was still pending, so the body is closed before the
    // error is returned.
    if (!raced) {
      response.http.body.close();
      co_return std::unexpected(ProviderError::network_error(std::string(kResponseBodyTimedOut)));
    }
    chunk = std::move(*raced);
  } else {
    chunk = co_await response.http.body.next();
  }
  if (!chunk) {
    co_return std::unexpected(body_read_error(chunk.error()));
  }
  co_return std::move(*chunk);
}

// Owns the response, so the body stream lives as long as the source. It puts no limit on the total
// size, unlike the buffered reader; bounding what is kept is up to the consumer.
class ResponseBodyChunks final : public zelvo_provider_types::ByteChunkSource {
 public:
  explicit ResponseBodyChunks(ProviderResponse response) : response_(std::move(response)) {}

  asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() override {
    // The executor can be had only inside a coroutine, so the timer is armed on the first call
    // rather than in the constructor. The instant is absolute, so arming late grants no extra
    // time.
    if (response_.deadline && !watch_) watch_.emplace(co_await asio::this_coro::executor, response_.deadline->at);
    auto chunk = co_await next_body_chunk(response_, watch_);
    co_return chunk;
  }

 private:
  ProviderResponse response_;
  // Kept across calls so that one timer covers the whole stream; it stays empty for a response
  // without a deadline.
  std::optional<DeadlineWatch> watch_;
};

}  // namespace

asio::awaitable<std::expected<std::string, ProviderError>> read_response_body_capped(ProviderResponse response,
                                                                                    std::size_t limit) {
  std::optional<DeadlineWatch> watch;
  if (response.deadline) watch.emplace(co_await asio::this_coro::executor, response.deadline->at);
  std::string buffer;
  for (;;) {
    auto chunk = co_await next_body_chunk(response, watch);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    // The buffer stays within the limit, and comparing against what is left avoids a sum that
    // could overflow. With a limit of 10 and 8 bytes held, 2 remain: a 2 byte chunk is taken, a 3
    // byte chunk is refused before it is appended. A limit of 0 admits just an empty body.
    const std::size_t remaining = limit > buffer.size() ? limit - buffer.size() : 0;
    if ((*chunk)->size() > remaining) {
      response.http.body.close();
      co_return std::unexpected(ProviderError::request_failed("Provider response body exceeds the " +
                                                              std::to_string(limit) + " byte limit"));
    }
    if (!append_chunk(buffer, **chunk)) {
      co_return std::unexpected(ProviderError::request_failed("Failed to allocate response body"));
    }
  }
  co_return buffer;
}

zelvo_provider_types::ByteChunkSourcePtr response_body_chunks(ProviderResponse response) {
  return std::make_unique<ResponseBodyChunks>(std::move(response));
}

asio::awaitable<std::optional<std::string>> read_response_text(ProviderResponse response) {
  auto body = co_await read_response_body_capped(std::move(response), kProviderBodyLimit);
  // The reason for the failure is dropped here; callers that need it use the capped reader
  // directly.
  if (!body) co_return std::nullopt;
  co_return zelvo_common::to_valid_utf8(*body);
}

std::expected<nlohmann::ordered_json, std::string> parse_one_json_value(std::string_view text) {
  try {
    // The parser insists on the end of input after the value, so empty text and a second value
    // both fail. The exception type caught below is shared by the json and ordered_json aliases.
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> read_response_json_capped(
    ProviderResponse response, std::size_t limit) {
  auto body = co_await read_response_body_capped(std::move(response), limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = parse_one_json_value(*body);
  if (!parsed) co_return std::unexpected(ProviderError::request_failed("Response body is not valid JSON: " + parsed.error()));
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> read_response_json(ProviderResponse response) {
  auto json = co_await read_response_json_capped(std::move(response), kProviderBodyLimit);
  co_return json;
}

std::string url_without_credentials_query_fragment(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  // The parse result is a read-only view into the argument, so the parts are removed from an
  // owning copy. Scheme, host, port and path remain.
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

ProviderError provider_error_from_http_failure(const HttpFailure& failure) {
  constexpr std::string_view kCheck = " \u2014 check your network connection and try again.";
  // The order of these checks is a precedence: a timeout outranks a failed connection, and both
  // outrank the kind.
  if (failure.timed_out) return ProviderError::network_error(std::string(kRequestTimedOut));
  if (failure.connect_failed) {
    std::string target = "the provider";
    if (failure.url) {
      auto parsed = boost::urls::parse_uri_reference(*failure.url);
      // The address is named only when the URL parses and has a host. Host "llm.local" with port
      // 8443 gives "Could not connect to llm.local:8443"; without a usable URL the text says "the
      // provider". User name and password are not part of what is copied.
      if (parsed && parsed->has_authority() && !parsed->host().empty()) {
        target = std::string(parsed->encoded_host());
        if (parsed->has_port()) target += ":" + std::string(parsed->port());
      }
    }
    return ProviderError::network_error("Could not connect to " + target + std::string(kCheck));
  }
  if (failure.kind == HttpFailure::Kind::Send) return ProviderError::network_error(std::string(kNetworkTrouble));
  std::string_view label;
  switch (failure.kind) {
    case HttpFailure::Kind::Builder: label = "Request builder error"; break;
    case HttpFailure::Kind::Redirect: label = "Redirect error"; break;
    case HttpFailure::Kind::Status: label = "HTTP status error"; break;
    case HttpFailure::Kind::Body: label = "Request body error"; break;
    case HttpFailure::Kind::Decode: label = "Response decode error"; break;
    // Send has already returned above; its label here lets the switch name every enumerator.
    case HttpFailure::Kind::Send:
    case HttpFailure::Kind::Other: label = "Request error"; break;
  }
  std::vector<std::string> details;
  if (failure.kind == HttpFailure::Kind::Status && failure.status) details.push_back("status: " + status_text(*failure.status));
  if (failure.url) details.push_back("url: " + url_without_credentials_query_fragment(*failure.url));
  std::string text(label);
  if (!details.empty()) {
    text += " (";
    // The separator is put before each detail but the first, as in "HTTP status error (status:
    // ..., url: ...)". Without details the bare label is the whole text.
    for (std::size_t i = 0; i < details.size(); ++i) text += (i ? ", " : "") + details[i];
    text += ")";
  }
  return ProviderError::request_failed(std::move(text));
}

ProviderError body_read_error(const zelvo_http::HttpError& error) {
  return ProviderError::request_failed("Failed to read response body: " + error.text());
}

ProviderError provider_error_from_http_error(zelvo_http::HttpError error, std::optional<std::string_view> url) {
  using K = zelvo_http::HttpError::Kind;
  HttpFailure failure;
  if (url) failure.url = std::string(*url);
  // Just the kind and the URL are carried over, so the error's own message does not show in the
  // result. Timeout and Connect set flags instead of a kind, which lets them take precedence in
  // the next step.
  switch (error.kind) {
    case K::Timeout: failure.timed_out = true; break;
    case K::Connect: failure.connect_failed = true; break;
    // The transfer broke while the request was on its way (TLS or the connection itself).
    case K::Tls:
    case K::Other: failure.kind = HttpFailure::Kind::Send; break;
    case K::InvalidRequest: failure.kind = HttpFailure::Kind::Builder; break;
    case K::TooLarge: failure.kind = HttpFailure::Kind::Decode; break;
    case K::Redirect: failure.kind = HttpFailure::Kind::Redirect; break;
    case K::Cancelled: failure.kind = HttpFailure::Kind::Other; break;
  }
  return provider_error_from_http_failure(failure);
}

namespace {

// Calls `visit` on the error and each nested cause, outermost first, until it returns true.
template <class Visit>
bool walk_chain(std::exception_ptr error, Visit&& visit) {
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (visit(e)) return true;
      // std::throw_with_nested throws an object that also derives from std::nested_exception,
      // which this cast finds. An exception without a cause yields a null pointer and ends the
      // loop, as does a null argument at the start.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      error = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      // Something that is not a std::exception cannot be shown to `visit` or asked for a cause, so
      // the walk stops there.
      return false;
    }
  }
  return false;
}

}  // namespace

ProviderError provider_error_from_transport(const std::exception_ptr& error) {
  std::optional<ProviderError> found;
  // Each search covers the whole chain before the next starts. An already classified ProviderError
  // therefore wins even when it is nested inside an HTTP error, and an HTTP error wins over an
  // elapsed deadline.
  walk_chain(error, [&](const std::exception& e) {
    if (const auto* p = dynamic_cast<const ProviderErrorException*>(&e)) found = p->error;
    return found.has_value();
  });
  if (found) return *found;
  walk_chain(error, [&](const std::exception& e) {
    if (const auto* h = dynamic_cast<const HttpErrorException*>(&e)) {
      std::optional<std::string_view> url;
      // The view points into the exception object, which stays alive for the duration of this
      // call.
      if (h->url) url = *h->url;
      found = provider_error_from_http_error(h->error, url);
    }
    return found.has_value();
  });
  if (found) return *found;
  if (walk_chain(error, [](const std::exception& e) { return dynamic_cast<const DeadlineElapsed*>(&e) != nullptr; })) {
    return ProviderError::network_error(std::string(kRequestTimedOut));
  }
  std::string message;
  try {
    // Nothing in the chain was recognised, so the outermost message is used; a null pointer leaves
    // it empty.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  return ProviderError::execution_error(std::move(message));
}

ProviderError provider_error_from_conversion(const nlohmann::json::exception& error) {
  return ProviderError::execution_error(std::string("serialize error: ") + error.what());
}

ProviderError provider_error_from_conversion(std::string message) {
  return ProviderError::execution_error(std::move(message));
}

}  // namespace zelvo_providers
