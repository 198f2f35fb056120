#pragma once

// Stand-ins for the two sides of the MCP initialise handshake, for the tests of the extension
// transports: a connect step that sends "initialize" and takes the answer (or fails with why it
// did not come), a client that keeps the connection, and an in-process server that answers it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/extension/builtin_extension_registry.hpp"
#include "zelvo/agents/extension/mcp_connect.hpp"

namespace zelvo::agents::test_support {

namespace ext = zelvo::agents::extension;

// Connected: holds the connection (and with it the transport) for as long as it lives.
class HandshakeClient final : public zelvo_mcp::ExtensionClient {
 public:
  HandshakeClient(std::shared_ptr<zelvo_jsonrpc::Connection> connection, zelvo_jsonrpc::Json initialize_result)
      : connection_(std::move(connection)), initialize_result_(std::move(initialize_result)) {}
  ~HandshakeClient() override = default;

  zelvo_jsonrpc::Connection& connection() { return *connection_; }
  const zelvo_jsonrpc::Json& initialize_result() const { return initialize_result_; }

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string, std::optional<std::string>, zelvo_common::CancellationToken) override {
    co_return zelvo_mcp::ListToolsResult{};
  }
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext&, std::string, std::optional<nlohmann::ordered_json>,
      zelvo_common::CancellationToken) override {
    co_return std::unexpected(zelvo_mcp::McpRequestError::server_error(zelvo_mcp::make_error(-32601, "no tools")));
  }
  std::optional<zelvo_mcp::InitializeResult> get_info() const override { return std::nullopt; }

 private:
  std::shared_ptr<zelvo_jsonrpc::Connection> connection_;
  zelvo_jsonrpc::Json initialize_result_;
};

// Sends "initialize" with the settings' client name and waits up to `limit` for the answer. On
// failure the connection (and the transport) is released before the error is returned.
inline ext::McpConnect handshake_connect(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return [limit](std::unique_ptr<zelvo_jsonrpc::Transport> transport,
                 ext::ConnectionSettings settings) -> boost::asio::awaitable<std::expected<ext::ConnectedClient, ext::McpInitializeError>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    auto connection = std::make_shared<zelvo_jsonrpc::Connection>(executor, std::move(transport), nullptr);
    zelvo_jsonrpc::Json params{{"clientInfo", {{"name", settings.client_name}}}};
    auto sent = co_await connection->send_request("initialize", params);
    if (!sent) co_return std::unexpected(ext::McpInitializeError{"send failed: " + sent.error().message});
    boost::asio::steady_timer timer(executor, limit);
    auto answering = sent->answer();
    auto outcome = co_await (std::move(answering) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(ext::McpInitializeError{"no answer to initialize"});
    auto answer = std::get<0>(std::move(outcome));
    if (!answer) co_return std::unexpected(ext::McpInitializeError{answer.error().display()});
    co_return std::make_unique<HandshakeClient>(std::move(connection), std::move(*answer));
  };
}

// Answers "initialize" with `result`, or with an error record when `result` is none.
class HandshakeServer final : public zelvo_jsonrpc::Handler {
 public:
  explicit HandshakeServer(std::optional<zelvo_jsonrpc::Json> result) : result_(std::move(result)) {}
  boost::asio::awaitable<std::expected<zelvo_jsonrpc::Json, zelvo_jsonrpc::ErrorObject>> handle_request(
      zelvo_jsonrpc::Request request, zelvo_jsonrpc::RequestContext) override {
    if (request.method != "initialize" || !result_) {
      co_return std::unexpected(zelvo_jsonrpc::ErrorObject::internal_error("refused " + request.method));
    }
    co_return *result_;
  }

 private:
  std::optional<zelvo_jsonrpc::Json> result_;
};

// A built-in server for the registry that answers the handshake with `result` (or refuses it
// without one) and marks `ended` when its connection is over.
inline ext::BuiltinServerSpawn handshake_builtin_server(std::optional<zelvo_jsonrpc::Json> result,
                                                        zelvo_common::CancellationToken ended = {}) {
  return [result, ended](boost::asio::any_io_executor executor, std::unique_ptr<zelvo_jsonrpc::Transport> transport) {
    auto serve = [](boost::asio::any_io_executor ex, std::unique_ptr<zelvo_jsonrpc::Transport> t,
                    std::optional<zelvo_jsonrpc::Json> r, zelvo_common::CancellationToken done) -> boost::asio::awaitable<void> {
      zelvo_jsonrpc::Connection connection(ex, std::move(t), std::make_shared<HandshakeServer>(std::move(r)));
      co_await connection.closed();
      done.cancel();
    };
    boost::asio::co_spawn(executor, serve(executor, std::move(transport), result, ended), boost::asio::detached);
  };
}

}  // namespace zelvo::agents::test_support
