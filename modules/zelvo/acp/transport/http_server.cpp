/*
 * Serves HTTP/1 on an acceptor, with one coroutine per connection. For a request,
 * `serve_connection` reads the head and gives it to the handler, which returns either an answer or
 * a ReadBody; in the second case the body is read within that route's limit and a second call
 * makes the answer. The answer is a whole response, a chunked stream or a WebSocket upgrade, and
 * the last takes over the socket for good. The read buffer lives as long as the HTTP exchange on a
 * connection, since bytes of a following request may already be in it.
 */
#include "zelvo/acp/transport/http_server.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zelvo-common/log.hpp"

namespace zelvo::acp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 16 * 1024 * 1024;
// An idle kept-alive connection is let go after this long; so is a client that stalls in its head.
constexpr auto HEAD_TIMEOUT = std::chrono::seconds(120);
constexpr auto BODY_TIMEOUT = std::chrono::seconds(300);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(300);

const auto& server_log() {
  static const auto log = zelvo_common::log_target("zelvo::acp::http");
  return log;
}

// Makes a failed operation fill `ec` instead of throwing; `ec` must stay alive until the co_await
// is over.
auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

using Parser = http::request_parser<http::string_body>;

// Borrows the stream from run_websocket, so a session must not keep the channel after it returns.
// Beast allows one pending read and one pending write at a time, so a session has to await each
// write before the next.
class BeastWebSocketChannel final : public WebSocketChannel {
 public:
  explicit BeastWebSocketChannel(websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}

  asio::awaitable<std::optional<WebSocketMessage>> read() override {
    // async_read appends to the buffer; without the clear a message would begin with the one
    // before it.
    buffer_.clear();
    error_code ec;
    co_await ws_.async_read(buffer_, with_error(ec));
    // A normal close, a lost peer and a message over the limit look the same to the session: no
    // message.
    if (ec) co_return std::nullopt;
    co_return WebSocketMessage{beast::buffers_to_string(buffer_.data()), ws_.got_text()};
  }

  asio::awaitable<bool> write(std::string text) override {
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), with_error(ec));
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, with_error(ec));
  }

 private:
  websocket::stream<beast::tcp_stream>& ws_;
  beast::flat_buffer buffer_;
};

asio::awaitable<void> run_websocket(beast::tcp_stream stream, HttpRequest head, WebSocketSession session) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // Desktop clients may stay quiet for long stretches: pings keep such a connection, and a peer
  // that answers nothing is let go.
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
  error_code ec;
  // The upgrade request was read by serve_connection, so it is passed in and not read again. That
  // caller has also switched off the timer of the tcp_stream, which must not run beside the
  // WebSocket's own timeouts.
  co_await ws.async_accept(head, with_error(ec));
  if (ec) co_return;
  BeastWebSocketChannel channel(ws);
  try {
    co_await session(channel);
  } catch (const std::exception& e) {
    server_log()->error("WebSocket session failed error={}", e.what());
  }
  // Stands outside the catch block, where co_await is not allowed, and so runs after a failed
  // session too.
  co_await channel.close();
}

asio::awaitable<HeadOutcome> call_head_handler(const HeadHandler& handler, HttpRequest head, tcp::endpoint peer) {
  try {
    HeadOutcome outcome = co_await handler(std::move(head), peer);
    co_return outcome;
  } catch (const std::exception& e) {
    server_log()->error("HTTP handler failed error={}", e.what());
  }
  co_return HeadOutcome{HttpAnswer{text_response(500, "Internal Server Error")}};
}

asio::awaitable<HttpAnswer> call_body_handler(const ReadBody& read, std::expected<HttpRequest, BodyError> request,
                                              tcp::endpoint peer) {
  try {
    HttpAnswer answer = co_await read.handle(std::move(request), peer);
    co_return answer;
  } catch (const std::exception& e) {
    server_log()->error("HTTP handler failed error={}", e.what());
  }
  co_return HttpAnswer{text_response(500, "Internal Server Error")};
}

asio::awaitable<std::expected<HttpRequest, BodyError>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                 Parser& parser, std::size_t limit) {
  using Result = std::expected<HttpRequest, BodyError>;
  // Judged by the declared length, before the client is told to go on: with a limit of 16777216, a
  // Content-Length of 16777217 is TooLarge and 16777216 is read.
  if (const auto length = parser.content_length(); length && *length > limit) {
    co_return Result(std::unexpect, BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  }
  if (!parser.is_done()) {
    error_code ec;
    const auto expect = parser.get()[http::field::expect];
    // Such a client holds its body back until it gets this interim answer.
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(WRITE_TIMEOUT);
      co_await asio::async_write(stream, asio::buffer(go_on.data(), go_on.size()), with_error(ec));
      if (ec) co_return Result(std::unexpect, BodyError{BodyError::Kind::Unreadable, ec.message()});
    }
    // A chunked body is counted against the limit as it arrives.
    parser.body_limit(limit);
    // Set once for the whole read, so a slow body is not granted more time with each part.
    stream.expires_after(BODY_TIMEOUT);
    co_await http::async_read(stream, buffer, parser, with_error(ec));
    stream.expires_never();
    if (ec == http::error::body_limit) {
      co_return Result(std::unexpect, BodyError{BodyError::Kind::TooLarge, ec.message()});
    }
    if (ec) co_return Result(std::unexpect, BodyError{BodyError::Kind::Unreadable, ec.message()});
  }
  // Reached directly when the head came without a body. The message is moved out, so the parser is
  // spent.
  co_return parser.release();
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse response, unsigned version,
                                     bool keep_alive) {
  response.version(version);
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, by which a kept-alive client finds the end of the answer.
  response.prepare_payload();
  error_code ec;
  stream.expires_after(WRITE_TIMEOUT);
  co_await http::async_write(stream, response, with_error(ec));
  stream.expires_never();
  co_return !ec;
}

// Writes the source's chunks until it ends; false when a write failed.
asio::awaitable<bool> pump_chunks(beast::tcp_stream& stream, ChunkSource next) {
  for (;;) {
    // make_chunk only refers to the text, so `chunk` has to stay in scope until the write ends.
    std::optional<std::string> chunk = co_await next();
    error_code ec;
    if (!chunk) {
      co_await asio::async_write(stream, http::make_chunk_last(), with_error(ec));
      co_return !ec;
    }
    if (chunk->empty()) continue;  // an empty chunk would end the body
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(*chunk)), with_error(ec));
    if (ec) co_return false;
  }
}

// Returns once the client has closed or broken the connection. What it sends meanwhile is kept
// in `buffer` for the next request.
asio::awaitable<void> watch_client(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    // Caps what a client can pile up during a stream; write_stream then ends the stream as if the
    // client had gone.
    if (buffer.size() > HEADER_LIMIT) co_return;
    error_code ec;
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), with_error(ec));
    if (ec) co_return;
    buffer.commit(n);
  }
}

// True when the stream ended on its own and the connection can serve another request.
asio::awaitable<bool> write_stream(beast::tcp_stream& stream, beast::flat_buffer& buffer, StreamedResponse streamed,
                                   unsigned version, bool keep_alive) {
  using asio::experimental::awaitable_operators::operator||;
  http::response<http::empty_body> head(std::move(streamed.head.base()));
  head.version(version);
  head.keep_alive(keep_alive);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  error_code ec;
  // Sent before the source is asked for its first chunk, so the client sees the stream open even
  // while it is quiet.
  co_await http::async_write_header(stream, serializer, with_error(ec));
  if (ec) co_return false;
  // Whichever finishes first cancels the other. A source may wait long for its next chunk with
  // nothing to write, and then only the pending read shows that the client left. Index 0 means the
  // source ended or a write failed, index 1 that the watch returned.
  auto outcome = co_await (pump_chunks(stream, std::move(streamed.next)) || watch_client(stream, buffer));
  if (outcome.index() != 0) co_return false;
  co_return std::get<0>(outcome);
}

asio::awaitable<void> answer_bad_head(beast::tcp_stream& stream, const error_code& ec) {
  const unsigned status = ec == http::error::header_limit ? 431 : 400;
  co_await write_response(stream, empty_response(status), 11, false);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const HeadHandler> handler) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser serves one message; bytes read past it remain in `buffer` for the next round.
    Parser parser;
    parser.header_limit(HEADER_LIMIT);
    // The route sets the body's limit once it has seen the head.
    parser.body_limit(boost::none);
    stream.expires_after(HEAD_TIMEOUT);
    co_await http::async_read_header(stream, buffer, parser, with_error(ec));
    stream.expires_never();
    if (ec) {
      // Only a head that the parser rejects is answered. Socket errors and timeouts belong to
      // other categories, end_of_stream is a client that closed between requests, and
      // partial_message one that left within a head.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_await answer_bad_head(stream, ec);
      }
      co_return;
    }
    // A copy, as the parser needs its own message to go on with the body. The handler gets another
    // copy, so that `head` is still there for a WebSocket accept.
    HttpRequest head = parser.get();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    HeadOutcome outcome = co_await call_head_handler(*handler, head, peer);

    HttpAnswer answer;
    // A body that was not read leaves the connection unusable for a next request.
    bool reusable = keep_alive && parser.is_done();
    if (auto* read = std::get_if<ReadBody>(&outcome)) {
      std::expected<HttpRequest, BodyError> request = co_await read_body(stream, buffer, parser, read->limit);
      // A body read to its end frees the connection again. A failed read still goes to the
      // handler, which chooses the answer.
      reusable = keep_alive && request.has_value();
      answer = co_await call_body_handler(*read, std::move(request), peer);
    } else {
      answer = std::move(std::get<HttpAnswer>(outcome));
    }

    if (auto* upgrade = std::get_if<WebSocketUpgrade>(&answer)) {
      co_await run_websocket(std::move(stream), std::move(head), std::move(upgrade->session));
      co_return;
    }
    bool written = false;
    if (auto* whole = std::get_if<HttpResponse>(&answer)) {
      written = co_await write_response(stream, std::move(*whole), version, reusable);
    } else {
      written = co_await write_stream(stream, buffer, std::move(std::get<StreamedResponse>(answer)), version, reusable);
    }
    if (!written || !reusable) {
      // Tells the client that nothing follows the answer; the socket closes when `stream` goes out
      // of scope.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::would_block || ec == asio::error::try_again;
}

// An upgrade is left alone: it holds no response, as the WebSocket accept writes its own.
void decorate_answer(HttpAnswer& answer, const std::function<void(HttpResponse&)>& decorate) {
  if (auto* whole = std::get_if<HttpResponse>(&answer)) {
    decorate(*whole);
  } else if (auto* streamed = std::get_if<StreamedResponse>(&answer)) {
    decorate(streamed->head);
  }
}

// Takes its arguments by value so that the coroutine frame owns them, even if the closure in
// decorate_responses is destroyed first.
asio::awaitable<HttpAnswer> decorated_body_answer(
    std::function<asio::awaitable<HttpAnswer>(std::expected<HttpRequest, BodyError>, tcp::endpoint)> inner,
    std::function<void(HttpResponse&)> decorate, std::expected<HttpRequest, BodyError> request, tcp::endpoint peer) {
  HttpAnswer answer = co_await inner(std::move(request), peer);
  decorate_answer(answer, decorate);
  co_return answer;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_http_server(tcp::acceptor acceptor, HeadHandler handler) {
  const auto shared = std::make_shared<const HeadHandler>(std::move(handler));
  const auto executor = acceptor.get_executor();
  for (;;) {
    // A strand per connection keeps its handlers from running at once, which write_stream needs:
    // it has a read and a write pending on the same stream.
    tcp::socket socket(asio::make_strand(executor));
    error_code ec;
    co_await acceptor.async_accept(socket, with_error(ec));
    if (ec) {
      if (!transient_accept_error(ec)) co_return std::unexpected(ec.message());
      // Out of descriptors or buffers: give the open connections a moment to end.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(with_error(ec));
      continue;
    }
    // Taken first, because the order in which arguments are evaluated is not fixed and the call
    // moves the socket away.
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), shared), asio::detached);
  }
}

HeadOutcome decorate_responses(HeadOutcome outcome, std::function<void(HttpResponse&)> decorate) {
  if (auto* answer = std::get_if<HttpAnswer>(&outcome)) {
    decorate_answer(*answer, decorate);
    return outcome;
  }
  auto& read = std::get<ReadBody>(outcome);
  // No response exists yet, so the handler is wrapped. With nested layers the inner decoration
  // runs first, and the outer one can replace its headers.
  read.handle = [inner = std::move(read.handle), decorate = std::move(decorate)](
                    std::expected<HttpRequest, BodyError> request, tcp::endpoint peer) {
    return decorated_body_answer(inner, decorate, std::move(request), peer);
  };
  return outcome;
}

HttpResponse text_response(unsigned status, std::string_view body) {
  HttpResponse response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body().assign(body);
  response.prepare_payload();
  return response;
}

HttpResponse empty_response(unsigned status) {
  HttpResponse response(static_cast<http::status>(status), 11);
  // Gives the bodiless answer a Content-Length of 0, so a client does not wait for more.
  response.prepare_payload();
  return response;
}

}  // namespace zelvo::acp
