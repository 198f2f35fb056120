#pragma once

// The judgement of a provider response's status: 2xx goes on, every other status becomes exactly
// one ProviderError carrying what the service said, where the request went and the service's own
// request id; a rate-limited answer also carries the wait the service asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-http/headers.hpp"
#include "zelvo-http/status_text.hpp"
#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {

using zelvo_http::status_text;

boost::asio::awaitable<std::expected<ProviderResponse, ProviderError>> handle_status(ProviderResponse response);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> handle_json_response(
    ProviderResponse response);

ProviderError map_status_to_error(int status, const nlohmann::ordered_json* payload, std::string_view url_text,
                                  const std::optional<std::string>& request_id);
ProviderError map_status_to_error(int status, const nlohmann::ordered_json* payload, std::string_view url_text);

std::string error_message_from_payload(const nlohmann::ordered_json* payload,
                                       const std::optional<std::string>& request_id);
std::string url_text_for_errors(std::string_view url);
bool is_context_length_error(const nlohmann::ordered_json* payload, std::string_view message);
std::optional<std::string> response_request_id(const zelvo_http::HttpHeaders& headers);
std::optional<std::chrono::nanoseconds> retry_delay_from_response(const zelvo_http::HttpHeaders& headers,
                                                                  const nlohmann::ordered_json* payload);
// As above, with the current system time given (for the HTTP-date form).
std::optional<std::chrono::nanoseconds> retry_delay_from_response(const zelvo_http::HttpHeaders& headers,
                                                                  const nlohmann::ordered_json* payload,
                                                                  std::chrono::system_clock::time_point now);
std::optional<std::chrono::nanoseconds> retry_delay_from_seconds(double seconds);
std::optional<std::uint64_t> retry_after_seconds_from_message(std::string_view message);

}  // namespace zelvo_providers
