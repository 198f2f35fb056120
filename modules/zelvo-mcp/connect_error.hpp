#pragma once

// Why the initialise handshake of an MCP connection failed.

#include <optional>
#include <string>

#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo_mcp {

// Why a connect failed.
struct McpConnectError {
  enum class Kind {
    // The transport could not take the initialize request.
    Transport,
    // The connection ended before the server answered (the server exited).
    Closed,
    // The server did not answer within the time-out.
    TimedOut,
    // The server refused initialize with a JSON-RPC error.
    Refused,
    // The answer is not an initialise result.
    InvalidResponse,
    // The server answered with a protocol version the client did not offer.
    UnsupportedVersion,
  };
  Kind kind = Kind::Closed;
  std::string message;
  // Kind::Transport: the transport's own failure (an HTTP server's sign-in challenge, ...).
  std::optional<zelvo_jsonrpc::TransportError> transport;

  // "MCP handshake failed: " and what went wrong.
  std::string display() const;
  bool operator==(const McpConnectError&) const = default;
};

}  // namespace zelvo_mcp
