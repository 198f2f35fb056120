#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "served_agent.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/dispatch/config_work.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo/acp/server/inventory_refresh.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/thinking_effort.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/inventory/inventory_planning.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using config::ZelvoMode;
using Json = nlohmann::ordered_json;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// The log target whose warnings the work and refresh tests capture and compare in full.
constexpr std::string_view kDispatchTarget = "zelvo::acp::server::dispatch";

// A provider whose approval-mode answers and model listing the test sets. With the gate closed,
// a listing waits until it opens.
class TestProvider : public zelvo::test_support::ScriptedProvider {
 public:
  using ScriptedProvider::ScriptedProvider;

  // update_mode fails for these modes, but still records the attempt.
  std::vector<ZelvoMode> refused_modes;
  // The outcome of a listing, either a list or an error. It starts as a successful empty list, so
  // a refresh succeeds unless a test says otherwise.
  std::expected<std::vector<std::string>, pt::ProviderError> models = std::vector<std::string>{};
  // Makes a listing throw instead of returning an error, and takes precedence over `models`.
  bool throws = false;
  std::atomic<bool> gate_closed{false};
  // Mutable because the provider's interface is const. It is raised as a listing begins, so one
  // held at the gate already counts.
  mutable std::atomic<int> fetches{0};
  // Listings held at the gate right now. A test waits for this to reach 1 to know that a refresh
  // is under way.
  mutable std::atomic<int> waiting{0};
  mutable std::atomic<bool> last_toolshim{false};

  pt::ProviderResult<std::vector<std::string>> fetch_recommended_models(bool toolshim) const override {
    ++fetches;
    last_toolshim = toolshim;
    if (gate_closed) {
      ++waiting;
      // The gate is polled with a timer on the caller's executor. Awaiting it suspends only this
      // coroutine, so the test can carry on and open the gate even on the same thread; a blocking
      // wait could stop both.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (gate_closed) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      --waiting;
    }
    // Checked after the gate, so a listing that is held can still fail once it is released.
    if (throws) throw std::runtime_error("listing blew up");
    co_return models;
  }
  pt::ProviderResult<void> update_mode(std::string_view session_id, ZelvoMode mode) const override {
    {
      // The lock lives in its own block and is released before the coroutine finishes. The mode is
      // recorded ahead of the refusal check, so modes() shows what the provider was asked, not
      // only what it accepted.
      std::lock_guard lock(mutex_);
      modes_.emplace_back(std::string(session_id), mode);
    }
    if (std::ranges::find(refused_modes, mode) != refused_modes.end()) {
      co_return std::unexpected(pt::ProviderError::request_failed("mode refused"));
    }
    co_return std::expected<void, pt::ProviderError>{};
  }
  // Returns a copy made under the lock, so the caller can compare it while the provider goes on
  // recording.
  std::vector<std::pair<std::string, ZelvoMode>> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }

  // The provider's own effort state: set, the provider manages the effort and takes every value
  // it is handed (unless `effort_refusal` is set).
  std::optional<pt::ThinkingEffortState> effort_state;
  // When set, set_thinking_effort fails with this error after recording the text it was given.
  std::optional<pt::ProviderError> effort_refusal;
  std::optional<pt::ThinkingEffortState> thinking_effort_state() const override { return effort_state; }
  pt::ProviderResult<std::optional<pt::ThinkingEffortState>> set_thinking_effort(std::string_view effort) const override {
    {
      std::lock_guard lock(mutex_);
      efforts_.emplace_back(effort);
    }
    // A refusal wins over the state. Otherwise the answer is `effort_state`: an empty one tells
    // the server that the provider does not manage the effort, and the server then parses and
    // stores the value itself.
    if (effort_refusal) co_return std::unexpected(*effort_refusal);
    co_return effort_state;
  }
  std::vector<std::string> efforts() const {
    std::lock_guard lock(mutex_);
    return efforts_;
  }

 private:
  // Guards the two records below. All three are mutable because the const overrides write to them.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, ZelvoMode>> modes_;
  mutable std::vector<std::string> efforts_;
};

// A free coroutine that takes the handle by value, so its frame owns a copy. The registry's
// constructor lambda calls it instead of being a coroutine itself, since a coroutine lambda reads
// its captures through the lambda object, which may be gone when it resumes.
providers::ProviderCreation hand_out(providers::ProviderHandle provider) { co_return provider; }
// The text comes back inside the errors that the tests on the "broken" kind expect.
providers::ProviderCreation cannot_start() { co_return std::unexpected(std::string("cannot start the provider")); }

// The registry, configuration, session store and inventory of one test. Kinds: "listing" and
// "other" (refreshable, configured, each serving one shared TestProvider), "strict" (refuses the
// chat mode) and "broken" (cannot be built).
struct World {
  // Must stay the first member: the store's directory and the inventory's configuration are taken
  // from it while the later members are initialised. For the same reason `store` has to precede
  // `inventory`.
  zelvo::test_support::SettingsSandbox sandbox;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(sandbox.root() / "data");
  // The inventory reads this test's configuration, and keeps it while a refresh runs on.
  providers::ProviderInventory inventory{store, sandbox.config_handle()};
  // Keeps each provider reachable by its id, so a test can set its answers and read its records
  // while the server uses the same object. "broken" has no entry here.
  std::map<std::string, std::shared_ptr<TestProvider>> providers;
  // The endpoint that the identity of "listing" is made from.
  std::shared_ptr<std::string> listing_endpoint = std::make_shared<std::string>("https://one.example");

  World() {
    add("listing", true);
    add("other", true);
    // add returns a reference to the provider it stored, so the refusal is set on the very object
    // the registry hands out.
    add("strict", false).refused_modes = {ZelvoMode::Chat};
    // Entered by hand rather than through add, because its constructor has to fail. It gets no
    // identity resolver and no configured check.
    providers::ProviderRegistryEntry broken;
    broken.metadata.name = "broken";
    broken.constructor = [](auto&&...) { return cannot_start(); };
    registry->insert_entry(std::move(broken));
  }

  TestProvider& add(const std::string& id, bool refreshable) {
    // The map and the constructor lambda below share this one provider.
    auto provider = providers[id] = std::make_shared<TestProvider>(id);
    providers::ProviderRegistryEntry e;
    e.metadata.name = id;
    e.supports_refresh = refreshable;
    auto endpoint = id == "listing" ? listing_endpoint : std::make_shared<std::string>("https://" + id + ".example");
    // The resolver holds the pointer and reads the text at each call. Writing to
    // `listing_endpoint` therefore changes the next identity computed for "listing", without
    // registering it again.
    e.identity_resolver = std::make_shared<const providers::IdentityResolverFn>(
        [id, endpoint]() -> std::expected<providers::InventoryIdentityInputs, std::string> {
          return providers::InventoryIdentityInputs{id, id, {{"endpoint", *endpoint}}, {}};
        });
    e.configured_check = std::make_shared<const std::function<bool()>>([] { return true; });
    // Each construction hands out the same shared object whatever the arguments, so settings and
    // counters carry over when the server builds the provider more than once.
    e.constructor = [provider](auto&&...) { return hand_out(provider); };
    registry->insert_entry(std::move(e));
    return *provider;
  }
  // at() throws for an id that add never saw, "broken" included.
  TestProvider& provider(const std::string& id) { return *providers.at(id); }
};

// One agent served over an in-process pair, with the world's providers and inventory; the test
// speaks for the client through `client`.
struct Served : acp_testing::Served {
  // Held by reference, so the World has to outlive the served agent. The tests declare it outside
  // the coroutine that run_io drives.
  World& world;
  // Raised before use, so the probes start at 101, clear of the small ids the tests choose for
  // their own requests.
  int next_id = 100;

  // The base class is initialised before `world`, which is why both helpers are static and take
  // the World as an argument.
  Served(World& w, const boost::asio::any_io_executor& ex)
      : acp_testing::Served(ex, world_services(w, ex), true, world_state(w)), world(w) {}

  static std::shared_ptr<agents::AgentServices> world_services(World& w, const boost::asio::any_io_executor& ex) {
    auto services = std::make_shared<agents::AgentServices>();
    // The server writes to the World's own store, so the tests can read the effect of a change
    // straight from it.
    services->store = w.store;
    services->runtime = std::make_shared<agents::SessionRuntime>(4);
    // With the World's registry, building a session's provider yields the TestProvider of that
    // kind, or the failure of "broken".
    services->provider_manager = std::make_shared<agents::ProviderManager>(w.store, w.sandbox.config(), w.registry);
    services->executor = ex;
    return services;
  }
  static std::shared_ptr<const SharedServerState> world_state(World& w) {
    auto state = std::make_shared<ServerState>();
    state->store = w.store;
    // The server works on a copy of the inventory, while the tests look for its refresh marks
    // through `w.inventory`. They rely on both copies sharing one set of refreshing keys.
    state->inventory = std::make_shared<const providers::ProviderInventory>(w.inventory);
    auto shared = std::make_shared<SharedServerState>();
    shared->server_state = std::move(state);
    return shared;
  }

  awaitable<void> request(int id, std::string_view method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    co_await send(message);
  }
  // The next message the client gets is the answer to a fresh request: nothing came before it.
  awaitable<void> expect_nothing_sent() {
    const int id = ++next_id;
    Json method_id{{"methodId", "x"}};
    // call returns the next message, whatever it is. A stray update sent earlier would thus arrive
    // in place of this answer and fail the comparison, which spells out the whole message.
    Json answer = co_await call(id, "authenticate", method_id);
    EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}}));
  }
};

// A stored session in approve mode; with `provider` (not null) its provider and the model "m".
awaitable<std::string> stored_session(World& w, const char* provider) {
  std::filesystem::path dir = w.sandbox.root() / "project";
  std::filesystem::create_directories(dir);
  std::string name = "s";
  // Approve is the starting mode throughout, so a test that expects a change to be refused looks
  // for Approve afterwards.
  auto created = co_await session::create_session(*w.store, dir, name, session::SessionType::User, ZelvoMode::Approve);
  // The ASSERT macros expand to a plain return, which a coroutine may not contain. The coroutines
  // here therefore use EXPECT and leave with co_return where going on would make no sense.
  EXPECT_TRUE(created.has_value());
  if (!created) co_return std::string();
  if (provider) {
    pt::ModelConfig model;
    model.model_name = "m";
    // Provider and model are gathered in one update and applied together. Without this step the
    // session has neither, the state that the cases with a null provider need.
    auto update = session::new_session_update(w.store, created->id);
    update = session::session_update_provider_name(std::move(update), provider);
    update = session::session_update_model_config(std::move(update), std::move(model));
    auto applied = co_await session::apply_session_update(std::move(update));
    EXPECT_TRUE(applied.has_value());
  }
  co_return created->id;
}

awaitable<ZelvoMode> stored_mode(World& w, std::string id) {
  auto s = co_await session::get_session(*w.store, std::move(id), false);
  EXPECT_TRUE(s.has_value());
  // If the read failed, the EXPECT above has already reported it. Auto is a mode that no caller
  // expects, so the fallback cannot make a later check pass.
  co_return s ? s->zelvo_mode : ZelvoMode::Auto;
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

// Builds the complete error message. The tests compare it as a whole, so an additional or missing
// member fails as surely as a wrong code.
Json error_answer(int id, int code, std::string message, Json data) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", code}, {"message", std::move(message)}, {"data", std::move(data)}}}};
}

// --- session/set_mode --------------------------------------------------------------------------

awaitable<void> mode_update_then_answer(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  Json params{{"sessionId", id}, {"modeId", "smart_approve"}};
  // Although the request has id 2, the first message back is the notification, which has no id.
  // The answer has to be fetched with a second receive.
  Json first = co_await served.call(2, "session/set_mode", params);
  EXPECT_EQ(first, (Json{{"jsonrpc", "2.0"},
                         {"method", "session/update"},
                         {"params",
                          {{"sessionId", id},
                           {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "smart_approve"}}}}}}));
  Json second = co_await served.receive();
  EXPECT_EQ(second, (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
  ZelvoMode mode = co_await stored_mode(w, id);
  EXPECT_EQ(mode, ZelvoMode::SmartApprove);
  // Contains leaves room for other modes the provider may have been told; what matters is that
  // this session and mode reached it.
  EXPECT_THAT(w.provider("listing").modes(), testing::Contains(std::pair{id, ZelvoMode::SmartApprove}));
  co_await served.close();
}

TEST(AcpSetMode, TheAnswerFollowsACurrentModeUpdateAndTheModeIsStored) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return mode_update_then_answer(w, ex); });
}

awaitable<void> refuse_mode_ids(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  int request_id = 10;
  // Near misses of valid ids: changed case, a space at either end, a dash instead of the
  // underscore. None may be folded or trimmed into a match, and the error must quote the id
  // unchanged, so "auto " keeps its space.
  for (std::string mode : {"Auto", "auto ", " chat", "smart-approve", "CHAT", ""}) {
    Json params{{"sessionId", id}, {"modeId", mode}};
    Json answer = co_await served.call(++request_id, "session/set_mode", params);
    EXPECT_EQ(answer, error_answer(request_id, -32602, "Invalid params", "Invalid mode: " + mode)) << mode;
  }
  ZelvoMode mode = co_await stored_mode(w, id);
  EXPECT_EQ(mode, ZelvoMode::Approve);
  // No recorded mode means the id was rejected before the provider was asked.
  EXPECT_TRUE(w.provider("listing").modes().empty());
  co_await served.close();
}

TEST(AcpSetMode, ModeIdsOutsideTheFourAreRefusedByteForByteAndChangeNothing) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return refuse_mode_ids(w, ex); });
}

struct ModeCase {
  std::string name;
  const char* provider;  // the stored session's provider, or null
  // Set, an internal error with this text is expected. Empty, the update and then the plain answer
  // are expected.
  std::optional<std::string> error_data;
  ZelvoMode stored;
};

// The case is taken by value so that the coroutine's frame holds its own copy.
awaitable<void> mode_case(World& w, boost::asio::any_io_executor ex, ModeCase c) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, c.provider);
  Json params{{"sessionId", id}, {"modeId", "chat"}};
  Json answer = co_await served.call(2, "session/set_mode", params);
  if (c.error_data) {
    EXPECT_EQ(answer, error_answer(2, -32603, "Internal error", *c.error_data)) << c.name;
  } else {
    EXPECT_EQ(answer["method"], "session/update") << c.name;
    answer = co_await served.receive();
    EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}})) << c.name;
  }
  ZelvoMode mode = co_await stored_mode(w, id);
  // Checked for failures as well: a refusal by the provider has to leave Approve in the store.
  EXPECT_EQ(mode, c.stored) << c.name;
  co_await served.close();
}

TEST(AcpSetMode, AProviderThatRefusesStopsTheChangeAndOneThatCannotBeMadeDoesNot) {
  // In the first row the message shows each layer that passed the error on, with the provider's
  // own "mode refused" at the end. In the second the provider cannot be built, yet "chat" is
  // stored, because the change does not depend on having a provider.
  const std::vector<ModeCase> cases = {
      {"refused", "strict", "Failed to update mode: Provider rejected mode update: Request failed: mode refused",
       ZelvoMode::Approve},
      {"provider cannot be made", "broken", std::nullopt, ZelvoMode::Chat},
      {"no provider", nullptr, std::nullopt, ZelvoMode::Chat},
  };
  for (const auto& c : cases) {
    // A new World per case, so that no stored session or provider record leaks into the next one.
    World w;
    run_io([&](boost::asio::any_io_executor ex) { return mode_case(w, ex, c); });
  }
}

awaitable<void> mode_of_unknown_session(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  // No session is created in this store, so the lookup is what fails, and the error names the id
  // that was asked for.
  Json params{{"sessionId", "20200101_9"}, {"modeId", "chat"}};
  Json answer = co_await served.call(2, "session/set_mode", params);
  EXPECT_EQ(answer, error_answer(2, -32002, "Resource not found", "Session not found: 20200101_9"));
  co_await served.close();
}

TEST(AcpSetMode, AnUnknownSessionGetsTheNotFoundError) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return mode_of_unknown_session(w, ex); });
}

awaitable<void> mode_work_without_connection(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  // Taken while the connection is still open. The work below then runs with a context whose
  // connection has closed, as when a client leaves during a request.
  auto context = served.connection->context();
  co_await served.connection->close();
  zelvo_acp::SetSessionModeRequest request{id, "chat", std::nullopt};
  // Called directly, since no answer could be read through a closed connection.
  auto result = co_await set_mode_work(served.agent, request, context);
  EXPECT_FALSE(result.outcome.has_value());
  if (!result.outcome) {
    // The error in `outcome` itself is a transport failure, not an error answer for the client; it
    // says that nothing more can be sent.
    EXPECT_EQ(result.outcome.error().kind, zelvo_jsonrpc::TransportError::Kind::Closed);
  }
  EXPECT_FALSE(result.after_answer);
  // The change was made before the update could not be sent, and stays.
  ZelvoMode mode = co_await stored_mode(w, id);
  EXPECT_EQ(mode, ZelvoMode::Chat);
  // The connection is already closed, so only the agent's forwarders are left to stop.
  co_await served.agent->stop_forwarders();
}

TEST(AcpSetMode, TheWorkEndsUnansweredWhenTheUpdateCannotBeSent) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return mode_work_without_connection(w, ex); });
}

// --- thinking effort -----------------------------------------------------------------------------

awaitable<std::optional<pt::ModelConfig>> stored_model(World& w, std::string id) {
  auto s = co_await session::get_session(*w.store, std::move(id), false);
  EXPECT_TRUE(s.has_value());
  // Empty either for a session without model settings or after a failed read, which the EXPECT
  // above reports.
  co_return s ? s->model_config : std::nullopt;
}

struct EffortCase {
  std::string value;
  std::optional<std::string> managed;  // the managing provider's own state names this effort
  // When set, the provider rejects the change, and its error decides the code of the answer.
  std::optional<pt::ProviderError> refusal;
  // The stored "thinking_effort" after the change, or the error answer's code and data.
  std::optional<Json> stored;
  // Looked at only when `stored` is empty.
  int code = 0;
  std::string data;
};

awaitable<void> effort_case(World& w, boost::asio::any_io_executor ex, EffortCase c) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  auto& provider = w.provider("listing");
  // A state makes this a managing provider. The effort is both its only choice and its current
  // one.
  if (c.managed) provider.effort_state = pt::ThinkingEffortState{"effort", {*c.managed}, *c.managed};
  provider.effort_refusal = c.refusal;
  // Calls the function itself rather than the protocol method, so the error can be checked by its
  // parts.
  auto changed = co_await change_session_thinking_effort(served.agent, id, c.value);
  auto model = co_await stored_model(w, id);
  EXPECT_TRUE(model.has_value());
  if (c.stored) {
    EXPECT_TRUE(changed.has_value()) << c.value << " " << (changed ? "" : changed.error().display());
    // Compares all request parameters, so a change that stored anything besides the effort would
    // fail too.
    EXPECT_EQ(model ? model->request_params : std::nullopt, (Json{{"thinking_effort", *c.stored}})) << c.value;
  } else {
    EXPECT_FALSE(changed.has_value()) << c.value;
    if (!changed) {
      EXPECT_EQ(changed.error().code, c.code) << c.value;
      EXPECT_EQ(changed.error().data, Json(c.data)) << c.value;
    }
    // The session was stored without request parameters, so a failed change has to leave them
    // absent rather than empty.
    EXPECT_EQ(model ? model->request_params : std::nullopt, std::nullopt) << c.value;
  }
  // The provider is always asked first.
  EXPECT_EQ(provider.efforts(), std::vector<std::string>{c.value});
  co_await served.close();
}

TEST(AcpThinkingEffort, OrdinaryProvidersStoreTheParsedEffortAndManagingOnesTheRawText) {
  // Ordinary providers store the parsed name: "xhigh" becomes "max" and "none" becomes "off".
  // "turbo" appears twice: it cannot be parsed for an ordinary provider and gives -32602, while a
  // managing provider that accepts it has the raw text stored. A refusal for an invalid value also
  // gives -32602, any other refusal in the table -32603.
  const std::vector<EffortCase> cases = {
      {"HIGH", std::nullopt, std::nullopt, Json("high")},
      {"xhigh", std::nullopt, std::nullopt, Json("max")},
      {"none", std::nullopt, std::nullopt, Json("off")},
      {"Med", std::nullopt, std::nullopt, Json("medium")},
      {"turbo", std::nullopt, std::nullopt, std::nullopt, -32602,
       "Failed to update thinking effort: Invalid value: Invalid thinking effort: turbo"},
      {"turbo", "turbo", std::nullopt, Json("turbo")},
      {"HIGH", "HIGH", std::nullopt, Json("HIGH")},
      {"ultra", std::nullopt, pt::ProviderError::invalid_value("no such effort"), std::nullopt, -32602,
       "Failed to update thinking effort: Provider rejected thinking effort update: Invalid value: no such effort"},
      {"high", "high", pt::ProviderError::request_failed("agent gone"), std::nullopt, -32603,
       "Failed to update thinking effort: Provider rejected thinking effort update: " +
           pt::ProviderError::request_failed("agent gone").to_string()},
  };
  for (const auto& c : cases) {
    World w;
    run_io([&](boost::asio::any_io_executor ex) { return effort_case(w, ex, c); });
  }
}

awaitable<void> effort_without_provider(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "broken");
  auto changed = co_await change_session_thinking_effort(served.agent, id, "high");
  EXPECT_FALSE(changed.has_value());
  if (!changed) {
    EXPECT_EQ(changed.error().code, -32603);
    // Only the prefix is pinned, as the rest describes why the provider could not be built. The
    // data is tested for presence first, because reading an absent value would be undefined.
    EXPECT_TRUE(changed.error().data && changed.error().data->get<std::string>().starts_with(
                                            "Failed to update thinking effort: "))
        << changed.error().display();
  }
  // This id was never stored. The session lookup fails before any provider matters, hence the
  // different code and no "Failed to update" prefix.
  auto unknown = co_await change_session_thinking_effort(served.agent, "20200101_9", "high");
  EXPECT_FALSE(unknown.has_value());
  if (!unknown) {
    EXPECT_EQ(unknown.error().code, -32002);
    EXPECT_EQ(unknown.error().data, Json("Session not found: 20200101_9"));
  }
  co_await served.close();
}

TEST(AcpThinkingEffort, AProviderThatCannotBeMadeIsAnInternalErrorAndAnUnknownSessionNotFound) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return effort_without_provider(w, ex); });
}

// --- session/set_config_option ------------------------------------------------------------------

struct OptionCase {
  // Copied for each request, so the failure messages print the case without a session id.
  Json params;  // without the session id
  int code;
  std::string data;
};

awaitable<void> option_checks(World& w, boost::asio::any_io_executor ex, std::vector<OptionCase> cases) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  int request_id = 10;
  for (auto& c : cases) {
    Json params = c.params;
    params["sessionId"] = id;
    Json answer = co_await served.call(++request_id, "session/set_config_option", params);
    std::string message = c.code == -32602 ? "Invalid params" : "Internal error";
    EXPECT_EQ(answer, error_answer(request_id, c.code, message, c.data)) << c.params.dump();
    // Read after each case: all of them share one session, and a refused option must not have
    // touched its mode.
    ZelvoMode mode = co_await stored_mode(w, id);
    EXPECT_EQ(mode, ZelvoMode::Approve) << c.params.dump();
  }
  // The mode option changes the mode; its update comes before the answer.
  Json chat{{"sessionId", id}, {"configId", "mode"}, {"value", "chat"}};
  // The same session now takes a valid value, which shows that the refusals above did not leave it
  // unusable.
  Json update = co_await served.call(++request_id, "session/set_config_option", chat);
  EXPECT_EQ(update["params"]["update"]["sessionUpdate"], "config_option_update");
  Json answer = co_await served.receive();
  EXPECT_EQ(answer["id"], request_id);
  // Index 1 is the mode option; the order is provider, mode, model, thinking effort.
  EXPECT_EQ(answer["result"]["configOptions"][1]["currentValue"], "chat");
  ZelvoMode mode = co_await stored_mode(w, id);
  EXPECT_EQ(mode, ZelvoMode::Chat);
  // Restoring the session refreshed its provider's never-fetched list once, on a task of its own;
  // the provider option began no refresh besides it.
  auto settled = co_await wait_until(
      [&] { return w.provider("listing").fetches == 1 && w.inventory.refreshing_keys().write().keys().empty(); });
  // `fetches` rises when a listing begins, not when its result is stored. The wait therefore also
  // requires that no key is still marked, so the refresh has ended before the count is checked.
  EXPECT_TRUE(settled);
  EXPECT_EQ(w.provider("listing").fetches, 1);
  co_await served.close();
}

TEST(AcpSetConfigOption, TheOptionAndItsValueAreCheckedFirst) {
  const std::vector<OptionCase> cases = {
      {Json{{"configId", "Mode"}, {"value", "chat"}}, -32602, "Unsupported config option: Mode"},
      {Json{{"configId", "providers"}, {"value", "listing"}}, -32602, "Unsupported config option: providers"},
      // The value is looked at before the option id.
      {Json{{"configId", "Provider"}, {"type", "boolean"}, {"value", true}}, -32602, "Expected a value ID"},
      {Json{{"configId", "mode"}, {"type", "boolean"}, {"value", false}}, -32602, "Expected a value ID"},
      {Json{{"configId", "mode"}, {"value", "Auto"}}, -32602, "Invalid mode: Auto"},
      {Json{{"configId", "thinking_effort"}, {"value", "turbo"}}, -32602,
       "Failed to update thinking effort: Invalid value: Invalid thinking effort: turbo"},
  };
  // One World serves all the rows, since each is meant to leave it unchanged.
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return option_checks(w, ex, cases); });
}

awaitable<session::Session> stored_record(World& w, std::string id) {
  auto s = co_await session::get_session(*w.store, std::move(id), false);
  EXPECT_TRUE(s.has_value());
  // After a failed read, which is already reported, callers get a default session, so they can go
  // on without a null check.
  co_return s ? std::move(*s) : session::Session{};
}

awaitable<void> model_change(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  // The provider's listing is empty, so "zz-two" is unknown to the inventory. It is accepted all
  // the same and offered first under its own id.
  Json params{{"sessionId", id}, {"configId", "model"}, {"value", "zz-two"}};
  Json update = co_await served.call(7, "session/set_config_option", params);
  Json answer = co_await served.receive();
  EXPECT_EQ(update["method"], "session/update");
  EXPECT_EQ(update["params"]["update"]["sessionUpdate"], "config_option_update");
  const Json& options = update["params"]["update"]["configOptions"];
  // The update and the answer must agree, or a client that applies both would end with stale
  // options.
  EXPECT_EQ(answer["result"]["configOptions"], options);
  EXPECT_FALSE(answer["result"].contains("_meta"));
  EXPECT_EQ(options.size(), 4u);
  // Indexing a const JSON array past its end is undefined, so the test stops here if an option is
  // missing; the EXPECT above has already failed by then.
  if (options.size() != 4) {
    co_await served.close();
    co_return;
  }
  EXPECT_EQ(options[0]["currentValue"], "listing");
  EXPECT_EQ(options[1]["currentValue"], "approve");
  EXPECT_EQ(options[2]["currentValue"], "zz-two");
  EXPECT_EQ(options[2]["options"][0], (Json{{"value", "zz-two"}, {"name", "zz-two"}}));
  // Every registered kind after the default, sorted.
  Json providers = Json::array();
  for (const auto& o : options[0]["options"]) providers.push_back(o["value"]);
  // "listing" is the current provider and also registered, but is offered once. "broken" is listed
  // too: offering a kind does not require that it can be built.
  EXPECT_EQ(providers, (Json{"zelvo", "broken", "listing", "other", "strict"}));
  auto record = co_await stored_record(w, id);
  EXPECT_EQ(record.provider_name, "listing");
  EXPECT_EQ(record.model_config ? record.model_config->model_name : "", "zz-two");
  // The change sends one update; a second one ahead of this probe would be caught here.
  co_await served.expect_nothing_sent();
  co_await served.close();
}

TEST(AcpSetConfigOption, AModelChangeIsStoredThenOneUpdateAndAnAnswerWithTheSameOptions) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return model_change(w, ex); });
}

struct ProviderCase {
  std::string name;
  std::string value;
  std::string config;  // config.yaml
  // The stored provider and model after the change, or the error answer's code and data.
  std::optional<std::pair<std::string, std::string>> stored;
  // Looked at only when `stored` is empty.
  int code = 0;
  std::string data;
};

awaitable<void> provider_case(World& w, boost::asio::any_io_executor ex, ProviderCase c) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  // An effort chosen earlier survives the switch.
  {
    auto update = session::new_session_update(w.store, id);
    pt::ModelConfig model;
    model.model_name = "m";
    model.request_params = Json{{"thinking_effort", "high"}};
    update = session::session_update_model_config(std::move(update), std::move(model));
    auto applied = co_await session::apply_session_update(std::move(update));
    EXPECT_TRUE(applied.has_value());
  }
  // Written after the server has started and the session is stored, so the cases below work only
  // if the configuration is read when the change is made.
  w.sandbox.write_config(c.config);
  Json params{{"sessionId", id}, {"configId", "provider"}, {"value", c.value}};
  // On success this is the update and the answer follows; on failure it is the error answer
  // itself, with no update ahead of it.
  Json first = co_await served.call(7, "session/set_config_option", params);
  auto record = co_await stored_record(w, id);
  if (c.stored) {
    EXPECT_EQ(first["params"]["update"]["sessionUpdate"], "config_option_update") << c.name;
    Json answer = co_await served.receive();
    EXPECT_EQ(answer["result"]["configOptions"], first["params"]["update"]["configOptions"]) << c.name;
    // The resolved provider is shown: a request for "zelvo" reports the configured "other", not
    // the default's own id.
    EXPECT_EQ(answer["result"]["configOptions"][0]["currentValue"], c.stored->first) << c.name;
    EXPECT_EQ(record.provider_name, c.stored->first) << c.name;
    EXPECT_EQ(record.model_config ? record.model_config->model_name : "", c.stored->second) << c.name;
    EXPECT_EQ(record.model_config ? pt::request_param_get(*record.model_config, "thinking_effort") : std::nullopt,
              "high")
        << c.name;
  } else {
    std::string message = c.code == -32602 ? "Invalid params" : "Internal error";
    EXPECT_EQ(first, error_answer(7, c.code, message, c.data)) << c.name;
    // A failed switch leaves the session with the provider it had.
    EXPECT_EQ(record.provider_name, "listing") << c.name;
  }
  co_await served.close();
}

TEST(AcpSetConfigOption, AProviderChangeTakesItsModelFromTheRegistryTheConfigurationOrTheSession) {
  // In "the default" row the value "zelvo" is looked up in the configuration, which gives provider
  // "other" and model "mx", and those are stored. With the provider configured but no model, the
  // lookup fails at the second step. A token limit of 0 is the client-side error -32602, whereas
  // the lookup and construction failures are internal errors.
  const std::vector<ProviderCase> cases = {
      {"same provider keeps the model", "listing", "", std::pair<std::string, std::string>{"listing", "m"}},
      {"other provider", "other", "", std::pair<std::string, std::string>{"other", ""}},
      {"the default", "zelvo", "ZELVO_PROVIDER: other\nZELVO_MODEL: mx\n",
       std::pair<std::string, std::string>{"other", "mx"}},
      {"the default, none configured", "zelvo", "", std::nullopt, -32603,
       "Failed to resolve default provider from config: Configuration value not found: ZELVO_PROVIDER"},
      {"the default, no model", "zelvo", "ZELVO_PROVIDER: other\n", std::nullopt, -32603,
       "Failed to resolve default model from config: Configuration value not found: ZELVO_MODEL"},
      {"bad overrides", "other", "ZELVO_MAX_TOKENS: 0\n", std::nullopt, -32602,
       "Invalid model config: ZELVO_MAX_TOKENS must be greater than 0"},
      // The registry lacks it: the model becomes "current" and the switch itself fails.
      {"unknown provider", "nosuch", "", std::nullopt, -32603, "Failed to switch provider: Could not create provider: Unknown provider: nosuch"},
      {"provider that cannot start", "broken", "", std::nullopt, -32603,
       "Failed to switch provider: Could not create provider: cannot start the provider"},
  };
  for (const auto& c : cases) {
    World w;
    run_io([&](boost::asio::any_io_executor ex) { return provider_case(w, ex, c); });
  }
}

awaitable<void> options_of_new_session(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  // A null provider leaves the session without model settings as well, so there is nothing to
  // build the options from. The modes do not depend on them and are still returned.
  std::string bare = co_await stored_session(w, nullptr);
  auto record = co_await stored_record(w, bare);
  auto options = co_await build_session_config_options(served.agent, record, std::nullopt);
  EXPECT_TRUE(options.has_value());
  if (options) {
    EXPECT_EQ(options->modes.current_mode_id, "approve");
    EXPECT_EQ(options->modes.available_modes.size(), 4u);
    EXPECT_TRUE(options->config_options.empty());
  }
  std::string id = co_await stored_session(w, "listing");
  record = co_await stored_record(w, id);
  // The provider has no `effort_state` set, so the session reports no effort of its own.
  auto effort = co_await session_thinking_effort_state(served.agent->services(), record);
  EXPECT_EQ(effort, std::nullopt);
  // A state passed in by the caller is used for the effort option. Its current "b" must show up
  // there, although "b" is no effort that the model settings know.
  std::optional<pt::ThinkingEffortState> agent_effort = pt::ThinkingEffortState{"e", {"a", "b"}, "b"};
  options = co_await build_session_config_options(served.agent, record, agent_effort);
  EXPECT_TRUE(options.has_value());
  if (options) {
    EXPECT_EQ(options->config_options.size(), 4u);
    // Guards the index below, which has no bounds check.
    if (options->config_options.size() == 4) {
      EXPECT_EQ(std::get<zelvo_acp::SessionConfigSelect>(options->config_options[3].kind).current_value, "b");
    }
  }
  co_await served.close();
}

TEST(AcpSessionOptions, ASessionWithoutModelSettingsGetsModesButNoOptions) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return options_of_new_session(w, ex); });
}

// What the stand-in steps of a configuration-option work saw and answer.
struct Steps {
  // When set, the change step fails with it; `build_error` does the same for the build step.
  std::optional<ErrorObject> change_error;
  std::optional<ErrorObject> build_error;
  // The counters are shared pointers because stand_in copies them into its lambdas. The test keeps
  // reading the same numbers, even when the steps run later on another task.
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  // Called at every build, before it answers.
  std::function<void()> on_build;
};

// The marker shows that the work returns the answer of the change step as it is, instead of
// composing another.
zelvo_acp::SetSessionConfigOptionResponse options_answer() {
  zelvo_acp::SetSessionConfigOptionResponse response;
  response.meta = Json{{"marker", "answer"}};
  return response;
}

awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>> fake_change(std::optional<ErrorObject> error,
                                                                            std::shared_ptr<std::atomic<int>> count) {
  // Counted before the error is returned, so a failed change counts as an attempt.
  ++*count;
  if (error) co_return std::unexpected(*error);
  co_return options_answer();
}

// The update of the n-th build, told apart by its `_meta`.
awaitable<AcpResult<zelvo_acp::SessionNotification>> fake_build(std::optional<ErrorObject> error,
                                                                std::shared_ptr<std::atomic<int>> count,
                                                                std::function<void()> on_build,
                                                                std::string session_id) {
  // The number is taken once, so the update carries its own place in the sequence even if another
  // build starts. The hook runs before the error check and thus sees failing builds too.
  const int n = ++*count;
  if (on_build) on_build();
  if (error) co_return std::unexpected(*error);
  zelvo_acp::ConfigOptionUpdate update{{}, Json{{"build", n}}};
  co_return zelvo_acp::SessionNotification{std::move(session_id), zelvo_acp::SessionUpdate(std::move(update)),
                                           std::nullopt};
}

// Each call makes new lambdas over the same counters, so two sets of steps from one Steps add up
// in `changes` and `builds`. The steps own copies of everything else and may outlive the Steps
// they came from.
ConfigOptionWorkSteps stand_in(const Steps& s) {
  ConfigOptionWorkSteps steps;
  // The lambda is no coroutine: it passes copies to one and returns it, so the running step does
  // not depend on the lambda's captures.
  steps.change = [error = s.change_error, count = s.changes](std::shared_ptr<AcpServer>, std::string, std::string,
                                                             zelvo_acp::SessionConfigOptionValue) {
    return fake_change(error, count);
  };
  steps.build_update = [error = s.build_error, count = s.builds, on_build = s.on_build](std::shared_ptr<AcpServer>,
                                                                                       std::string id) {
    return fake_build(error, count, on_build, std::move(id));
  };
  return steps;
}

// The exact notification that fake_build leads to. Build 2, for example, carries {"build": 2} in
// its `_meta`, which tells a refresh's update from the first one.
Json config_update(const std::string& session_id, int build) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", session_id},
                {"update", {{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array()}, {"_meta", {{"build", build}}}}}}}};
}

zelvo_acp::SetSessionConfigOptionRequest option_request(std::string session_id, std::string config_id,
                                                        std::string value) {
  return zelvo_acp::SetSessionConfigOptionRequest{std::move(session_id), std::move(config_id), std::move(value),
                                                  std::nullopt};
}

awaitable<void> work_sends_update_then_answers(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  for (std::string option : {"mode", "model", "thinking_effort", "provider"}) {
    Steps steps;
    auto request = option_request("s1", option, "x");
    auto work_steps = stand_in(steps);
    auto context = served.connection->context();
    auto result = co_await run_config_option_work(work_steps, served.agent, request, context);
    Json update = co_await served.receive();
    EXPECT_EQ(update, config_update("s1", 1)) << option;
    EXPECT_TRUE(result.outcome.has_value()) << option;
    if (result.outcome) {
      EXPECT_EQ(*result.outcome, options_answer()) << option;
    }
    // Only a provider change is followed by a refresh, once answered.
    EXPECT_EQ(static_cast<bool>(result.after_answer), option == "provider") << option;
  }
  co_await served.close();
}

TEST(AcpConfigOptionWork, TheUpdateGoesOutBeforeTheAnswerAndOnlyAProviderChangeRefreshes) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return work_sends_update_then_answers(w, ex); });
}

awaitable<void> work_failures(World& w, boost::asio::any_io_executor ex) {
  // Opened before the agent is served, so its warnings are captured from the start.
  zelvo_testing::LogCapture logs(*zelvo_common::log_target(kDispatchTarget), spdlog::level::warn);
  Served served(w, ex);
  co_await served.initialize();
  const ErrorObject refused = invalid_params(Json("Invalid model config: nope"));
  const ErrorObject unbuilt = internal_error(Json("Failed to get provider: gone"));

  const auto request = option_request("s1", "provider", "listing");
  auto context = served.connection->context();
  Steps change_fails{refused, std::nullopt};
  auto change_steps = stand_in(change_fails);
  auto changed = co_await run_config_option_work(change_steps, served.agent, request, context);
  using Outcome = std::expected<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>, zelvo_jsonrpc::TransportError>;
  // The outcome has two layers: the outer one says whether the connection still works, the inner
  // one is the answer. A refused change is a valid answer that holds an error, so the outer layer
  // succeeds.
  EXPECT_EQ(changed.outcome, Outcome(AcpResult<zelvo_acp::SetSessionConfigOptionResponse>(std::unexpect, refused)));
  // A failed change ends the work; there is nothing new to announce.
  EXPECT_EQ(*change_fails.builds, 0);
  EXPECT_FALSE(changed.after_answer);
  EXPECT_TRUE(logs.at("warning").empty());

  Steps build_fails{std::nullopt, unbuilt};
  auto build_steps = stand_in(build_fails);
  auto built = co_await run_config_option_work(build_steps, served.agent, request, context);
  // The change itself went through here, yet the client gets the build's error, because the update
  // it should have seen first could not be made.
  EXPECT_EQ(built.outcome, Outcome(AcpResult<zelvo_acp::SetSessionConfigOptionResponse>(std::unexpect, unbuilt)));
  EXPECT_FALSE(built.after_answer);
  // Exactly one warning for both runs: the refused change logs none, the failed build names the
  // session, the option and the error.
  EXPECT_THAT(logs.at("warning"),
              testing::ElementsAre("failed to build config update after config change session_id=s1 "
                                   "config_id=provider error=-32603: Internal error (\"Failed to get provider: gone\")"));
  co_await served.expect_nothing_sent();

  // Once the connection is gone the update cannot go out: no answer, no refresh.
  co_await served.connection->close();
  Steps fine;
  auto fine_steps = stand_in(fine);
  auto unsent = co_await run_config_option_work(fine_steps, served.agent, request, context);
  // The change comes before the send, so it has already been made when the closed connection is
  // noticed.
  EXPECT_EQ(*fine.changes, 1);
  EXPECT_FALSE(unsent.outcome.has_value());
  if (!unsent.outcome) {
    EXPECT_EQ(unsent.outcome.error().kind, zelvo_jsonrpc::TransportError::Kind::Closed);
  }
  EXPECT_FALSE(unsent.after_answer);
  co_await served.agent->stop_forwarders();
}

TEST(AcpConfigOptionWork, AFailedChangeOrBuildIsTheAnswerAndAFailedSendLeavesItUnanswered) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return work_failures(w, ex); });
}

// --- inventory refresh after a provider change ----------------------------------------------------

providers::InventoryIdentity identity_of(World& w, const std::string& id) {
  // The identity the inventory computes for the provider's current configuration.
  auto inputs = providers::resolve_identity_inputs(*w.registry->entry(id));
  // The key depends on the endpoint as it reads at this moment. A test that changes
  // `listing_endpoint` has to take the identity first if it still needs the old one.
  auto computed = providers::compute_inventory_key(std::move(*inputs));
  EXPECT_TRUE(computed.has_value());
  return computed ? *computed : providers::InventoryIdentity{};
}

awaitable<std::optional<providers::ProviderInventoryEntry>> stored_entry(World& w, providers::InventoryIdentity identity) {
  auto read = co_await providers::inventory_read_models(w.inventory, std::move(identity));
  EXPECT_TRUE(read.has_value());
  // Empty when the inventory has no entry for the identity, or after a failed read that the EXPECT
  // above has reported.
  co_return read ? *read : std::nullopt;
}

// A missing entry gives an empty list, the same as an entry without models.
std::vector<std::string> model_ids(const std::optional<providers::ProviderInventoryEntry>& entry) {
  std::vector<std::string> out;
  if (entry) {
    for (const auto& m : entry->models) out.push_back(m.model_id);
  }
  return out;
}

bool marked(World& w, const providers::InventoryIdentity& identity) {
  // The mark says that a refresh of this identity is under way, and it keeps a second one from
  // starting.
  return w.inventory.refreshing_keys().read().contains(identity.inventory_key);
}

awaitable<void> refresh_after_answer(World& w, boost::asio::any_io_executor ex) {
  w.provider("listing").models = std::vector<std::string>{"zz-one", "zz-two"};
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  auto identity = identity_of(w, "listing");
  Steps steps;
  // The refreshed options are built once the key is no longer marked as being refreshed.
  std::vector<bool> marked_at_build;
  // Captures locals of this coroutine by reference. That holds because the second update, sent
  // after the last build, is received before the coroutine ends.
  steps.on_build = [&] { marked_at_build.push_back(marked(w, identity)); };
  auto request = option_request(id, "provider", "listing");
  auto work_steps = stand_in(steps);
  auto context = served.connection->context();
  auto result = co_await run_config_option_work(work_steps, served.agent, request, context);
  Json first = co_await served.receive();
  EXPECT_EQ(first, config_update(id, 1));
  EXPECT_TRUE(result.outcome && *result.outcome);
  EXPECT_EQ(w.provider("listing").fetches, 0) << "the work does not wait for the model list";
  EXPECT_TRUE(result.after_answer);
  // Takes the part of the dispatcher, which runs this step once the answer is out.
  if (result.after_answer) co_await result.after_answer();
  // Later, on a task of its own: the list is fetched and stored, then a second update goes out.
  Json second = co_await served.receive();
  EXPECT_EQ(second, config_update(id, 2));
  // The first build ran before the refresh was begun, the second after its mark was cleared.
  // Options built under a mark could show the list as still being refreshed.
  EXPECT_EQ(marked_at_build, (std::vector<bool>{false, false}));
  auto entry = co_await stored_entry(w, identity);
  EXPECT_EQ(model_ids(entry), (std::vector<std::string>{"zz-one", "zz-two"}));
  EXPECT_EQ(entry ? entry->last_refresh_error : std::nullopt, std::nullopt);
  EXPECT_FALSE(marked(w, identity));
  // This World configures no tool shim; the test with the real builder sets one and expects true.
  EXPECT_FALSE(w.provider("listing").last_toolshim);
  co_await served.close();
}

TEST(AcpProviderRefresh, AfterTheAnswerTheModelsAreStoredAndASecondUpdateIsSent) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return refresh_after_answer(w, ex); });
}

awaitable<void> refresh_with_real_builder(World& w, boost::asio::any_io_executor ex) {
  zelvo_testing::LogCapture logs(*zelvo_common::log_target(kDispatchTarget), spdlog::level::warn);
  w.provider("listing").models = std::vector<std::string>{"zz-one"};
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  std::string provider = "listing";
  ConfigUpdateBuilder build = &build_config_options_update;
  // Awaited directly instead of through a spawned task, so the list is stored and the mark cleared
  // when it returns. The checks below need no waiting.
  co_await refresh_inventory_after_provider_change(served.agent, served.connection->context(), id, provider, build);
  auto identity = identity_of(w, "listing");
  auto entry = co_await stored_entry(w, identity);
  EXPECT_EQ(model_ids(entry), std::vector<std::string>{"zz-one"});
  EXPECT_FALSE(marked(w, identity));
  // The sandbox's configuration sets the tool shim.
  EXPECT_TRUE(w.provider("listing").last_toolshim);
  EXPECT_TRUE(logs.at("warning").empty());
  // The update that follows offers the refreshed list, after the session's own model.
  Json update = co_await served.receive();
  // Index 2 is the model option. The session's model "m" is not in the fetched list, so it comes
  // first under its own id.
  EXPECT_EQ(update["params"]["update"]["configOptions"][2]["options"],
            (Json{{{"value", "m"}, {"name", "m"}}, {{"value", "zz-one"}, {"name", "zz-one"}}}))
      << update.dump();
  co_await served.expect_nothing_sent();
  co_await served.close();
}

TEST(AcpProviderRefresh, TheRealBuilderSendsTheRefreshedModels) {
  World w;
  // The provider is handed this setting with the listing, which makes it visible in
  // `last_toolshim`.
  w.sandbox.write_config("ZELVO_TOOLSHIM: true\n");
  run_io([&](boost::asio::any_io_executor ex) { return refresh_with_real_builder(w, ex); });
}

struct RefreshFailure {
  std::string name;
  const char* session_provider;  // null: the session does not exist
  std::optional<pt::ProviderError> listing_error;
  bool throws = false;
  // The endpoint is changed between marking the key and running the task.
  bool identity_changes = false;
  std::string expected;  // the recorded and logged error text
  // Listings made by the refresh under test; 0 where a check fails before the provider is asked.
  int fetches;
};

awaitable<void> refresh_failure(World& w, boost::asio::any_io_executor ex, RefreshFailure c) {
  zelvo_testing::LogCapture logs(*zelvo_common::log_target(kDispatchTarget), spdlog::level::warn);
  auto& listing = w.provider("listing");
  listing.throws = c.throws;
  if (c.listing_error) listing.models = std::unexpected(*c.listing_error);
  Served served(w, ex);
  co_await served.initialize();
  // Used as it stands when the case has no session, so the task's own lookup fails.
  std::string id = "20200101_9";
  if (c.session_provider) {
    id = co_await stored_session(w, c.session_provider);
    // Restoring the session begins its own refresh of the never-fetched list: let it end first.
    auto attached = co_await get_session_agent(served.agent, id);
    EXPECT_TRUE(attached.has_value());
    auto& own = w.provider(c.session_provider);
    auto settled =
        co_await wait_until([&] { return own.fetches >= 1 && w.inventory.refreshing_keys().write().keys().empty(); });
    EXPECT_TRUE(settled) << c.name;
    // Cleared so that the final count covers the refresh under test alone.
    own.fetches = 0;
  }

  // An earlier list, and the refresh begun as the work begins it, its key marked.
  auto identity = identity_of(w, "listing");
  std::vector<std::string> old_models{"zz-old"};
  // Stored only after the restore's refresh has ended, which could otherwise replace the list or
  // its error later.
  auto kept = co_await providers::inventory_store_models(w.inventory, identity, old_models);
  EXPECT_TRUE(kept.has_value());
  providers::StartedInventoryRefresh entry{"listing", identity, false};
  // The task is called directly, skipping the step that normally sets the mark, so the test sets
  // it. Clearing it is the task's job on failure too, or the provider could not be refreshed
  // again.
  w.inventory.refreshing_keys().write().keys().insert(identity.inventory_key);
  // Done after `identity` was computed, so the entry carries the old identity and the task finds a
  // different one when it resolves the provider again.
  if (c.identity_changes) *w.listing_endpoint = "https://two.example";

  Steps steps;
  ConfigUpdateBuilder build = stand_in(steps).build_update;
  co_await provider_inventory_refresh_task(served.agent, served.connection->context(), id, entry, build);
  auto stored = co_await stored_entry(w, identity);
  // Read under the identity the refresh began with, which is also where the error has to be
  // recorded.
  EXPECT_EQ(model_ids(stored), std::vector<std::string>{"zz-old"}) << c.name;
  EXPECT_EQ(stored ? stored->last_refresh_error : std::nullopt, c.expected) << c.name;
  EXPECT_FALSE(marked(w, identity)) << c.name;
  EXPECT_EQ(listing.fetches, c.fetches) << c.name;
  // A failed refresh has no new list to announce, so no update is built.
  EXPECT_EQ(*steps.builds, 0) << c.name;
  EXPECT_THAT(logs.at("warning"),
              testing::ElementsAre("provider inventory refresh failed after config change provider=listing error=" +
                                   c.expected))
      << c.name;
  co_await served.expect_nothing_sent();
  co_await served.close();
}

TEST(AcpProviderRefresh, AFailedCheckOrFetchIsRecordedAndWarnedAndTheOldListStays) {
  // The thrown exception says "listing blew up", but a fixed text is recorded in its place. In the
  // third row the session uses "other" while the refresh is for "listing", so it stops before
  // listing anything and the count stays 0.
  const std::vector<RefreshFailure> cases = {
      {"listing fails", "listing", pt::ProviderError::request_failed("no listing today"), false, false,
       "Request failed: no listing today", 1},
      {"listing throws", "listing", std::nullopt, true, false, "provider inventory refresh task panicked", 1},
      {"session moved on to another provider", "other", std::nullopt, false, false,
       "provider changed before inventory refresh completed", 0},
      {"identity changed", "listing", std::nullopt, false, true,
       "provider inventory identity changed before refresh completed", 0},
      {"session gone", nullptr, std::nullopt, false, false,
       "-32002: Resource not found (\"Session not found: 20200101_9\")", 0},
  };
  for (const auto& c : cases) {
    World w;
    run_io([&](boost::asio::any_io_executor ex) { return refresh_failure(w, ex, c); });
  }
}

awaitable<void> first_refresh(std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::ConnectionContext context,
                              std::string id, ConfigUpdateBuilder build) {
  // This coroutine is started detached, so it owns what it uses: the parameters are taken by
  // value, and the name lives in its frame until the awaited refresh is done.
  std::string provider = "listing";
  co_await refresh_inventory_after_provider_change(std::move(agent), std::move(context), std::move(id), provider,
                                                   std::move(build));
}

awaitable<void> one_refresh_at_a_time(World& w, boost::asio::any_io_executor ex) {
  auto& listing = w.provider("listing");
  listing.models = std::vector<std::string>{"zz-one"};
  // Closed before the refresh begins, so the first listing is sure to be held.
  listing.gate_closed = true;
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  Steps steps;
  boost::asio::co_spawn(ex, first_refresh(served.agent, served.connection->context(), id, stand_in(steps).build_update),
                        boost::asio::detached);
  std::function<bool()> listing_waits = [&listing] { return listing.waiting == 1; };
  // Once the listing waits, the refresh has passed its start and its key must be marked. Checking
  // earlier would race with the spawned task.
  bool waited = co_await wait_until(listing_waits);
  EXPECT_TRUE(waited);
  auto identity = identity_of(w, "listing");
  EXPECT_TRUE(marked(w, identity));

  // A second change to the same provider while the first refresh runs begins none.
  std::string provider = "listing";
  ConfigUpdateBuilder build = stand_in(steps).build_update;
  // If this call began a listing of its own, that would also stop at the gate, which is opened
  // only further down. Its return shows that it found the mark and left.
  co_await refresh_inventory_after_provider_change(served.agent, served.connection->context(), id, provider, build);
  EXPECT_EQ(listing.fetches, 1);
  listing.gate_closed = false;
  // Comes from the first refresh, now free to finish. It is build 1, so the second call built
  // nothing.
  Json update = co_await served.receive();
  EXPECT_EQ(update, config_update(id, 1));
  EXPECT_EQ(listing.fetches, 1);
  EXPECT_EQ(*steps.builds, 1);
  EXPECT_FALSE(marked(w, identity));
  co_await served.close();
}

TEST(AcpProviderRefresh, OnlyOneRefreshOfAProviderRunsAtATime) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return one_refresh_at_a_time(w, ex); });
}

awaitable<void> resolve_cases(World& w, boost::asio::any_io_executor ex) {
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "listing");
  std::string listing = "listing";
  auto found = co_await resolve_refresh_provider(served.agent, id, listing);
  // Compares pointers: the agent must hold the very provider the registry handed out, not another
  // of the same name.
  EXPECT_TRUE(found && *found == w.providers.at("listing"));
  // Names are compared byte for byte.
  std::string capitalised = "Listing";
  auto other = co_await resolve_refresh_provider(served.agent, id, capitalised);
  // A differing name is reported just like a session that has moved to another provider.
  EXPECT_EQ(other, (std::expected<agents::ProviderHandle, std::string>(std::unexpect, kRefreshProviderChanged)));
  // A provider that cannot be obtained fails with its message alone.
  std::string broken = co_await stored_session(w, "broken");
  std::string broken_name = "broken";
  auto unbuilt = co_await resolve_refresh_provider(served.agent, broken, broken_name);
  EXPECT_FALSE(unbuilt.has_value());
  if (!unbuilt) {
    // Only a part is matched, as the message may carry more text around the constructor's own.
    EXPECT_THAT(unbuilt.error(), testing::HasSubstr("cannot start the provider"));
  }
  co_await served.close();
}

TEST(AcpProviderRefresh, TheRefreshedProviderIsTheSessionsOwnWhenItHasTheExpectedName) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return resolve_cases(w, ex); });
}

}  // namespace
}  // namespace zelvo::acp

namespace zelvo::acp {
namespace {

awaitable<void> refresh_at_session_start(World& w, boost::asio::any_io_executor ex) {
  w.provider("other").models = std::vector<std::string>{"first-list"};
  Served served(w, ex);
  co_await served.initialize();
  std::string id = co_await stored_session(w, "other");
  // Never refreshed: the restore's refresh lists the provider's models.
  co_await session_start_inventory_refresh(served.agent, "other", id);
  // The refresh was awaited, so its listing is finished and stored here and no polling is needed.
  EXPECT_EQ(w.provider("other").fetches.load(), 1);
  auto entry = co_await stored_entry(w, identity_of(w, "other"));
  EXPECT_EQ(model_ids(entry), std::vector<std::string>{"first-list"});
  // Refreshed a moment ago: not stale, nothing is fetched again.
  co_await session_start_inventory_refresh(served.agent, "other", id);
  EXPECT_EQ(w.provider("other").fetches.load(), 1);
  // A provider whose inventory cannot refresh is never asked.
  std::string strict = co_await stored_session(w, "strict");
  // "strict" is registered with supports_refresh false, so the refresh ends without listing.
  co_await session_start_inventory_refresh(served.agent, "strict", strict);
  EXPECT_EQ(w.provider("strict").fetches.load(), 0);
  co_await served.close();
}

TEST(AcpProviderRefresh, ARestoredSessionRefreshesItsProvidersStaleModelList) {
  World w;
  run_io([&](boost::asio::any_io_executor ex) { return refresh_at_session_start(w, ex); });
}

}  // namespace
}  // namespace zelvo::acp
