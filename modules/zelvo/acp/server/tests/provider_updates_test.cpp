#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "served_agent.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/provider_updates.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// What the provider's subscriptions watch: a change count that only grows, and whether the
// provider is gone.
struct Watched {
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> gone{false};
  // The changes the subscriptions have reported, over all of them.
  std::atomic<int> reported{0};
};

// One subscription: each wait ends at the first change it has not reported yet, so changes made
// while nobody waits are reported once.
class Subscription final : public pt::ProviderUpdates {
 public:
  explicit Subscription(std::shared_ptr<Watched> watched) : watched_(std::move(watched)), seen_(watched_->changes) {}
  awaitable<bool> changed() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!watched_->gone && watched_->changes == seen_) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (watched_->gone) co_return false;
    seen_ = watched_->changes;
    ++watched_->reported;
    co_return true;
  }

 private:
  std::shared_ptr<Watched> watched_;
  std::uint64_t seen_;
};

// A provider that keeps its own thinking effort and offers updates of it (unless `offers_updates`
// is off).
class EffortProvider final : public test_support::ScriptedProvider {
 public:
  EffortProvider(std::string name, bool offers_updates) : ScriptedProvider(std::move(name)), offers_(offers_updates) {}
  ~EffortProvider() override { watched_->gone = true; }

  std::shared_ptr<pt::ProviderUpdates> subscribe_updates() const override {
    ++subscriptions;
    if (!offers_) return nullptr;
    return std::make_shared<Subscription>(watched_);
  }
  std::optional<pt::ThinkingEffortState> thinking_effort_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The provider's own change of its effort, which nobody asked for.
  void change(std::string effort) {
    {
      std::lock_guard lock(mutex_);
      state_.current = std::move(effort);
    }
    ++watched_->changes;
  }

  int changes_reported() const { return watched_->reported; }

  mutable std::atomic<int> subscriptions{0};

 private:
  bool offers_;
  std::shared_ptr<Watched> watched_ = std::make_shared<Watched>();
  mutable std::mutex mutex_;
  pt::ThinkingEffortState state_{"effort", {"low", "medium", "high"}, "low"};
};

providers::ProviderCreation hand_out(providers::ProviderHandle provider) { co_return provider; }

// A registry of two providers, "watching" (offers updates) and "quiet" (does not), each one shared
// instance; the configuration names "watching".
struct World {
  test_support::SettingsSandbox sandbox;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(sandbox.root() / "data");
  providers::ProviderInventory inventory{store, sandbox.config_handle()};
  std::map<std::string, std::shared_ptr<EffortProvider>> providers;
  std::shared_ptr<agents::AgentServices> services;

  explicit World(const boost::asio::any_io_executor& ex) {
    add("watching", true);
    add("quiet", false);
    sandbox.write_config("ZELVO_PROVIDER: watching\nZELVO_MODEL: m\n");
    services = std::make_shared<agents::AgentServices>();
    services->store = store;
    services->runtime = std::make_shared<agents::SessionRuntime>(4);
    services->provider_manager = std::make_shared<agents::ProviderManager>(store, sandbox.config(), registry);
    services->executor = ex;
  }

  void add(const std::string& id, bool offers_updates) {
    auto provider = providers[id] = std::make_shared<EffortProvider>(id, offers_updates);
    providers::ProviderRegistryEntry e;
    e.metadata.name = id;
    e.identity_resolver = std::make_shared<const providers::IdentityResolverFn>(
        [id]() -> std::expected<providers::InventoryIdentityInputs, std::string> {
          return providers::InventoryIdentityInputs{id, id, {{"endpoint", "https://" + id + ".example"}}, {}};
        });
    e.configured_check = std::make_shared<const std::function<bool()>>([] { return true; });
    e.constructor = [provider](auto&&...) { return hand_out(provider); };
    registry->insert_entry(std::move(e));
  }
  EffortProvider& provider(const std::string& id) { return *providers.at(id); }

  std::shared_ptr<const SharedServerState> state() {
    auto server_state = std::make_shared<ServerState>();
    server_state->store = store;
    server_state->inventory = std::make_shared<const providers::ProviderInventory>(inventory);
    auto shared = std::make_shared<SharedServerState>();
    shared->server_state = std::move(server_state);
    return shared;
  }
};

struct Served : acp_testing::Served {
  int next_id = 100;
  Served(World& w, const boost::asio::any_io_executor& ex) : acp_testing::Served(ex, w.services, true, w.state()) {}

  // Everything the client got up to the answer of a fresh request, which is left out.
  awaitable<std::vector<Json>> received_until_now() {
    const int id = ++next_id;
    Json probe{{"methodId", "x"}};
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "authenticate"}, {"params", probe}};
    co_await send(message);
    std::vector<Json> before;
    for (int i = 0; i < 32; ++i) {
      Json next = co_await receive();
      if (next.contains("id") && next["id"] == id) break;
      before.push_back(std::move(next));
    }
    co_return before;
  }

  // A new session on the configured provider; its setup notifications, which end with the
  // command list, are read away.
  awaitable<std::string> new_session(const std::filesystem::path& dir) {
    Json params{{"cwd", dir.string()}, {"mcpServers", Json::array()}};
    Json answer = co_await call(++next_id, "session/new", params);
    EXPECT_TRUE(answer["result"]["sessionId"].is_string()) << answer.dump();
    bool set_up = false;
    for (int i = 0; i < 8 && !set_up; ++i) {
      Json next = co_await receive();
      set_up = next["params"]["update"].value("sessionUpdate", "") == "available_commands_update";
    }
    EXPECT_TRUE(set_up);
    co_return answer["result"]["sessionId"].is_string() ? answer["result"]["sessionId"].get<std::string>() : "";
  }
};

// The configuration-option updates among the messages, as (session id, current effort).
std::vector<std::pair<std::string, std::string>> effort_updates(const std::vector<Json>& messages) {
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& m : messages) {
    EXPECT_EQ(m.value("method", ""), "session/update") << m.dump();
    const Json& params = m["params"];
    if (params["update"].value("sessionUpdate", "") != "config_option_update") continue;
    std::string current;
    for (const auto& option : params["update"]["configOptions"]) {
      if (option["id"] == config_option::kThinkingEffort) current = option.value("currentValue", "");
    }
    updates.emplace_back(params["sessionId"].get<std::string>(), current);
  }
  return updates;
}

// Waits on the calling coroutine's executor until `condition` holds or ten seconds pass.
awaitable<bool> wait_until(std::function<bool()> condition) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// The client's next message, which must come within ten seconds.
awaitable<Json> next_message(Served& served) {
  Json next = co_await served.receive();
  co_return next;
}

awaitable<void> changes_reach_the_client(boost::asio::any_io_executor ex) {
  World w(ex);
  Served served(w, ex);
  co_await served.initialize();
  const std::string id = co_await served.new_session(w.sandbox.root());
  EXPECT_EQ(w.provider("watching").subscriptions, 1);

  // A change far enough from the next one for the watcher to run in between: one update each.
  w.provider("watching").change("high");
  Json first = co_await next_message(served);
  EXPECT_EQ(effort_updates({first}), (std::vector<std::pair<std::string, std::string>>{{id, "high"}}));
  w.provider("watching").change("medium");
  Json second = co_await next_message(served);
  EXPECT_EQ(effort_updates({second}), (std::vector<std::pair<std::string, std::string>>{{id, "medium"}}));

  // Changes made before the watcher runs again are told once, with the state of the moment.
  w.provider("watching").change("low");
  w.provider("watching").change("high");
  Json merged = co_await next_message(served);
  EXPECT_EQ(effort_updates({merged}), (std::vector<std::pair<std::string, std::string>>{{id, "high"}}));
  auto after = co_await served.received_until_now();
  EXPECT_TRUE(after.empty()) << after.size();
  co_await served.close();
}

TEST(ProviderUpdateForwarding, AProvidersOwnChangeReachesTheClientAsAConfigurationUpdate) {
  run_io(changes_reach_the_client);
}

awaitable<void> only_the_connection_that_set_it_up(boost::asio::any_io_executor ex) {
  World w(ex);
  Served setting_up(w, ex);
  Served other(w, ex);
  co_await setting_up.initialize();
  co_await other.initialize();
  const std::string id = co_await setting_up.new_session(w.sandbox.root());

  w.provider("watching").change("high");
  Json told = co_await next_message(setting_up);
  EXPECT_EQ(effort_updates({told}), (std::vector<std::pair<std::string, std::string>>{{id, "high"}}));
  auto elsewhere = co_await other.received_until_now();
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.size();

  // Closed on its connection, the session's changes are dropped there.
  Json close{{"sessionId", id}};
  Json closed = co_await setting_up.call(7, "session/close", close);
  EXPECT_TRUE(closed.contains("result")) << closed.dump();
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
  w.provider("watching").change("medium");
  // The session's provider outlives the close here, so its watcher queues the change; the
  // forwarder drops it without building anything for the closed session.
  bool queued = co_await wait_until([&] { return w.provider("watching").changes_reported() == 2; });
  EXPECT_TRUE(queued);
  auto quiet = co_await setting_up.received_until_now();
  EXPECT_TRUE(quiet.empty()) << quiet.size();
  EXPECT_TRUE(log.at("warning").empty()) << log.at("warning").front();
  co_await setting_up.close();
  co_await other.close();
}

TEST(ProviderUpdateForwarding, UpdatesGoOnlyToTheSessionsConnectionAndNotAfterItClosedIt) {
  run_io(only_the_connection_that_set_it_up);
}

awaitable<void> every_start_is_one_more_watcher(boost::asio::any_io_executor ex) {
  World w(ex);
  Served served(w, ex);
  co_await served.initialize();
  const std::string id = co_await served.new_session(w.sandbox.root());
  co_await start_provider_update_forwarding(served.agent, id);
  EXPECT_EQ(w.provider("watching").subscriptions, 2);

  w.provider("watching").change("medium");
  Json one = co_await next_message(served);
  Json two = co_await next_message(served);
  EXPECT_EQ(effort_updates({one, two}),
            (std::vector<std::pair<std::string, std::string>>{{id, "medium"}, {id, "medium"}}));

  // A session that is not stored has no provider: nothing starts, nothing is said.
  co_await start_provider_update_forwarding(served.agent, "no-such-session");
  EXPECT_EQ(w.provider("watching").subscriptions, 2);
  co_await served.close();
}

TEST(ProviderUpdateForwarding, EachStartAddsAWatcherAndAnUnknownSessionStartsNone) {
  run_io(every_start_is_one_more_watcher);
}

awaitable<void> quiet_providers_start_nothing(boost::asio::any_io_executor ex) {
  World w(ex);
  w.sandbox.write_config("ZELVO_PROVIDER: quiet\nZELVO_MODEL: m\n");
  Served served(w, ex);
  co_await served.initialize();
  const std::string id = co_await served.new_session(w.sandbox.root());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(w.provider("quiet").subscriptions, 1);
  w.provider("quiet").change("high");
  auto nothing = co_await served.received_until_now();
  EXPECT_TRUE(nothing.empty()) << nothing.size();
  co_await served.close();
}

TEST(ProviderUpdateForwarding, AProviderWithoutUpdatesGetsNoWatcher) { run_io(quiet_providers_start_nothing); }

awaitable<void> a_new_provider_is_watched(boost::asio::any_io_executor ex) {
  World w(ex);
  w.sandbox.write_config("ZELVO_PROVIDER: quiet\nZELVO_MODEL: m\n");
  Served served(w, ex);
  co_await served.initialize();
  const std::string id = co_await served.new_session(w.sandbox.root());
  EXPECT_EQ(w.provider("watching").subscriptions, 0);

  Json change{{"sessionId", id}, {"configId", "provider"}, {"value", "watching"}};
  Json first = co_await served.call(8, "session/set_config_option", change);
  EXPECT_EQ(first["params"]["update"]["sessionUpdate"], "config_option_update") << first.dump();
  Json answer = co_await served.receive();
  EXPECT_EQ(answer["id"], 8) << answer.dump();
  EXPECT_EQ(w.provider("watching").subscriptions, 1);

  // The switch's own updates may still be on their way; the provider's change follows them.
  w.provider("watching").change("high");
  bool told = false;
  for (int i = 0; i < 4 && !told; ++i) {
    Json next = co_await next_message(served);
    auto updates = effort_updates({next});
    told = updates == std::vector<std::pair<std::string, std::string>>{{id, "high"}};
  }
  EXPECT_TRUE(told);
  co_await served.close();
}

TEST(ProviderUpdateForwarding, TheProviderASessionSwitchesToIsWatched) { run_io(a_new_provider_is_watched); }

// A watcher on its own: it ends when its provider is gone, when the queue's receiver is gone and
// when serving ends, and queues the session id once per signalled change.
awaitable<void> watcher_ends(boost::asio::any_io_executor ex) {
  auto watched = std::make_shared<Watched>();
  auto [sender, receiver] = zelvo_common::make_unbounded_channel<std::string>(ex);
  zelvo_common::CancellationToken serving;
  std::atomic<int> ended{0};
  auto watch = [](std::shared_ptr<Watched> w, zelvo_common::UnboundedSender<std::string> s,
                  zelvo_common::CancellationToken t, std::atomic<int>* done) -> awaitable<void> {
    std::shared_ptr<pt::ProviderUpdates> updates = std::make_shared<Subscription>(std::move(w));
    std::string session_id = "s1";
    co_await provider_update_watcher(std::move(updates), std::move(s), std::move(session_id), std::move(t));
    ++*done;
  };
  boost::asio::co_spawn(ex, watch(watched, sender, serving, &ended), boost::asio::detached);
  ++watched->changes;
  auto first = co_await receiver.receive();
  EXPECT_EQ(first, std::optional<std::string>("s1"));
  watched->gone = true;
  bool gone = co_await wait_until([&] { return ended == 1; });
  EXPECT_TRUE(gone);

  auto fresh = std::make_shared<Watched>();
  boost::asio::co_spawn(ex, watch(fresh, sender, serving, &ended), boost::asio::detached);
  serving.cancel();
  bool stopped = co_await wait_until([&] { return ended == 2; });
  EXPECT_TRUE(stopped);

  zelvo_common::CancellationToken later;
  boost::asio::co_spawn(ex, watch(fresh, sender, later, &ended), boost::asio::detached);
  receiver.close();
  ++fresh->changes;
  bool closed = co_await wait_until([&] { return ended == 3; });
  EXPECT_TRUE(closed);
}

TEST(ProviderUpdateWatcher, EndsWithItsProviderItsQueueOrTheServing) { run_io(watcher_ends); }

}  // namespace
}  // namespace zelvo::acp
