#pragma once

// A scripted MCP server on an in-process transport, for tests of whatever speaks to tool
// servers: it answers the handshake (with the protocol version it is told to), serves the
// methods a test gives it, records every request and notification it receives, and can send the
// client requests and notifications of its own. Everything runs on the test's io_context.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo-mcp/protocol_records.hpp"

namespace zelvo_testing {

using FakeJson = nlohmann::ordered_json;
using FakeReply = std::expected<FakeJson, zelvo_jsonrpc::ErrorObject>;

class FakeMcpServer;

// Serves one method: the request as received, and the server (to send the client something
// while it works). May wait (a server that never answers waits on `never_answer`).
using FakeMethod = std::function<boost::asio::awaitable<FakeReply>(zelvo_jsonrpc::Request, FakeMcpServer&)>;

// Gives the other tasks turns until `done` holds or `limit` passes; what `done` says then. A
// template, so that a lambda handed to it in an awaited expression is not turned into a
// std::function temporary there.
template <class Done>
boost::asio::awaitable<bool> eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return done();
}

inline std::vector<std::string> both_mcp_versions() {
  return {std::string(zelvo_mcp::kProtocolVersion20260728), std::string(zelvo_mcp::kProtocolVersion20251125)};
}

// How the fake server answers the handshake. (No braced lists in the defaults: a default
// argument made of one would put an initializer list into the caller's awaited expression,
// which GCC 12 cannot compile.)
struct FakeMcpScript {
  // Versions the server speaks, in its order of preference: it answers with the version asked
  // for when it speaks it, else with its first.
  std::vector<std::string> versions = both_mcp_versions();
  // Answered as given in place of the rule above.
  std::optional<std::string> answer_version;
  std::optional<std::string> instructions;
  std::string name = "example-server";
  // An initialize that is never answered, or answered with this error.
  bool answer_initialize = true;
  std::optional<zelvo_jsonrpc::ErrorObject> refuse_initialize;
  // The whole initialize result, in place of the one built from the fields above.
  std::optional<FakeJson> initialize_result;
};

class FakeMcpServer {
 public:
  using Script = FakeMcpScript;

  // The server on one end of a memory transport pair; the other end is for the client.
  static std::pair<std::shared_ptr<FakeMcpServer>, std::unique_ptr<zelvo_jsonrpc::Transport>> start(
      const boost::asio::any_io_executor& executor, Script script = {}) {
    auto [client_end, server_end] = zelvo_jsonrpc::make_memory_transport_pair(executor);
    auto server = std::shared_ptr<FakeMcpServer>(new FakeMcpServer(std::move(script)));
    auto handler = std::make_shared<ServerHandler>(server);
    server->connection_ = std::make_unique<zelvo_jsonrpc::Connection>(executor, std::move(server_end), handler);
    return {server, std::move(client_end)};
  }

  // A method's handler; replaces an earlier one.
  void serve(std::string method, FakeMethod fn) { methods_[std::move(method)] = std::move(fn); }
  // Answers a method with this result every time.
  void answer(std::string method, FakeJson result) {
    serve(std::move(method),
          [result](zelvo_jsonrpc::Request, FakeMcpServer&) -> boost::asio::awaitable<FakeReply> { co_return result; });
  }
  // Answers a method with these results in turn, the last one over and over.
  void answer_in_turn(std::string method, std::vector<FakeReply> replies) {
    auto queue = std::make_shared<std::deque<FakeReply>>(replies.begin(), replies.end());
    serve(std::move(method), [queue](zelvo_jsonrpc::Request, FakeMcpServer&) -> boost::asio::awaitable<FakeReply> {
      FakeReply reply = queue->front();
      if (queue->size() > 1) queue->pop_front();
      co_return reply;
    });
  }
  // Never answers the method (until the connection ends).
  void never_answer(std::string method) {
    serve(std::move(method), [](zelvo_jsonrpc::Request, FakeMcpServer& server) -> boost::asio::awaitable<FakeReply> {
      co_await server.connection().closed();
      co_return FakeJson::object();
    });
  }

  // What the server received, in order.
  const std::vector<zelvo_jsonrpc::Request>& requests() const { return requests_; }
  const std::vector<zelvo_jsonrpc::Notification>& notifications() const { return notifications_; }
  std::vector<zelvo_jsonrpc::Request> requests_of(std::string_view method) const {
    std::vector<zelvo_jsonrpc::Request> out;
    for (const auto& r : requests_) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  std::vector<zelvo_jsonrpc::Notification> notifications_of(std::string_view method) const {
    std::vector<zelvo_jsonrpc::Notification> out;
    for (const auto& n : notifications_) {
      if (n.method == method) out.push_back(n);
    }
    return out;
  }
  // The initialize request the client sent, once it has.
  std::optional<zelvo_jsonrpc::Request> initialize_request() const {
    auto all = requests_of(zelvo_mcp::method::kInitialize);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  // To send the client requests and notifications, or end the connection (the server exits).
  zelvo_jsonrpc::Connection& connection() { return *connection_; }

  // A request to the client and its answer (the result, or the client's error).
  boost::asio::awaitable<zelvo_jsonrpc::Answer> ask_client(std::string method, std::optional<FakeJson> params) {
    auto sent = co_await connection_->send_request(std::move(method), std::move(params));
    if (!sent) co_return std::unexpected(zelvo_jsonrpc::AnswerError{zelvo_jsonrpc::AnswerError::Kind::Closed, {}});
    auto answer = co_await sent->answer();
    co_return answer;
  }

  boost::asio::awaitable<void> notify_client(std::string method, std::optional<FakeJson> params) {
    auto sent = co_await connection_->notify(std::move(method), std::move(params));
    (void)sent;
  }

 private:
  explicit FakeMcpServer(Script script) : script_(std::move(script)) {}

  class ServerHandler final : public zelvo_jsonrpc::Handler {
   public:
    explicit ServerHandler(std::weak_ptr<FakeMcpServer> server) : server_(std::move(server)) {}

    boost::asio::awaitable<FakeReply> handle_request(zelvo_jsonrpc::Request request,
                                                     zelvo_jsonrpc::RequestContext context) override {
      auto server = server_.lock();
      if (!server) co_return std::unexpected(zelvo_jsonrpc::ErrorObject::internal_error("server gone"));
      server->requests_.push_back(request);
      if (request.method == zelvo_mcp::method::kInitialize) {
        auto reply = co_await server->initialize(std::move(request));
        co_return reply;
      }
      auto it = server->methods_.find(request.method);
      if (it == server->methods_.end()) {
        auto refused = co_await Handler::handle_request(std::move(request), std::move(context));
        co_return refused;
      }
      auto fn = it->second;
      auto reply = co_await fn(std::move(request), *server);
      co_return reply;
    }

    boost::asio::awaitable<void> handle_notification(zelvo_jsonrpc::Notification notification) override {
      if (auto server = server_.lock()) server->notifications_.push_back(std::move(notification));
      co_return;
    }

   private:
    std::weak_ptr<FakeMcpServer> server_;
  };

  boost::asio::awaitable<FakeReply> initialize(zelvo_jsonrpc::Request request) {
    if (!script_.answer_initialize) {
      co_await connection_->closed();
      co_return FakeJson::object();
    }
    if (script_.refuse_initialize) co_return std::unexpected(*script_.refuse_initialize);
    if (script_.initialize_result) co_return *script_.initialize_result;
    std::string asked;
    if (request.params && request.params->contains("protocolVersion")) {
      asked = (*request.params)["protocolVersion"].get<std::string>();
    }
    std::string version = script_.versions.empty() ? asked : script_.versions.front();
    for (const auto& v : script_.versions) {
      if (v == asked) version = v;
    }
    if (script_.answer_version) version = *script_.answer_version;
    FakeJson result = FakeJson::object();
    result["protocolVersion"] = version;
    result["capabilities"] = FakeJson{{"tools", FakeJson{{"listChanged", true}}}};
    result["serverInfo"] = FakeJson{{"name", script_.name}, {"version", "0.1.0"}};
    if (script_.instructions) result["instructions"] = *script_.instructions;
    co_return result;
  }

  Script script_;
  std::unique_ptr<zelvo_jsonrpc::Connection> connection_;
  std::map<std::string, FakeMethod, std::less<>> methods_;
  std::vector<zelvo_jsonrpc::Request> requests_;
  std::vector<zelvo_jsonrpc::Notification> notifications_;
};

}  // namespace zelvo_testing
