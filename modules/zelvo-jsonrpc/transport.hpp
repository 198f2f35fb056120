#pragma once

// One connection to a JSON-RPC 2.0 peer, whatever carries it: a child process's standard input
// and output (one message per line), streamable HTTP (POSTed messages, answers as JSON or as
// server-sent events) or an in-process pipe. A transport moves whole message texts; it neither
// parses nor builds JSON-RPC envelopes, which the layers above do.
//
// A transport is used from one io_context. `send` calls may overlap with a pending `receive`;
// sends are delivered in the order they were started, and messages are received in the order the
// peer sent them (for HTTP: in the order they arrived on the streams).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelvo_jsonrpc {

struct TransportError {
  enum class Kind {
    // The connection is gone: the peer exited or closed its side, or close() was called.
    Closed,
    // Reading or writing failed (the message says how).
    Io,
    // The peer sent something that is not a message of this transport (a line over the size
    // limit, a body of the wrong type...).
    Protocol,
    // The peer wants a sign-in before it serves this client (HTTP 401).
    AuthRequired,
    // The peer no longer knows this connection's session (HTTP 404 on a session).
    SessionExpired,
  };
  Kind kind = Kind::Io;
  std::string message;
  // AuthRequired: the server's authentication challenge (its WWW-Authenticate value) when it
  // sent one, which the sign-in starts from.
  std::optional<std::string> challenge;
  bool operator==(const TransportError&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one message: a complete JSON text (a request, notification, response or batch),
  // without framing. Returns once the message is handed to the peer (written to the pipe, or
  // accepted by the HTTP server).
  virtual boost::asio::awaitable<std::expected<void, TransportError>> send(std::string message) = 0;

  // The next message from the peer, as a complete JSON text; std::nullopt once the peer has
  // closed its side and every message before that has been received.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> receive() = 0;

  // Ends the connection: pending and later sends fail with Closed, a pending receive returns
  // std::nullopt, and whatever the transport started (a child process and its process group, an
  // HTTP session) is ended. Safe to call more than once; the destructor does the same without
  // waiting.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace zelvo_jsonrpc
