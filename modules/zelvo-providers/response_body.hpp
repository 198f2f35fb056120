#pragma once

// Sending a provider request against a deadline, reading response bodies under a size cap (and
// the same deadline), and turning transport failures into ProviderError values whose texts tell
// the user what to do.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-http/http_client.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_providers {

using zelvo_provider_types::ProviderError;

// The limit every provider body read uses.
inline constexpr std::size_t kProviderBodyLimit = 16 * 1024 * 1024;

inline constexpr std::string_view kRequestTimedOut =
    "Request timed out \u2014 check your network connection and try again.";
inline constexpr std::string_view kResponseBodyTimedOut =
    "Response body timed out \u2014 check your network connection and try again.";
inline constexpr std::string_view kNetworkTrouble = "Network error \u2014 check your network connection and try again.";

// The instant by which a provider response must be complete, body included.
struct ResponseDeadline {
  std::chrono::steady_clock::time_point at;
};

// A response on its way to a provider: the HTTP answer, the URL it came from (for error texts)
// and, when it was sent with one, its deadline.
struct ProviderResponse {
  zelvo_http::HttpResponse http;
  std::string url;
  std::optional<ResponseDeadline> deadline;
};

// Sends `request` and waits for the response head until `timeout` has passed; the response
// carries the deadline so that reading its body is bounded by it too.
boost::asio::awaitable<std::expected<ProviderResponse, ProviderError>> send_with_deadline(
    const zelvo_http::HttpClient& client, zelvo_http::HttpRequest request, std::chrono::nanoseconds timeout);

// The body, refused as soon as it would pass `limit` bytes (never buffered beyond it).
boost::asio::awaitable<std::expected<std::string, ProviderError>> read_response_body_capped(ProviderResponse response,
                                                                                            std::size_t limit);
// The body of a streamed answer chunk by chunk, for the line framing of the stream converters
// (`response_lines`); bounded by the response's deadline like the reads above.
zelvo_provider_types::ByteChunkSourcePtr response_body_chunks(ProviderResponse response);
// The body as text (invalid UTF-8 replaced); none on any failure.
boost::asio::awaitable<std::optional<std::string>> read_response_text(ProviderResponse response);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> read_response_json(
    ProviderResponse response);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> read_response_json_capped(
    ProviderResponse response, std::size_t limit);

// Exactly one JSON value with optional whitespace around it; the parser's message otherwise.
std::expected<nlohmann::ordered_json, std::string> parse_one_json_value(std::string_view text);

// A transport failure as classified for the user.
struct HttpFailure {
  enum class Kind { Builder, Send, Redirect, Status, Body, Decode, Other };
  Kind kind = Kind::Other;
  bool timed_out = false;
  bool connect_failed = false;
  std::optional<std::string> url;
  std::optional<int> status;
};

ProviderError provider_error_from_http_failure(const HttpFailure& failure);
// A transport failure while a response body was being read: RequestFailed
// "Failed to read response body: <text>".
ProviderError body_read_error(const zelvo_http::HttpError& error);
// `url` is the address the failed request went to, when the caller knows it.
ProviderError provider_error_from_http_error(zelvo_http::HttpError error,
                                             std::optional<std::string_view> url = std::nullopt);

// Thrown forms, so that a ProviderError or an HTTP failure can travel inside a chain of nested
// exceptions (std::throw_with_nested) and be found again.
struct ProviderErrorException : std::exception {
  explicit ProviderErrorException(ProviderError e) : error(std::move(e)), text(error.to_string()) {}
  const char* what() const noexcept override { return text.c_str(); }
  ProviderError error;
  std::string text;
};
struct HttpErrorException : std::exception {
  HttpErrorException(zelvo_http::HttpError e, std::optional<std::string> u) : error(std::move(e)), url(std::move(u)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
  zelvo_http::HttpError error;
  std::optional<std::string> url;
};
// A timer's deadline passing, raised by code that bounds a wait.
struct DeadlineElapsed : std::exception {
  const char* what() const noexcept override { return "deadline has elapsed"; }
};

// Any error with its chain of nested causes, outermost first.
ProviderError provider_error_from_transport(const std::exception_ptr& error);

// A request body that could not be built or a reply that could not be converted.
ProviderError provider_error_from_conversion(const nlohmann::json::exception& error);
ProviderError provider_error_from_conversion(std::string message);

// The URL without user name, password, query and fragment.
std::string url_without_credentials_query_fragment(std::string_view url);

}  // namespace zelvo_providers
