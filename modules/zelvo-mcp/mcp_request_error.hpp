#pragma once

// The one failure of every request the MCP client sends. A plain value with a fixed set of kinds
// and their fixed display texts; callers branch on the kind and show display().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelvo-jsonrpc/transport.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_mcp {

// The kinds in their fixed order; the value is the variant's number.
enum class McpRequestErrorKind : std::uint8_t {
  ServerError,
  TransportSend,
  TransportClosed,
  UnexpectedResponse,
  SubscriptionLagged,
  Cancelled,
  TimedOut,
  InputRoundsExhausted,
};

class McpRequestError {
 public:
  // The server answered with a JSON-RPC error.
  struct ServerError {
    zelvo_provider_types::mcp::ErrorData error;
    bool operator==(const ServerError&) const = default;
  };
  // The request could not be handed to the transport.
  struct TransportSend {
    std::string message;  // the transport's error text
    // What the transport reported, for callers that recover (a sign-in for AuthRequired, a new
    // session for SessionExpired).
    zelvo_jsonrpc::TransportError::Kind transport_kind = zelvo_jsonrpc::TransportError::Kind::Io;
    std::optional<std::string> challenge;  // AuthRequired: the server's WWW-Authenticate value
    bool operator==(const TransportSend&) const = default;
  };
  struct TransportClosed {
    bool operator==(const TransportClosed&) const = default;
  };
  // The answer was a result of another kind than the request expects.
  struct UnexpectedResponse {
    bool operator==(const UnexpectedResponse&) const = default;
  };
  struct SubscriptionLagged {
    std::uint64_t count = 0;
    bool operator==(const SubscriptionLagged&) const = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    bool operator==(const Cancelled&) const = default;
  };
  struct TimedOut {
    std::chrono::nanoseconds timeout{0};
    bool operator==(const TimedOut&) const = default;
  };
  // A multi-round request still asked for input after this many sends.
  struct InputRoundsExhausted {
    std::uint32_t rounds = 0;
    bool operator==(const InputRoundsExhausted&) const = default;
  };

  // Alternatives in the order of McpRequestErrorKind.
  using Value = std::variant<ServerError, TransportSend, TransportClosed, UnexpectedResponse, SubscriptionLagged,
                             Cancelled, TimedOut, InputRoundsExhausted>;

  // Implicit from any kind's record: `return McpRequestError::TransportClosed{};`.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, McpRequestError> && std::is_constructible_v<Value, T &&>)
  McpRequestError(T&& value) : value_(std::forward<T>(value)) {}

  static McpRequestError server_error(zelvo_provider_types::mcp::ErrorData error) {
    return ServerError{std::move(error)};
  }
  static McpRequestError transport_send(std::string message) { return TransportSend{std::move(message)}; }
  static McpRequestError transport_send(const zelvo_jsonrpc::TransportError& error) {
    return TransportSend{error.message, error.kind, error.challenge};
  }
  static McpRequestError transport_closed() { return TransportClosed{}; }
  static McpRequestError unexpected_response() { return UnexpectedResponse{}; }
  static McpRequestError subscription_lagged(std::uint64_t count) { return SubscriptionLagged{count}; }
  static McpRequestError cancelled() { return Cancelled{}; }
  static McpRequestError cancelled(std::string reason) { return Cancelled{std::move(reason)}; }
  static McpRequestError timed_out(std::chrono::nanoseconds timeout) { return TimedOut{timeout}; }
  static McpRequestError input_rounds_exhausted(std::uint32_t rounds) { return InputRoundsExhausted{rounds}; }

  McpRequestErrorKind kind() const { return static_cast<McpRequestErrorKind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "Mcp error: -32603: boom", "Transport closed", "request timeout after PT300S" ...
  std::string display() const;

  bool operator==(const McpRequestError&) const = default;

 private:
  Value value_;
};

static_assert(std::variant_size_v<McpRequestError::Value> == 8);

// A duration in ISO 8601 form, in whole seconds never split into minutes or hours: "P0D" for
// zero, else "PT", the seconds, the fraction without trailing zeros when there is one, and "S"
// ("PT300S", "PT1.5S"); a negative duration is written with a leading "-".
std::string iso8601_duration(std::chrono::nanoseconds duration);

}  // namespace zelvo_mcp
