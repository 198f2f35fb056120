/*
 * Wires the agent to one end of an in-memory transport pair and keeps the other end as the client,
 * so a test sees the JSON that a real client would get. A test normally calls initialize first,
 * then seed to store a session and attach it, runs its turn on a ScriptedStream built from the
 * step helpers, and reads the notifications with drain. The provider name "counted" links the
 * provider, its registry entry and the seeded session, so it must be the same in all three.
 */
#pragma once

// A served agent for turn tests: an in-process connection, a real session store, a provider
// registry with one provider whose context limit is counted, and a session attached to the
// connection. The test speaks for the client and drives turns with scripted reply streams.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "served_agent.hpp"
#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/acp/server/run_notices.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp::turn_testing {

using Json = nlohmann::ordered_json;
using boost::asio::awaitable;
namespace pt = zelvo_provider_types;

// Counts how often it is asked for a context limit.
class CountingProvider final : public test_support::ScriptedProvider {
 public:
  CountingProvider() : ScriptedProvider("counted") {}
  // Ignores both arguments and answers 64000 each time, so only the number of calls carries
  // information.
  awaitable<std::size_t> context_limit(std::string_view, std::optional<std::size_t>) const override {
    ++calls_;
    co_return 64000;
  }
  int limit_calls() const { return calls_; }

 private:
  // Mutable because context_limit is const, and atomic so that a test may read the count from
  // another thread than the one that raises it.
  mutable std::atomic<int> calls_{0};
};

// A separate coroutine that takes the pointer by value, so the provider is held in the coroutine's
// own frame and does not depend on the lambda that called it.
inline providers::ProviderCreation hand_over(std::shared_ptr<pt::Provider> provider) { co_return provider; }

// Fires the turn's token when the stream reaches it, as a session/cancel would.
struct CancelHere {};
using Step = std::variant<agents::ReplyStreamItem, CancelHere>;

// Plays a fixed list of steps as a reply stream. A cancel step yields no item: next() fires the
// token and goes on to the following step in the same call. With the steps A, CancelHere, B the
// first call returns A, the second cancels and returns B, and the third returns nullopt.
class ScriptedStream final : public agents::ReplyStream {
 public:
  // The counter is shared with the test, which can still read it after the stream itself has been
  // given away or destroyed.
  ScriptedStream(std::vector<Step> steps, zelvo_common::CancellationToken cancel, std::shared_ptr<int> items_read)
      : steps_(steps.begin(), steps.end()), cancel_(std::move(cancel)), items_read_(std::move(items_read)) {}

  awaitable<std::optional<agents::ReplyStreamItem>> next() override {
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (std::holds_alternative<CancelHere>(step)) {
        cancel_.cancel();
        // The stream does not end on a cancel. Steps after it stay available, so the counter shows
        // whether the reader went on reading.
        continue;
      }
      // Counts errors as well as events, since both are reply items; cancel steps are left out.
      ++*items_read_;
      co_return std::move(std::get<agents::ReplyStreamItem>(step));
    }
    co_return std::nullopt;
  }

 private:
  std::deque<Step> steps_;
  zelvo_common::CancellationToken cancel_;
  std::shared_ptr<int> items_read_;
};

inline Step event(agents::AgentEvent e) { return agents::ReplyStreamItem(std::move(e)); }
inline Step message_step(pt::Message m) { return event(session::MessageEvent{std::move(m)}); }
// Builds the error side of a reply item in place. It does not end the script, so steps listed
// after it can still be read.
inline Step failure(std::string text) {
  return agents::ReplyStreamItem(std::unexpect, agents::AgentError(std::move(text)));
}
inline Step usage_step() { return event(session::UsageUpdateEvent{}); }

// Messages made with the default share the id "msg-1". Pass another id for a separate message, or
// nullopt for one without an id.
inline pt::Message assistant_text(std::string text, std::optional<std::string> id = "msg-1") {
  auto m = pt::with_text(pt::new_assistant_message(), text);
  m.id = std::move(id);
  return m;
}

// Appends after the content the message already has, so text given earlier stays in front of the
// items.
inline pt::Message with_items(pt::Message m, std::vector<pt::MessageContent> items) {
  for (auto& item : items) m.content.push_back(std::move(item));
  return m;
}

inline pt::ToolRequest tool_request(std::string id, std::string name, Json arguments = Json::object()) {
  pt::ToolRequest request;
  request.id = std::move(id);
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  request.tool_call = std::move(call);
  return request;
}

inline pt::ToolResponse tool_response(std::string id, std::string text) {
  pt::mcp::CallToolResult result;
  result.content.push_back(pt::mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return pt::ToolResponse{std::move(id), std::move(result), std::nullopt};
}

// Both are off unless a test turns them on; initialize sends them under the client capabilities'
// _meta.
struct Capabilities {
  bool custom_notifications = false;
  bool label_enrichment = false;
};

// Members are destroyed in reverse order, so the settings sandbox, which holds the store and
// permission files, outlives the services and the connection that use it.
struct TurnServed {
  test_support::SettingsSandbox settings;
  // Held as a member so that a context limit set on the machine running the tests stays out of
  // them for the fixture's whole life.
  platform::ScopedEnv no_context_limit{"ZELVO_CONTEXT_LIMIT", std::nullopt};
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  std::shared_ptr<agents::AgentServices> services = std::make_shared<agents::AgentServices>();
  std::shared_ptr<AcpServer> agent;
  std::shared_ptr<zelvo_jsonrpc::Connection> connection;
  std::unique_ptr<zelvo_jsonrpc::Transport> client;

  explicit TurnServed(const boost::asio::any_io_executor& ex) {
    auto registry = std::make_shared<providers::ProviderRegistry>();
    providers::ProviderRegistryEntry entry;
    entry.metadata.name = "counted";
    // A local copy lets the lambda capture the pointer rather than this. Each creation hands out
    // the same provider, so limit_calls() adds up over all of them.
    auto handed = provider;
    entry.constructor = [handed](std::vector<config::ExtensionConfig>, std::optional<std::filesystem::path>,
                                 std::optional<providers::ProviderTlsConfig>, bool) { return hand_over(handed); };
    registry->insert_entry(std::move(entry));
    // The order of these assignments matters: the provider manager is built from the store, and
    // the inspection chain from the provider manager.
    services->store = std::make_shared<session::SessionStore>(settings.root() / "data");
    services->runtime = std::make_shared<agents::SessionRuntime>(4);
    services->provider_manager =
        std::make_shared<agents::ProviderManager>(services->store, settings.config(), registry);
    auto permissions = config::ToolPermissionStore::open(settings.root() / "config");
    EXPECT_TRUE(permissions.has_value());
    // The expectation above does not stop the constructor, so the result is tested again before it
    // is dereferenced.
    if (permissions) {
      services->inspection_chain = agents::new_tool_inspection_chain({}, *permissions, services->provider_manager);
    }
    services->disable_session_naming = true;
    services->executor = ex;
    AgentConfig config;
    config.services = services;
    agent = create_server_agent(std::move(config));
    // The server's connection takes one end of the pair; the other becomes the client that the
    // test reads and writes.
    auto [a, b] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    connection = std::make_shared<zelvo_jsonrpc::Connection>(ex, std::move(a), std::make_shared<AcpDispatcher>(agent));
    client = std::move(b);
  }

  // Takes the next message, whatever it is. A failed receive and one without a message both record
  // a failure and give a null Json.
  awaitable<Json> receive() {
    auto received = co_await client->receive();
    EXPECT_TRUE(received && *received);
    co_return (received && *received) ? Json::parse(**received) : Json();
  }

  // Takes the very next message as the answer without comparing ids, so call it before anything
  // that could make the server send a notification.
  awaitable<void> initialize(Capabilities caps) {
    Json zelvo{{"customNotifications", caps.custom_notifications}, {"toolCallLabelEnrichment", caps.label_enrichment}};
    Json params{{"protocolVersion", 1}, {"clientCapabilities", {{"_meta", {{"zelvo", std::move(zelvo)}}}}}};
    Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", std::move(params)}};
    std::string text = message.dump();
    auto sent = co_await client->send(std::move(text));
    EXPECT_TRUE(sent.has_value());
    Json answer = co_await receive();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
  }

  // The agent's client connection must already be set, because the result is dereferenced without
  // a test; seed relies on this too.
  zelvo_jsonrpc::ConnectionContext context() const { return *agent->client_connection.get(); }

  // A stored session on the counted provider (without a model when `model` is false), with
  // usage figures, attached to this connection.
  awaitable<std::string> seed(bool model = true) {
    std::filesystem::path dir = settings.root();
    std::string name = "New Chat";
    auto created = co_await session::create_session(*services->store, std::move(dir), std::move(name),
                                                    session::SessionType::Acp, config::ZelvoMode::Auto);
    EXPECT_TRUE(created.has_value());
    // Without a session there is no id to update or attach, so the caller gets an empty string
    // along with the recorded failure.
    if (!created) co_return std::string();
    // Each setter takes the update by move and returns it, so the result must be assigned back.
    // The changes are applied together by the one call at the end.
    auto update = session::new_session_update(services->store, created->id);
    update = session::session_update_provider_name(std::move(update), "counted");
    if (model) update = session::session_update_model_config(std::move(update), pt::bare_model_config("model-a"));
    // The figures differ on purpose of comparison: 500 tokens for the current usage against 1200 +
    // 300 = 1500 accumulated, so a mix-up shows in a test.
    pt::Usage usage;
    usage.total_tokens = 500;
    update = session::session_update_usage(std::move(update), usage);
    pt::Usage accumulated;
    accumulated.input_tokens = 1200;
    accumulated.output_tokens = 300;
    update = session::session_update_accumulated_usage(std::move(update), accumulated);
    update = session::session_update_accumulated_cost(std::move(update), 0.25);
    auto applied = co_await session::apply_session_update(std::move(update));
    EXPECT_TRUE(applied.has_value());
    // Attached only after the update is applied, so the provider and model are already stored by
    // then.
    co_await attach_session_agent(agent, context(), created->id);
    co_return created->id;
  }

  awaitable<void> store_message(const std::string& session_id, pt::Message message) {
    auto added = co_await session::add_message(*services->store, session_id, std::move(message));
    EXPECT_TRUE(added.has_value());
  }

  // Everything the client got before a marker sent now.
  awaitable<std::vector<Json>> drain() { return acp_testing::drain_to_marker(*this, 50); }

  // The test must await this itself before the fixture goes away, since a destructor cannot
  // co_await.
  awaitable<void> close() {
    co_await connection->close();
    co_await agent->stop_forwarders();
  }
};

// The kind of a received notification: the session/update kind, or "zelvo:" and the kind of the
// agent's own notification.
inline std::string kind_of(const Json& notification) {
  const auto& update = notification["params"]["update"];
  const std::string kind = update.value("sessionUpdate", "");
  if (notification["method"] == "_zelvo/unstable/session/update") return "zelvo:" + kind;
  return kind;
}

// Keeps the order and the duplicates, so a test can compare a whole notification sequence with one
// list.
inline std::vector<std::string> kinds_of(const std::vector<Json>& notifications) {
  std::vector<std::string> out;
  for (const auto& n : notifications) out.push_back(kind_of(n));
  return out;
}

}  // namespace zelvo::acp::turn_testing
