#pragma once

// A scripted HTTP/1.1 server on loopback for the tests of HTTP clients: it runs on a thread of
// its own, and a handler coroutine answers each request of each connection with raw response
// text (whole responses, or chunked bodies such as event streams written bit by bit).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelvo_testing {

// The raw text of a complete response with a Content-Length.
inline std::string response_text(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return raw;
}

// Answers with a complete response. A statement of its own: g++ 12 cannot keep braced lists of
// string literals alive across a suspension.
#define ZELVO_TEST_RESPOND(ex, ...)                                 \
  do {                                                              \
    std::string raw_ = ::zelvo_testing::response_text(__VA_ARGS__); \
    co_await (ex).write(std::move(raw_));                           \
  } while (false)

// One request as the server saw it, and the socket to answer on.
struct Exchange {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::http::request<boost::beast::http::string_body> request;

  boost::asio::awaitable<void> write(std::string raw) {
    co_await boost::asio::async_write(socket, boost::asio::buffer(raw), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> start_chunked(std::string content_type = "text/plain",
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n";
    for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
    raw += "Transfer-Encoding: chunked\r\n\r\n";
    co_await write(std::move(raw));
  }
  boost::asio::awaitable<void> chunk(std::string_view data) {
    std::string raw = fmt_hex(data.size()) + "\r\n";
    raw += data;
    raw += "\r\n";
    co_await write(std::move(raw));
  }
  boost::asio::awaitable<void> end_chunks() { co_await write("0\r\n\r\n"); }
  // Returns once the client has closed the connection.
  boost::asio::awaitable<void> wait_for_close() {
    char buf[512];
    boost::system::error_code ec;
    while (!ec) {
      co_await socket.async_read_some(boost::asio::buffer(buf),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(socket.get_executor(), d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Sleeps in short steps until `done` holds or `limit` has passed; whether it holds.
  boost::asio::awaitable<bool> wait_until(const std::function<bool()>& done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep(std::chrono::milliseconds(5));
    co_return done();
  }
  std::string header(std::string_view name) const {
    auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    return it == request.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const {
    return request.find(boost::beast::string_view(name.data(), name.size())) != request.end();
  }
  std::vector<std::string> headers(std::string_view name) const {
    std::vector<std::string> out;
    auto range = request.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
    return out;
  }

  static std::string fmt_hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }
};

// An HTTP/1.1 server on 127.0.0.1 with its own thread; `handler` answers each request. A handler
// that throws, or returns without answering a request whose client waits, ends nothing but its
// own connection's exchange.
class TestServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;
  explicit TestServer(Handler handler)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  std::atomic<int> requests{0};
  std::atomic<int> connections_closed{0};

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        Exchange exchange{socket, {}};
        // Long conversations make request bodies of many megabytes: no limit beyond memory.
        boost::beast::http::request_parser<boost::beast::http::string_body> parser;
        parser.body_limit(boost::none);
        co_await boost::beast::http::async_read(socket, buffer, parser, boost::asio::use_awaitable);
        exchange.request = parser.release();
        ++requests;
        co_await handler_(exchange);
      }
    } catch (const std::exception&) {
    }
    ++connections_closed;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace zelvo_testing
