#pragma once

// What the endpoint's tests share: a server on loopback with an io_context and thread of its
// own, a small client for plain requests, event streams and WebSockets, and a connection factory
// whose agents answer a few JSON-RPC methods.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo-jsonrpc/message.hpp"
#include "zelvo/acp/transport/connection_factory.hpp"
#include "zelvo/acp/transport/http_server.hpp"

namespace zelvo::acp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = http::response<http::string_body>;

// Serves the handler that `make` builds on a loopback port until the test ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<HeadHandler(asio::any_io_executor)>& make)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, run_http_server(std::move(acceptor_), make(io_.get_executor())),
                   asio::bind_cancellation_slot(stop_accepting_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { wind_down(std::chrono::milliseconds(0)); }

  // Stops accepting and gives the server's tasks `wait` to end by themselves; true when they
  // did. Whatever is left is then stopped.
  bool wind_down(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (!thread_.joinable()) return wound_down_;
    asio::post(io_, [this] { stop_accepting_.emit(asio::cancellation_type::terminal); });
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    wound_down_ = io_.stopped();
    io_.stop();
    thread_.join();
    return wound_down_;
  }
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::cancellation_signal stop_accepting_;
  unsigned short port_ = 0;
  bool wound_down_ = false;
  std::thread thread_;
};

inline HttpRequest make_request(http::verb method, std::string target, const Headers& headers = {},
                                std::string body = {}) {
  HttpRequest request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

inline asio::awaitable<beast::tcp_stream> connect_to(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_return beast::tcp_stream(std::move(socket));
}

// One request on a connection of its own.
inline asio::awaitable<Reply> exchange(unsigned short port, HttpRequest request) {
  beast::tcp_stream stream = co_await connect_to(port);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

inline std::string header_of(const Reply& reply, std::string_view name) {
  const auto it = reply.find(beast::string_view(name.data(), name.size()));
  return it == reply.end() ? std::string() : std::string(it->value());
}

inline bool has_header(const Reply& reply, std::string_view name) {
  return reply.find(beast::string_view(name.data(), name.size())) != reply.end();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits in short steps until `done` holds, for at most five seconds; whether it holds.
inline asio::awaitable<bool> eventually(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(std::chrono::milliseconds(5));
  co_return done();
}

// Reads a server-sent-event stream: the data of one event at a time.
class EventStreamClient {
 public:
  explicit EventStreamClient(beast::tcp_stream stream) : stream_(std::move(stream)) { parser_.body_limit(boost::none); }

  // Sends the GET and reads the answer's head; the status.
  asio::awaitable<unsigned> open(HttpRequest request) {
    co_await http::async_write(stream_, request, asio::use_awaitable);
    co_await http::async_read_header(stream_, buffer_, parser_, asio::use_awaitable);
    co_return parser_.get().result_int();
  }
  const http::response_parser<http::string_body>::value_type& head() const { return parser_.get(); }

  // The data lines of the next event, joined; none once the stream has ended.
  asio::awaitable<std::optional<std::string>> next() {
    for (;;) {
      auto& body = parser_.get().body();
      if (const std::size_t end = body.find("\n\n"); end != std::string::npos) {
        const std::string event = body.substr(0, end + 1);
        body.erase(0, end + 2);
        std::string data;
        std::size_t from = 0;
        while (from < event.size()) {
          const std::size_t line_end = event.find('\n', from);
          const std::string line = event.substr(from, line_end - from);
          if (line.starts_with("data: ")) data += line.substr(6);
          from = line_end + 1;
        }
        co_return data;
      }
      if (parser_.is_done()) co_return std::nullopt;
      boost::system::error_code ec;
      co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }

  // Another request on the same connection, once the stream has ended.
  asio::awaitable<Reply> then(HttpRequest request) {
    co_await http::async_write(stream_, request, asio::use_awaitable);
    Reply reply;
    co_await http::async_read(stream_, buffer_, reply, asio::use_awaitable);
    co_return reply;
  }

  void close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

using WebSocket = websocket::stream<beast::tcp_stream>;

// Connects and starts the upgrade; the status the server answered (101 when upgraded) and its
// body.
inline asio::awaitable<std::pair<unsigned, std::string>> websocket_handshake(WebSocket& ws, unsigned short port,
                                                                             std::string target,
                                                                             Headers headers = {},
                                                                             std::string host = "127.0.0.1") {
  co_await beast::get_lowest_layer(ws).socket().async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, host, target, asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair<unsigned, std::string>{response.result_int(), response.body()};
}

inline asio::awaitable<std::optional<std::string>> websocket_read(WebSocket& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// False when the socket is gone.
inline asio::awaitable<bool> websocket_write(WebSocket& ws, std::string text, bool binary = false) {
  ws.binary(binary);
  boost::system::error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Params are given as JSON text: g++ 12 cannot build braced JSON values inside coroutines.
inline std::string request_text(int id, std::string method, std::string_view params = "{}") {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = std::move(method);
  request["params"] = Json::parse(params);
  return request.dump();
}

inline std::string notification_text(std::string method, std::string_view params = "{}") {
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = std::move(method);
  notification["params"] = Json::parse(params);
  return notification.dump();
}

// Headers written as "Name: value" lines, for the same reason.
inline Headers headers(std::string_view lines) {
  Headers out;
  std::size_t from = 0;
  while (from < lines.size()) {
    std::size_t end = lines.find('\n', from);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(from, end - from);
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    from = end + 1;
  }
  return out;
}

// Agents that answer "initialize", echo the params of "echo", send a "session/update"
// notification for "notify" (with the request's sessionId) before answering it, and end after
// answering "end". A text that is not JSON-RPC gets the parse error answer.
class ScriptedAgentFactory final : public ConnectionFactory {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> received;
    std::atomic<int> opened{0};
    std::atomic<int> ended{0};
    bool answer_initialize = true;
    // Ends every agent, so that a test's server can wind down.
    zelvo_common::CancellationToken stop;
  };

  ScriptedAgentFactory(asio::any_io_executor executor, std::shared_ptr<Record> record)
      : executor_(std::move(executor)), record_(std::move(record)) {}

  OpenedConnection open_connection() override {
    auto [client_end, agent_end] = zelvo_jsonrpc::make_memory_transport_pair(executor_);
    ++record_->opened;
    return OpenedConnection{std::move(client_end), run_agent(std::move(agent_end), record_)};
  }

 private:
  // Built outside the agent's coroutine: g++ 12 miscompiles braced JSON values inside one.
  static std::string update_for(const zelvo_jsonrpc::Request& request) {
    const Json params = request.params.value_or(Json::object());
    Json update = {{"sessionId", params.value("sessionId", "")}, {"update", "working"}};
    return zelvo_jsonrpc::serialize(zelvo_jsonrpc::Notification{"session/update", std::move(update)});
  }
  static std::string refusal_of(const zelvo_jsonrpc::InvalidMessage& invalid) {
    return zelvo_jsonrpc::serialize(zelvo_jsonrpc::ErrorResponse{std::nullopt, invalid.error});
  }
  static std::string answer_to(const zelvo_jsonrpc::Request& request) {
    Json result = request.method == "initialize" ? Json{{"protocolVersion", 1}} : request.params.value_or(Json::object());
    return zelvo_jsonrpc::serialize(zelvo_jsonrpc::Response{request.id, std::move(result)});
  }

  static asio::awaitable<std::expected<void, std::string>> run_agent(std::unique_ptr<zelvo_jsonrpc::Transport> end,
                                                                     std::shared_ptr<Record> record) {
    using namespace zelvo_jsonrpc;
    bool ending = false;
    while (!ending) {
      auto next = co_await zelvo_common::run_unless_cancelled(record->stop, end->receive());
      if (!next || !*next || !**next) break;
      const std::string text = std::move(***next);
      {
        std::lock_guard lock(record->mutex);
        record->received.push_back(text);
      }
      if (!record->answer_initialize) break;
      const auto parsed = parse_text(text);
      if (!parsed) {
        co_await end->send(refusal_of(parsed.error()));
        continue;
      }
      for (const auto& entry : parsed->messages) {
        if (!entry) continue;
        const auto* request = std::get_if<Request>(&*entry);
        if (request == nullptr) continue;
        if (request->method == "notify") co_await end->send(update_for(*request));
        co_await end->send(answer_to(*request));
        if (request->method == "end") ending = true;
      }
    }
    ++record->ended;
    co_return std::expected<void, std::string>{};
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Record> record_;
};

}  // namespace zelvo::acp::testing
