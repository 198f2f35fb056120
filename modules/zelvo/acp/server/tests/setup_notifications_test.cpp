/*
 * Checks how the server gathers a session's record and context limit and reports them to the
 * client, using a real store and providers with scripted limits. Served builds the agent, wires it
 * to an in-process client and seeds sessions; load_setup_snapshot then reads the session, and some
 * tests alter the session or the provider while it does. send_setup_notifications and
 * send_turn_usage_update write to the client, and drain collects what arrived for comparison.
 * initialize has to come first, since it tells the agent whether the client takes custom
 * notifications.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "served_agent.hpp"
#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/available_commands.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/acp/server/run_notices.hpp"
#include "zelvo/acp/server/setup_notifications.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// A provider whose context limit depends on the model. The first time it is asked it can run a
// change of the stored session, which then lands between the two reads of the snapshot.
class LimitProvider final : public test_support::ScriptedProvider {
 public:
  // Limits are keyed by model name alone, so two providers can give different limits for the same
  // model, as alpha and beta do for small-model.
  LimitProvider(std::string name, std::map<std::string, std::size_t> limits)
      : ScriptedProvider(std::move(name)), limits_(std::move(limits)) {}

  std::function<awaitable<void>()> on_first_limit;
  // The count tells how many passes the snapshot took, since each pass asks for the limit once.
  int limit_calls() const { return calls_; }

  awaitable<std::size_t> context_limit(std::string_view model_name, std::optional<std::size_t>) const override {
    // The counter goes up before the callback is awaited, so a call made meanwhile would be the
    // second and wouldn't start the callback again.
    if (++calls_ == 1 && on_first_limit) co_await on_first_limit();
    auto found = limits_.find(std::string(model_name));
    // A model without an entry gets 1, so a provider with an empty map still answers with a
    // nonzero limit.
    co_return found == limits_.end() ? 1 : found->second;
  }

 private:
  std::map<std::string, std::size_t> limits_;
  mutable std::atomic<int> calls_{0};
};

// The provider is a by-value parameter, so the coroutine frame keeps it alive until the creation
// is awaited.
providers::ProviderCreation hand_over(std::shared_ptr<pt::Provider> provider) { co_return provider; }

// A registry entry named `name` that always hands out `provider` (whatever name it reports).
providers::ProviderRegistryEntry entry_for(std::string name, std::shared_ptr<LimitProvider> provider) {
  providers::ProviderRegistryEntry e;
  e.metadata.name = std::move(name);
  // The lambda is not a coroutine itself: it passes its capture on to hand_over, whose frame then
  // owns a copy. Every creation returns the same object, so its call count runs across all
  // look-ups.
  e.constructor = [provider](std::vector<config::ExtensionConfig>, std::optional<std::filesystem::path>,
                             std::optional<providers::ProviderTlsConfig>, bool) { return hand_over(provider); };
  return e;
}

// An unset provider or model is left out of the stored record, which is how the cases without a
// model or a provider name are made.
struct SeededSession {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int32_t> total_tokens;
};

// The parameters are by value because the coroutine may run after the lambda that called it has
// returned. An unset provider or model stays as stored.
awaitable<void> change_session(std::shared_ptr<session::SessionStore> store, std::string id,
                               std::optional<std::string> provider, std::optional<std::string> model) {
  auto update = session::new_session_update(store, std::move(id));
  if (provider) update = session::session_update_provider_name(std::move(update), *provider);
  if (model) update = session::session_update_model_config(std::move(update), pt::bare_model_config(*model));
  auto applied = co_await session::apply_session_update(std::move(update));
  EXPECT_TRUE(applied.has_value());
}

// One agent served over an in-process pair, with a real store and a registry of limit providers.
struct Served {
  // Members are destroyed in reverse order, so the client, the connection and the agent go before
  // the services, and the sandbox that holds the store's directory goes last.
  test_support::SettingsSandbox settings;
  // Keeps a limit inherited from the environment out of the tests, where it would otherwise take
  // part in resolving the context limit.
  platform::ScopedEnv no_context_limit{"ZELVO_CONTEXT_LIMIT", std::nullopt};
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<agents::AgentServices> services = std::make_shared<agents::AgentServices>();
  std::shared_ptr<LimitProvider> alpha =
      std::make_shared<LimitProvider>("alpha", std::map<std::string, std::size_t>{{"small-model", 1000},
                                                                                  {"big-model", 200000}});
  std::shared_ptr<LimitProvider> beta =
      std::make_shared<LimitProvider>("beta", std::map<std::string, std::size_t>{{"small-model", 64000}});
  // Registered as "alias", it calls itself "other".
  std::shared_ptr<LimitProvider> other = std::make_shared<LimitProvider>("other", std::map<std::string, std::size_t>{});
  std::shared_ptr<AcpServer> agent;
  std::shared_ptr<zelvo_jsonrpc::Connection> connection;
  std::unique_ptr<zelvo_jsonrpc::Transport> client;

  explicit Served(const boost::asio::any_io_executor& ex) {
    registry->insert_entry(entry_for("alpha", alpha));
    registry->insert_entry(entry_for("beta", beta));
    registry->insert_entry(entry_for("alias", other));
    services->store = std::make_shared<session::SessionStore>(settings.root() / "data");
    services->runtime = std::make_shared<agents::SessionRuntime>(4);
    services->provider_manager =
        std::make_shared<agents::ProviderManager>(services->store, settings.config(), registry);
    services->disable_session_naming = true;
    services->executor = ex;
    AgentConfig config;
    config.services = services;
    agent = create_server_agent(std::move(config));
    // The agent's connection takes one end and the test keeps the other, so receive and drain see
    // what the server writes.
    auto [a, b] = zelvo_jsonrpc::make_memory_transport_pair(ex);
    connection = std::make_shared<zelvo_jsonrpc::Connection>(ex, std::move(a), std::make_shared<AcpDispatcher>(agent));
    client = std::move(b);
  }

  awaitable<Json> receive() {
    auto received = co_await client->receive();
    // Two checks: the outer one is whether the receive worked, the inner whether a message came.
    // If either fails, the caller gets a null Json.
    EXPECT_TRUE(received && *received);
    co_return (received && *received) ? Json::parse(**received) : Json();
  }
  // Initializes the connection, with or without the custom notifications.
  awaitable<void> initialize(bool custom_notifications) {
    Json params{{"protocolVersion", 1},
                {"clientCapabilities",
                 {{"_meta", {{"zelvo", {{"customNotifications", custom_notifications}}}}}}}};
    Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", std::move(params)}};
    std::string text = message.dump();
    auto sent = co_await client->send(std::move(text));
    EXPECT_TRUE(sent.has_value());
    Json answer = co_await receive();
    // The answer is read here, before anything else, so no later read can take it for a
    // notification.
    EXPECT_TRUE(answer.contains("result"));
  }
  // Returns the new id, or an empty string if the session could not be created. The accumulated
  // figures are the same for all sessions, 1200 in, 300 out and a cost of 0.25, and the expected
  // messages repeat them; total_tokens is the part each case chooses.
  awaitable<std::string> seed(SeededSession seeded) {
    std::filesystem::path dir = settings.root();
    std::string name = "New Chat";
    auto created = co_await session::create_session(*services->store, std::move(dir), std::move(name),
                                                    session::SessionType::Acp, config::ZelvoMode::Auto);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return std::string();
    auto update = session::new_session_update(services->store, created->id);
    if (seeded.provider) update = session::session_update_provider_name(std::move(update), *seeded.provider);
    if (seeded.model) update = session::session_update_model_config(std::move(update), pt::bare_model_config(*seeded.model));
    pt::Usage usage;
    usage.total_tokens = seeded.total_tokens;
    update = session::session_update_usage(std::move(update), usage);
    pt::Usage accumulated;
    accumulated.input_tokens = 1200;
    accumulated.output_tokens = 300;
    update = session::session_update_accumulated_usage(std::move(update), accumulated);
    update = session::session_update_accumulated_cost(std::move(update), 0.25);
    auto applied = co_await session::apply_session_update(std::move(update));
    EXPECT_TRUE(applied.has_value());
    co_return created->id;
  }
  // A copy, so turn_failures can still use it after the connection is closed.
  zelvo_jsonrpc::ConnectionContext context() const { return *agent->client_connection.get(); }
  // Everything the client got before a marker sent now.
  awaitable<std::vector<Json>> drain() { return acp_testing::drain_to_marker(*this, 10); }
  awaitable<void> close() {
    co_await connection->close();
    co_await agent->stop_forwarders();
  }
};

Json usage_update(const std::string& id, Json update) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", id}, {"update", std::move(update)}}}};
}

struct NoticeCase {
  std::string name;
  bool custom_notifications;
  std::optional<std::string> slash_commands_enabled;
  bool commands_listed;
};

// The case is taken by value: a coroutine keeps its parameters in its frame, but a reference would
// depend on the caller.
awaitable<void> setup_notices_case(boost::asio::any_io_executor ex, NoticeCase c) {
  Served served(ex);
  co_await served.initialize(c.custom_notifications);
  SeededSession seeded_id{"alpha", "small-model", 4200};
  auto id = co_await served.seed(std::move(seeded_id));

  // The snapshot has to succeed before sending, because the notifications are built from its
  // session, totals and limit.
  auto snapshot = co_await load_setup_snapshot(served.agent, id);
  EXPECT_TRUE(snapshot.has_value()) << c.name << ": " << (snapshot ? "" : snapshot.error().display());
  if (!snapshot) {
    co_await served.close();
    co_return;
  }
  EXPECT_EQ(snapshot->context_limit, 1000u) << c.name;
  EXPECT_EQ(snapshot->session.id, id) << c.name;
  EXPECT_FALSE(snapshot->session.conversation.has_value()) << c.name;
  const bool custom = AcpServer::flag(served.agent->supports_custom_notifications);
  auto connection = served.context();
  auto sent = co_await send_setup_notifications(std::move(connection), snapshot->session, snapshot->usage_totals,
                                                snapshot->context_limit, custom);
  EXPECT_TRUE(sent.has_value()) << c.name;

  auto got = co_await served.drain();
  std::vector<Json> expected;
  // A client with custom notifications gets this form first and the standard one as well, not
  // instead. In both, used is the session's current total, 4200, and not 1200 + 300 = 1500 from
  // the accumulated figures.
  if (c.custom_notifications) {
    expected.push_back(Json::parse(R"({"jsonrpc":"2.0","method":"_zelvo/unstable/session/update","params":{
        "sessionId":")" + id + R"(","update":{"sessionUpdate":"usage_update","used":4200,"contextLimit":1000,
        "accumulatedInputTokens":1200,"accumulatedOutputTokens":300,"accumulatedCost":0.25}}})"));
  }
  // The standard form calls the limit size and has no accumulated token counts; the cost carries
  // its currency.
  expected.push_back(usage_update(id, Json::parse(R"({"sessionUpdate":"usage_update","used":4200,"size":1000,
      "cost":{"amount":0.25,"currency":"USD"}})")));
  Json commands = Json::array();
  // With commands switched off the update is still sent, with an empty list.
  if (c.commands_listed) {
    for (const auto& builtin : kBuiltinCommands) {
      commands.push_back(Json{{"name", builtin.name},
                              {"description", builtin.description},
                              {"_meta", {{"commandType", "Builtin"}}}});
    }
  }
  expected.push_back(usage_update(id, Json{{"sessionUpdate", "available_commands_update"},
                                           {"availableCommands", commands}}));
  // Comparing the whole list also catches a surplus message or a wrong order.
  EXPECT_EQ(got, expected) << c.name;
  co_await served.close();
}

TEST(SetupNotifications, TheClientReadsTheFiguresAndTheCommandsInOrder) {
  // A value that can't be read as a boolean acts like an absent one: "sometimes" lists the
  // commands, and only "false" in this table hides them.
  const std::vector<NoticeCase> cases = {
      {"custom notifications, setting absent", true, std::nullopt, true},
      {"standard only, commands off", false, "false", false},
      {"standard only, commands on", false, "true", true},
      {"a setting that is no boolean", false, "sometimes", true},
  };
  for (const auto& c : cases) {
    // Scoped to one turn of the loop and set before the agent is built, so each case runs under
    // its own value.
    platform::ScopedEnv slash("ZELVO_SLASH_COMMANDS_ENABLED", c.slash_commands_enabled);
    run_io([&c](boost::asio::any_io_executor ex) { return setup_notices_case(ex, c); });
  }
}

TEST(AvailableCommands, TheNineBuiltinsInTheirOrder) {
  auto entries = list_available_commands(std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.kind, CommandKind::Builtin) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"prompts", "prompt", "compact", "clear", "skills", "doctor", "goal",
                                             "grind", "status"}));
  EXPECT_EQ(entries[8].description, "Show session status: model, provider, mode, and token usage");

  // A hint becomes unstructured input and a source path joins the command type.
  AvailableCommandEntry recipe{"deploy", "Ship it", "/r/deploy.yaml", "<env> [--tag <tag>]", CommandKind::Recipe};
  EXPECT_EQ(zelvo_acp::encode(available_command_from_entry(recipe)),
            Json::parse(R"({"name":"deploy","description":"Ship it","input":{"hint":"<env> [--tag <tag>]"},
                "_meta":{"commandType":"Recipe","sourcePath":"/r/deploy.yaml"}})"));
}

struct ChangeCase {
  std::string name;
  // What lands between the snapshot's reads.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::uint64_t limit;
  std::string final_provider;
  std::string final_model;
  int alpha_calls;
  int beta_calls;
};

awaitable<void> change_case(boost::asio::any_io_executor ex, ChangeCase c) {
  Served served(ex);
  co_await served.initialize(false);
  SeededSession seeded_id{"alpha", "small-model", 10};
  auto id = co_await served.seed(std::move(seeded_id));
  auto store = served.services->store;
  // The captures are copied into change_session's parameters, so its frame doesn't depend on the
  // lambda. Installed after seeding, so the stored record starts with alpha and small-model.
  served.alpha->on_first_limit = [store, id, c] { return change_session(store, id, c.provider, c.model); };

  auto snapshot = co_await load_setup_snapshot(served.agent, id);
  EXPECT_TRUE(snapshot.has_value()) << c.name;
  if (snapshot) {
    // The limit must belong to the record returned with it. A snapshot that kept the first answer
    // would hold 1000 next to the new provider or model.
    EXPECT_EQ(snapshot->context_limit, c.limit) << c.name;
    EXPECT_EQ(snapshot->session.provider_name, c.final_provider) << c.name;
    EXPECT_EQ(snapshot->session.model_config->model_name, c.final_model) << c.name;
    EXPECT_TRUE(snapshot->usage_totals.has_value()) << c.name;
  }
  EXPECT_EQ(served.alpha->limit_calls(), c.alpha_calls) << c.name;
  EXPECT_EQ(served.beta->limit_calls(), c.beta_calls) << c.name;
  co_await served.close();
}

TEST(LoadSetupSnapshot, ReadsAgainWhenTheProviderOrModelChangesBetweenTheReads) {
  // Model changed: the first pass gets 1000 from alpha for small-model, the record then names
  // big-model, and the second pass gets 200000, so alpha is asked twice. Provider changed: alpha
  // answers 1000, then beta answers 64000 for the same model, so each is asked once.
  const std::vector<ChangeCase> cases = {
      {"model changed", std::nullopt, "big-model", 200000, "alpha", "big-model", 2, 0},
      {"provider changed", "beta", std::nullopt, 64000, "beta", "small-model", 1, 1},
  };
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return change_case(ex, c); });
}

// Gives a plain lambda something awaitable to return when its work is already done.
awaitable<void> nothing_more() { co_return; }

awaitable<void> rebuilt_provider_case(boost::asio::any_io_executor ex) {
  Served served(ex);
  // Every creation makes a new provider of the same name; the first, asked for its limit, moves
  // the configuration's revision, so the next look-up builds another one.
  auto made = std::make_shared<std::vector<std::shared_ptr<LimitProvider>>>();
  auto& config = served.settings.config();
  providers::ProviderRegistryEntry fresh;
  fresh.metadata.name = "fresh";
  // The list is shared with the constructor, since that is moved into the registry while the test
  // still counts the providers afterwards.
  fresh.constructor = [made, &config](std::vector<config::ExtensionConfig>, std::optional<std::filesystem::path>,
                                      std::optional<providers::ProviderTlsConfig>, bool) {
    auto provider = std::make_shared<LimitProvider>("fresh", std::map<std::string, std::size_t>{{"small-model", 5000}});
    // Just the first provider gets the callback; otherwise each one asked would provoke another
    // and the passes would not settle.
    if (made->empty()) {
      provider->on_first_limit = [&config] {
        config.invalidate_secrets_cache();
        return nothing_more();
      };
    }
    made->push_back(provider);
    return hand_over(provider);
  };
  served.registry->insert_entry(std::move(fresh));
  co_await served.initialize(false);
  SeededSession seeded{"fresh", "small-model", 10};
  auto id = co_await served.seed(std::move(seeded));

  auto snapshot = co_await load_setup_snapshot(served.agent, id);
  EXPECT_TRUE(snapshot.has_value());
  if (snapshot) {
    // Both providers answer 5000, so the limit can't show the second pass; the call count below
    // does.
    EXPECT_EQ(snapshot->context_limit, 5000u);
  }
  int limit_calls = 0;
  for (const auto& provider : *made) limit_calls += provider->limit_calls();
  // The limit of the first pass came from a provider that was no longer the session's.
  EXPECT_EQ(limit_calls, 2);
  // A lower bound, because a look-up may build a provider without asking it for a limit.
  EXPECT_GE(made->size(), 2u);
  co_await served.close();
}

TEST(LoadSetupSnapshot, AProviderRebuiltUnderTheSameNameForcesAnotherPass) { run_io(rebuilt_provider_case); }

struct BoundCase {
  std::string name;
  std::optional<std::string> stored_provider;
  int other_calls;
  int alpha_calls;
};

awaitable<void> bound_case(boost::asio::any_io_executor ex, BoundCase c) {
  Served served(ex);
  // The configured default serves a session without a provider of its own.
  platform::ScopedEnv default_provider("ZELVO_PROVIDER", "alpha");
  co_await served.initialize(true);
  SeededSession seeded_id{c.stored_provider, "small-model", 10};
  auto id = co_await served.seed(std::move(seeded_id));

  auto snapshot = co_await load_setup_snapshot(served.agent, id);
  EXPECT_FALSE(snapshot.has_value()) << c.name;
  if (!snapshot) {
    EXPECT_EQ(snapshot.error().code, -32603) << c.name;
    EXPECT_EQ(snapshot.error().message, "Internal error") << c.name;
    EXPECT_EQ(snapshot.error().data,
              Json("Session provider and model did not agree in 8 attempts to gather setup notifications"))
        << c.name;
  }
  EXPECT_EQ(served.other->limit_calls(), c.other_calls) << c.name;
  EXPECT_EQ(served.alpha->limit_calls(), c.alpha_calls) << c.name;
  auto sent = co_await served.drain();
  EXPECT_TRUE(sent.empty()) << c.name;
  co_await served.close();
}

TEST(LoadSetupSnapshot, GivesUpOnASessionWhoseProviderNeverAgreesWithItsRecord) {
  // The provider stored as alias reports the name other, so the names differ on each pass. Without
  // a stored name the configured default alpha answers, yet the record names no provider, so they
  // differ as well.
  const std::vector<BoundCase> cases = {
      {"a provider that reports another name", "alias", kSetupSnapshotPasses, 0},
      {"no stored provider name", std::nullopt, 0, kSetupSnapshotPasses},
  };
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return bound_case(ex, c); });
}

struct FailureCase {
  std::string name;
  std::optional<SeededSession> seeded;  // none: an id the store does not know
  bool closed;
  std::optional<std::string> context_limit_setting;
  int code;
  std::string data;  // "{id}" stands for the session id
};

// Replaces the first placeholder only; 4 is the length of "{id}". A text without one comes back
// unchanged.
std::string with_id(std::string text, const std::string& id) {
  if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
  return text;
}

awaitable<void> failure_case(boost::asio::any_io_executor ex, FailureCase c) {
  Served served(ex);
  // Declared after served, so the case's value replaces the cleared one that Served sets up, and
  // it goes out of scope first.
  platform::ScopedEnv limit("ZELVO_CONTEXT_LIMIT", c.context_limit_setting);
  co_await served.initialize(true);
  // Kept as it is when nothing is seeded; the store is new, so it has no such session.
  std::string id = "20260101_404";
  if (c.seeded) {
    SeededSession seeded = *c.seeded;
    id = co_await served.seed(std::move(seeded));
  }
  // The session still exists in the store; just this agent counts it as closed. The lock is
  // released at the end of the block, before the snapshot is asked for.
  if (c.closed) {
    auto held = co_await served.agent->sessions_mutex.lock();
    served.agent->closed_sessions.insert(id);
  }

  auto snapshot = co_await load_setup_snapshot(served.agent, id);
  EXPECT_FALSE(snapshot.has_value()) << c.name;
  if (!snapshot) {
    EXPECT_EQ(snapshot.error().code, c.code) << c.name;
    EXPECT_EQ(snapshot.error().data, Json(with_id(c.data, id))) << c.name;
  }
  auto sent = co_await served.drain();
  EXPECT_TRUE(sent.empty()) << c.name;
  co_await served.close();
}

TEST(LoadSetupSnapshot, FailuresCarryTheirContext) {
  // A session closed here answers -32002, while one the store lacks answers -32603 with the
  // store's text behind a prefix. A limit setting of 0 is refused, not treated as absent.
  const std::vector<FailureCase> cases = {
      {"no model", SeededSession{"alpha", std::nullopt, 10}, false, std::nullopt, -32603, "Session has no model"},
      {"unknown session", std::nullopt, false, std::nullopt, -32603,
       "Failed to load session for setup notifications: Session not found"},
      {"closed on this connection", SeededSession{"alpha", "small-model", 10}, true, std::nullopt, -32002,
       "Session not found: {id}"},
      {"unreadable context limit", SeededSession{"alpha", "small-model", 10}, false, "0", -32603,
       "Failed to resolve context limit: Failed to deserialize value: ZELVO_CONTEXT_LIMIT must be greater than 0"},
  };
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return failure_case(ex, c); });
}

struct TurnCase {
  std::string name;
  bool custom_notifications;
};

// The provider is beta, which gives small-model 64000 where alpha would give 1000, so the size
// shows that the session's own provider was asked.
awaitable<void> turn_case(boost::asio::any_io_executor ex, TurnCase c) {
  Served served(ex);
  co_await served.initialize(c.custom_notifications);
  SeededSession seeded_id{"beta", "small-model", 777};
  auto id = co_await served.seed(std::move(seeded_id));

  auto connection = served.context();
  auto record = co_await send_turn_usage_update(served.agent, std::move(connection), id);
  EXPECT_TRUE(record.has_value()) << c.name;
  if (record) {
    EXPECT_EQ(record->id, id) << c.name;
    EXPECT_EQ(record->usage.total_tokens, 777) << c.name;
  }
  auto got = co_await served.drain();
  std::vector<Json> expected;
  if (c.custom_notifications) {
    expected.push_back(Json::parse(R"({"jsonrpc":"2.0","method":"_zelvo/unstable/session/update","params":{
        "sessionId":")" + id + R"(","update":{"sessionUpdate":"usage_update","used":777,"contextLimit":64000,
        "accumulatedInputTokens":1200,"accumulatedOutputTokens":300,"accumulatedCost":0.25}}})"));
  }
  expected.push_back(usage_update(id, Json::parse(R"({"sessionUpdate":"usage_update","used":777,"size":64000,
      "cost":{"amount":0.25,"currency":"USD"}})")));
  // No command list follows here, unlike after setup.
  EXPECT_EQ(got, expected) << c.name;
  co_await served.close();
}

TEST(SendTurnUsageUpdate, SendsTheUsageInTheClientsFormsAndAnswersTheRecord) {
  const std::vector<TurnCase> cases = {{"custom notifications", true}, {"standard only", false}};
  for (const auto& c : cases) run_io([&c](boost::asio::any_io_executor ex) { return turn_case(ex, c); });
}

awaitable<void> turn_failures(boost::asio::any_io_executor ex) {
  Served served(ex);
  co_await served.initialize(true);
  SeededSession seeded_modelless{"alpha", std::nullopt, 10};
  auto modelless = co_await served.seed(std::move(seeded_modelless));

  // Kept and passed by copy, since three calls use it.
  auto connection = served.context();
  auto no_model = co_await send_turn_usage_update(served.agent, connection, modelless);
  EXPECT_FALSE(no_model.has_value());
  if (!no_model) {
    EXPECT_EQ(no_model.error().data, Json("Session has no model"));
  }
  std::string unknown_id = "20260101_404";
  auto unknown = co_await send_turn_usage_update(served.agent, connection, unknown_id);
  EXPECT_FALSE(unknown.has_value());
  if (!unknown) {
    EXPECT_EQ(unknown.error().data, Json("Failed to load session: Session not found"));
  }
  // Both failures came before anything was sent. This has to be checked before close, because
  // drain needs a working connection.
  auto sent = co_await served.drain();
  EXPECT_TRUE(sent.empty());

  // Once the connection is gone the send's error comes back.
  SeededSession seeded_id{"alpha", "small-model", 10};
  auto id = co_await served.seed(std::move(seeded_id));
  co_await served.close();
  // This session has a model and a known limit, so neither of the two earlier errors can apply.
  auto gone = co_await send_turn_usage_update(served.agent, connection, id);
  EXPECT_FALSE(gone.has_value());
  if (!gone) {
    EXPECT_EQ(gone.error().code, -32603);
  }
}

TEST(SendTurnUsageUpdate, FailsBeforeSendingAnything) { run_io(turn_failures); }

}  // namespace
}  // namespace zelvo::acp
