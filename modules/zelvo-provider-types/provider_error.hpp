#pragma once

// The one failure type of every provider operation. A plain value: it owns its texts and keeps
// no chain of causes; callers show its display text and branch on its kind.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo_provider_types {

// The variants in their fixed order; the value is the variant's number.
enum class ProviderErrorKind : std::uint8_t {
  NotConfigured,
  Authentication,
  ContextLengthExceeded,
  RateLimitExceeded,
  ServerError,
  NetworkError,
  RequestFailed,
  InvalidValue,
  ExecutionError,
  UsageError,
  NotImplemented,
  EndpointNotFound,
  CreditsExhausted,
  Refusal,
  MissingApiKey,
};

class ProviderError {
 public:
  struct NotConfigured {
    bool operator==(const NotConfigured&) const = default;
  };
  // The one-text variants carry a free message, often the provider's own error text.
  struct Authentication {
    std::string message;
    bool operator==(const Authentication&) const = default;
  };
  struct ContextLengthExceeded {
    std::string message;
    bool operator==(const ContextLengthExceeded&) const = default;
  };
  struct RateLimitExceeded {
    std::string details;
    std::optional<std::chrono::nanoseconds> retry_delay;  // the wait the provider asked for
    bool operator==(const RateLimitExceeded&) const = default;
  };
  struct ServerError {
    std::string message;
    bool operator==(const ServerError&) const = default;
  };
  struct NetworkError {
    std::string message;
    bool operator==(const NetworkError&) const = default;
  };
  struct RequestFailed {
    std::string message;
    bool operator==(const RequestFailed&) const = default;
  };
  struct InvalidValue {
    std::string message;
    bool operator==(const InvalidValue&) const = default;
  };
  struct ExecutionError {
    std::string message;
    bool operator==(const ExecutionError&) const = default;
  };
  struct UsageError {
    std::string message;
    bool operator==(const UsageError&) const = default;
  };
  struct NotImplemented {
    std::string message;
    bool operator==(const NotImplemented&) const = default;
  };
  struct EndpointNotFound {
    std::string message;
    bool operator==(const EndpointNotFound&) const = default;
  };
  struct CreditsExhausted {
    std::string details;
    std::optional<std::string> top_up_url;  // not part of the display text
    bool operator==(const CreditsExhausted&) const = default;
  };
  struct Refusal {
    std::string details;
    std::optional<std::string> category;  // the provider's classification; not displayed
    bool operator==(const Refusal&) const = default;
  };
  struct MissingApiKey {
    std::string env;  // the setting or environment variable to configure
    bool operator==(const MissingApiKey&) const = default;
  };

  // Alternatives in the order of ProviderErrorKind.
  using Value = std::variant<NotConfigured, Authentication, ContextLengthExceeded, RateLimitExceeded, ServerError,
                             NetworkError, RequestFailed, InvalidValue, ExecutionError, UsageError, NotImplemented,
                             EndpointNotFound, CreditsExhausted, Refusal, MissingApiKey>;

  // Implicit from any variant record, so `return ProviderError::ServerError{"..."};` reads well.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ProviderError> && std::is_constructible_v<Value, T &&>)
  ProviderError(T&& value) : value_(std::forward<T>(value)) {}

  static ProviderError not_configured() { return NotConfigured{}; }
  static ProviderError authentication(std::string message) { return Authentication{std::move(message)}; }
  static ProviderError context_length_exceeded(std::string message) {
    return ContextLengthExceeded{std::move(message)};
  }
  static ProviderError rate_limit_exceeded(std::string details,
                                           std::optional<std::chrono::nanoseconds> retry_delay = std::nullopt) {
    return RateLimitExceeded{std::move(details), retry_delay};
  }
  static ProviderError server_error(std::string message) { return ServerError{std::move(message)}; }
  static ProviderError network_error(std::string message) { return NetworkError{std::move(message)}; }
  static ProviderError request_failed(std::string message) { return RequestFailed{std::move(message)}; }
  static ProviderError invalid_value(std::string message) { return InvalidValue{std::move(message)}; }
  static ProviderError execution_error(std::string message) { return ExecutionError{std::move(message)}; }
  static ProviderError usage_error(std::string message) { return UsageError{std::move(message)}; }
  static ProviderError not_implemented(std::string message) { return NotImplemented{std::move(message)}; }
  static ProviderError endpoint_not_found(std::string message) { return EndpointNotFound{std::move(message)}; }
  static ProviderError credits_exhausted(std::string details, std::optional<std::string> top_up_url = std::nullopt) {
    return CreditsExhausted{std::move(details), std::move(top_up_url)};
  }
  static ProviderError refusal(std::string details, std::optional<std::string> category = std::nullopt) {
    return Refusal{std::move(details), std::move(category)};
  }
  static ProviderError missing_api_key(std::string env) { return MissingApiKey{std::move(env)}; }

  ProviderErrorKind kind() const { return static_cast<ProviderErrorKind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // What every user-visible place prints, e.g. "Server error: upstream timed out".
  std::string to_string() const;
  // The form for log lines: `ServerError("upstream timed out")`,
  // `CreditsExhausted { details: "...", top_up_url: none }`.
  std::string debug_string() const;
  // The short kind name that traces record ("auth", "rate_limit", ...).
  std::string_view error_type() const;

  bool operator==(const ProviderError&) const = default;

 private:
  Value value_;
};

static_assert(std::variant_size_v<ProviderError::Value> == 15);

// A duration as debug forms and log lines show it: the largest unit that leaves a whole part of
// at least 1, with only the fractional digits needed ("1.5s", "120s", "800ms", "2.5µs", "0ns").
std::string duration_debug_string(std::chrono::nanoseconds duration);

// The variant's name as written in the debug form ("RateLimitExceeded").
std::string_view provider_error_kind_name(ProviderErrorKind kind);

}  // namespace zelvo_provider_types
