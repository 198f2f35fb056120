#pragma once

// A failure of a turn or of the agent services: one line of text, and the kind of failure where
// a caller decides on it (a front end answers a missing session or a busy one differently from a
// failure inside the turn).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo/session/store_error.hpp"

namespace zelvo::agents {

struct AgentError {
  enum class Kind : std::uint8_t {
    Internal,    // everything without a kind of its own
    NotFound,    // the session does not exist
    ActiveTurn,  // the session already has a turn or a run going
    Cancelled,   // the turn was stopped
    Storage,     // the session store failed
    // An ACP peer (an agent serving as the provider) answered that the user must sign in first
    // (its JSON-RPC error -32000), here or in a failure this one adds context to.
    AuthRequired,
  };

  AgentError() = default;
  explicit AgentError(std::string message, Kind kind = Kind::Internal) : message(std::move(message)), kind(kind) {}
  // A store failure, with its display text. A missing session stays NotFound; every other store
  // failure is Storage.
  explicit AgentError(const session::StoreError& error) : AgentError(error.display(), kind_of(error)) {}
  // The same, with the store's message alone (without its cause), where that is the text shown.
  static AgentError store_message(const session::StoreError& error) {
    return AgentError(error.message, kind_of(error));
  }

  // The same failure with `context` written before its text.
  AgentError prefixed(std::string_view context) && {
    return AgentError(std::string(context) + std::move(message), kind);
  }

  std::string message;
  Kind kind = Kind::Internal;

  bool operator==(const AgentError&) const = default;

 private:
  static Kind kind_of(const session::StoreError& error) {
    return error.kind == session::StoreError::Kind::NotFound ? Kind::NotFound : Kind::Storage;
  }
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace zelvo::agents
