#pragma once

// One server agent served over an in-process transport pair, with agent services over a session
// store in a temporary directory and an empty provider registry; the test speaks for the client.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/core/provider_test_support.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/acp/server/run_notices.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::acp::acp_testing {

using Json = nlohmann::ordered_json;

// Empties the process-wide platform registry for one test, so that a new session's extension
// results are only its own; the contents come back after. The shipped extensions are registered
// first, so that a later registration cannot refill the emptied registry.
class EmptyPlatformRegistry {
 public:
  EmptyPlatformRegistry() : saved_(installed_entries()) {
    for (const auto& info : saved_) config::PlatformExtensionRegistry::global().remove(info.key);
  }
  ~EmptyPlatformRegistry() {
    for (auto& info : saved_) config::PlatformExtensionRegistry::global().add(std::move(info));
  }
  EmptyPlatformRegistry(const EmptyPlatformRegistry&) = delete;
  EmptyPlatformRegistry& operator=(const EmptyPlatformRegistry&) = delete;

 private:
  static std::vector<config::PlatformExtensionInfo> installed_entries() {
    agents::install_platform_extensions();
    return config::PlatformExtensionRegistry::global().entries();
  }
  std::vector<config::PlatformExtensionInfo> saved_;
};

// Sends a marker notice through the agent's own connection and reads up to it: everything the
// client got before it (at most `limit` messages). `fixture` has `agent` and `receive()`.
template <class Fixture>
boost::asio::awaitable<std::vector<Json>> drain_to_marker(Fixture& fixture, int limit = 50) {
  auto connection = *fixture.agent->client_connection.get();
  std::string marker = "marker";
  std::optional<std::string> no_run;
  auto marked = co_await send_active_run_update(std::move(connection), std::move(marker), std::move(no_run));
  EXPECT_TRUE(marked.has_value());
  std::vector<Json> got;
  for (int i = 0; i < limit; ++i) {
    Json m = co_await fixture.receive();
    if (m.is_null() || m["params"]["sessionId"] == "marker") break;
    got.push_back(std::move(m));
  }
  co_return got;
}

// The services several served agents share.
struct SharedServices {
  test_support::SettingsSandbox sandbox;
  std::shared_ptr<agents::AgentServices> services = std::make_shared<agents::AgentServices>();

  SharedServices(const boost::asio::any_io_executor& ex, const std::filesystem::path& data_dir,
                 std::size_t capacity = 4) {
    // As at the program's start: the shipped platform extensions are known before any
    // configuration is read, so every test sees them whatever ran before it.
    agents::install_platform_extensions();
    services->store = std::make_shared<session::SessionStore>(data_dir);
    services->runtime = std::make_shared<agents::SessionRuntime>(capacity);
    services->provider_manager = std::make_shared<agents::ProviderManager>(
        services->store, sandbox.config(), std::make_shared<providers::ProviderRegistry>());
    services->executor = ex;
  }

  // A stored session of the acp type in `dir`.
  boost::asio::awaitable<session::Session> new_session(std::filesystem::path dir) {
    auto created = co_await session::create_session(*services->store, std::move(dir), "New Chat",
                                                    session::SessionType::Acp, config::ZelvoMode::Auto);
    EXPECT_TRUE(created.has_value());
    co_return created ? *created : session::Session{};
  }
};

struct Served {
  // Services of this agent alone, when it was not given shared ones.
  std::shared_ptr<SharedServices> owned;
  std::shared_ptr<agents::AgentServices> services;
  std::shared_ptr<AcpServer> agent;
  std::shared_ptr<zelvo_jsonrpc::Connection> connection;
  std::unique_ptr<zelvo_jsonrpc::Transport> client;

  // An agent over fresh services in `data_dir`.
  Served(const boost::asio::any_io_executor& ex, const std::filesystem::path& data_dir)
      : Served(ex, std::make_shared<SharedServices>(ex, data_dir)) {}
  Served(const boost::asio::any_io_executor& ex, std::shared_ptr<SharedServices> own)
      : Served(ex, own->services) {
    owned = std::move(own);
  }
  // `state`: what the server factory shares among its connections (none: nothing).
  Served(const boost::asio::any_io_executor& ex, std::shared_ptr<agents::AgentServices> shared,
         bool cli_client = true, std::shared_ptr<const SharedServerState> state = nullptr)
      : services(std::move(shared)) {
    AgentConfig config;
    config.services = services;
    config.cli_client = cli_client;
    config.shared = std::move(state);
    agent = create_server_agent(std::move(config));
    auto [a, b] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    connection = std::make_shared<zelvo_jsonrpc::Connection>(ex, std::move(a), std::make_shared<AcpDispatcher>(agent));
    client = std::move(b);
  }

  boost::asio::awaitable<void> send(const Json& message) {
    auto sent = co_await client->send(message.dump());
    EXPECT_TRUE(sent.has_value());
  }
  boost::asio::awaitable<Json> receive() {
    auto received = co_await client->receive();
    EXPECT_TRUE(received && *received);
    co_return (received && *received) ? Json::parse(**received) : Json();
  }
  // Sends a request and gives its answer.
  boost::asio::awaitable<Json> call(int id, std::string method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    co_await send(message);
    Json answer = co_await receive();
    co_return answer;
  }
  // An initialize with the given client capabilities (and client info when not null).
  boost::asio::awaitable<void> initialize(Json capabilities = Json::object(), Json client_info = nullptr) {
    Json params{{"protocolVersion", 1}, {"clientCapabilities", std::move(capabilities)}};
    if (!client_info.is_null()) params["clientInfo"] = std::move(client_info);
    Json answer = co_await call(0, "initialize", std::move(params));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
  }
  // Ends serving the way the factory does.
  boost::asio::awaitable<void> close() {
    co_await connection->close();
    co_await agent->stop_forwarders();
  }
};

}  // namespace zelvo::acp::acp_testing
