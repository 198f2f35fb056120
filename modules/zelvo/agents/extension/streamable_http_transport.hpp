#pragma once

// JSON-RPC to an MCP server over streamable HTTP. Every message the client sends is POSTed to the
// server's one endpoint; the server answers a POST that carries requests with one JSON body or
// with an event stream that brings the answers together with the server's own requests and
// notifications, and a POST that carries only notifications or answers with 202. Besides, a GET
// stream carries what the server sends on its own (a server without one answers the GET with 405).
//
// Sessions: the Mcp-Session-Id the server gives in its answer to "initialize" goes with every later
// request, and so does the negotiated MCP-Protocol-Version. A server that answers 404 to a request
// that carried the session has forgotten it: send() fails with SessionExpired, the session is
// dropped, and a fresh "initialize" over the same transport starts a new one. close() ends the
// session with a DELETE.
//
// Streams that break: an event stream that ends before it brought the answers of its POST is
// resumed with a GET carrying Last-Event-ID, after the delay the server asked for. When it cannot
// be resumed (the server gave no event ids, or refuses), each request still waiting gets an error
// answer "unexpected end of stream" instead of waiting for its time-out. The GET stream is opened
// again in the same way whenever it ends, until attempts in a row bring nothing.
//
// Refusals: 401 fails the send with AuthRequired ("Auth required") and 403 whose challenge names
// insufficient_scope with AuthRequired ("Insufficient scope"), both carrying the server's
// WWW-Authenticate value as the challenge for the sign-in. Header values and access tokens are
// never logged.
//
// send() returns once the server has taken the message: for a JSON answer once that answer is
// read (it is then received), for an event stream once the stream has started (its events are
// received as they come), for 202 at once. Sends are made one at a time, in order.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-http/http_client.hpp"
#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo::agents::extension {

namespace detail {
struct HttpTransportState;
}

// Where the bearer token of each request comes from: the authorisation of a signed-in server,
// which refreshes its token itself.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The token to send now, or why there is none.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> access_token() = 0;
};

struct StreamableHttpOptions {
  // The server's endpoint.
  std::string uri;
  // None: requests carry no token beyond the client's configured headers.
  std::shared_ptr<AccessTokenSource> access_tokens;
  // The largest JSON answer, and the largest single event of a stream.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // How long a POST that carries a request may wait for the server's response headers.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  // How long a POST that carries only notifications or answers may wait for the whole answer.
  std::chrono::milliseconds control_timeout{std::chrono::seconds(30)};
  // How long close() waits for the server to end the session.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // The wait before a stream is opened again when the server named none with `retry`.
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};
  // Attempts in a row at opening one stream again that bring no event; then the stream is given up.
  int max_reconnect_attempts = 3;
  // Open the GET stream once the session is initialised.
  bool server_stream = true;
};

class StreamableHttpTransport final : public zelvo_jsonrpc::Transport {
 public:
  // Refuses configured headers that the transport sets itself ("Header name '<name>' is reserved
  // and conflicts with default headers"); sends nothing. The transport works on `executor`.
  static std::expected<std::unique_ptr<StreamableHttpTransport>, zelvo_jsonrpc::TransportError> create(
      boost::asio::any_io_executor executor, zelvo_http::HttpClient client, StreamableHttpOptions options);

  ~StreamableHttpTransport() override;

  boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> send(std::string message) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, zelvo_jsonrpc::TransportError>> receive() override;
  boost::asio::awaitable<void> close() override;

  // The server's session, once its answer to "initialize" named one.
  std::optional<std::string> session_id() const;

 private:
  explicit StreamableHttpTransport(std::shared_ptr<detail::HttpTransportState> state);

  std::shared_ptr<detail::HttpTransportState> state_;
};

}  // namespace zelvo::agents::extension
