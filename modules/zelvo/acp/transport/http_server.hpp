#pragma once

// A small HTTP/1.1 server for the ACP endpoint's listeners. Each accepted connection runs on a
// strand of its own and keeps alive across requests. A request's head is read first and handed to
// the head handler, which decides from the head alone: answer at once (a refusal, a preflight, a
// stream, a WebSocket upgrade) or read the body within a limit and then answer. A body that is
// refused is never read, and one over its limit is refused without reading it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zelvo/acp/transport/http_types.hpp"

namespace zelvo::acp {

// The next chunk of a streamed body (written and flushed at once); none when the stream has
// ended. The server stops asking when the client goes and then drops the source, so whatever the
// source holds is released when the stream ends either way.
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// A response whose body is streamed in chunks, such as a server-sent-event stream.
struct StreamedResponse {
  HttpResponse head;  // status and headers; its body is not sent
  ChunkSource next;
};

struct WebSocketMessage {
  std::string data;
  bool text = true;
};

// One upgraded connection, for the task that the upgrade hands it to. Reading and writing may
// overlap (one read and one write at a time).
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // The next whole message; none once the socket has closed or failed (a message over the size
  // limit closes it).
  virtual boost::asio::awaitable<std::optional<WebSocketMessage>> read() = 0;
  // Sends one text frame; false when the socket is gone.
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  // Starts the closing handshake; returns once the socket is closed.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The task that takes over an upgraded connection; the socket is closed when it returns.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocketChannel& channel)>;

struct WebSocketUpgrade {
  WebSocketSession session;
};

using HttpAnswer = std::variant<HttpResponse, StreamedResponse, WebSocketUpgrade>;

// Why a body could not be read.
struct BodyError {
  enum class Kind { TooLarge, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string message;
};

// Read the body, at most `limit` bytes, then answer: `handle` gets the request with its body, or
// why there is none.
struct ReadBody {
  std::size_t limit = 0;
  std::function<boost::asio::awaitable<HttpAnswer>(std::expected<HttpRequest, BodyError> request,
                                                   boost::asio::ip::tcp::endpoint peer)>
      handle;
};

using HeadOutcome = std::variant<HttpAnswer, ReadBody>;

// Decides what to do with a request from its head (the request with an empty body). Called
// concurrently from the strands of different connections.
using HeadHandler =
    std::function<boost::asio::awaitable<HeadOutcome>(HttpRequest head, boost::asio::ip::tcp::endpoint peer)>;

// Serves the connections accepted on `acceptor` until accepting fails; the error says why. Each
// connection is served independently: a failing one ends alone.
boost::asio::awaitable<std::expected<void, std::string>> run_http_server(boost::asio::ip::tcp::acceptor acceptor,
                                                                        HeadHandler handler);

// Applies `decorate` to every response that `outcome` leads to (a whole one, a stream's head,
// the answer after the body); upgrades are left alone.
HeadOutcome decorate_responses(HeadOutcome outcome, std::function<void(HttpResponse&)> decorate);

// A plain-text answer ("text/plain; charset=utf-8").
HttpResponse text_response(unsigned status, std::string_view body);
// A bare status with an empty body.
HttpResponse empty_response(unsigned status);

}  // namespace zelvo::acp
