/*
 * Exercises the extension manager against a real session store and sandboxed settings, with
 * extension starts and clients faked. A lease turns a session's enabled set into instances, and an
 * instance calls the manager's starter when it is first asked to run; here that is fake_start,
 * steered by the shared FakeStarts. Later leases reuse instances that still match, while adding a
 * single extension starts it first and then stores and registers it. The tool listing tests skip
 * the manager and build started extensions by hand. Switches on FakeStarts must be set before the
 * start they are meant to affect.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension/extension_environment.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents {
namespace {

using config::ExtensionConfig;
using extension::ExtensionError;
using extension::StartDeclined;
using extension::StartedExtension;
using extension::StartOutcome;
using test_support::FakeClient;
using zelvo_testing::run_async;
using Json = nlohmann::ordered_json;

// The command is fixed, so two calls with the same name and env keys give equal configurations.
// Tests that expect an instance to be reused depend on that.
ExtensionConfig stdio(std::string name, std::vector<std::string> env_keys = {}) {
  return ExtensionConfig::Stdio{.name = std::move(name), .cmd = "tool", .env_keys = std::move(env_keys)};
}
ExtensionConfig platform_config(std::string name) { return ExtensionConfig::Platform{.name = std::move(name)}; }

// A paged tool list with a cursor per page; every request is recorded.
class PagedClient final : public zelvo_mcp::ExtensionClient {
 public:
  std::vector<std::vector<mcp::Tool>> pages;
  // Index of the page whose request fails with a closed transport; unset, no request fails.
  std::optional<std::size_t> fail_at;
  std::vector<std::optional<std::string>> cursors;

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string, std::optional<std::string> cursor, zelvo_common::CancellationToken) override {
    // The cursor is simply the page index in decimal, absent for the first page. With three pages
    // the requests carry nothing, "1" and "2"; the third reply has no next cursor because 2 + 1 <
    // 3 is false.
    const std::size_t page = cursor ? std::stoul(*cursor) : 0;
    // Recorded before the failure check, so a failing request is counted too. The page number has
    // to be read beforehand, as this moves the cursor away.
    cursors.push_back(std::move(cursor));
    if (fail_at && *fail_at == page) co_return std::unexpected(zelvo_mcp::McpRequestError::transport_closed());
    zelvo_mcp::ListToolsResult result;
    result.tools = pages.at(page);
    if (page + 1 < pages.size()) result.next_cursor = std::to_string(page + 1);
    co_return result;
  }
  boost::asio::awaitable<zelvo_mcp::RequestResult<mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext&, std::string, std::optional<Json>, zelvo_common::CancellationToken) override {
    co_return mcp::CallToolResult{};
  }
  std::optional<zelvo_mcp::InitializeResult> get_info() const override { return std::nullopt; }
};

// Runs handlers of `io` until `done` holds, for at most ten seconds.
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  // The condition is tested again after each handler or 20 ms of waiting. Running out of time is
  // not reported, so a caller that depends on the condition has to assert it afterwards.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
}

// Starts of the fake extensions: per key, how often, and how each start ends.
struct FakeStarts {
  // Guards the counts, clients and recorded requests while a start is being noted. The switches
  // that decide the outcome are read without it, so they are set before a start is triggered.
  std::mutex mutex;
  std::map<std::string, int> counts;
  // A key without a client here gets a new FakeClient that offers the single tool "status".
  std::map<std::string, std::shared_ptr<zelvo_mcp::ExtensionClient>> clients;
  std::set<std::string> failing;
  std::set<std::string> declining;
  const config::Config* config = nullptr;  // resolves the started configuration when set
  // While set, starts wait for `gate` to fire.
  bool gated = false;
  // Holds back individual keys, where `gated` holds back every start.
  std::set<std::string> gated_keys;
  // The key whose start opens the gate once it has been made.
  std::optional<std::string> opens_gate;
  zelvo_common::CancellationToken gate;
  std::vector<ExtensionStartRequest> requests;

  // An unknown key reads as 0, because operator[] inserts a zero entry; tests use this to show
  // that nothing was started.
  int count(const std::string& key) {
    std::lock_guard lock(mutex);
    return counts[key];
  }
};

// Notes the start, waits at the gate if told to, then fails, declines or succeeds. Counting comes
// before waiting, which lets a test see that a start is under way while it is still held. Both
// arguments are taken by value so that they live in the coroutine frame across the wait.
boost::asio::awaitable<StartOutcome> fake_start(std::shared_ptr<FakeStarts> starts, ExtensionStartRequest request) {
  std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  {
    // Confined to this block so that the mutex is released before the co_await below. A start
    // suspended with the lock held would block count(), which the tests call while starts are
    // waiting.
    std::lock_guard lock(starts->mutex);
    ++starts->counts[request.key];
    auto recorded = request;
    recorded.manager.reset();  // kept by the manager's starter: holding the manager would be a cycle
    starts->requests.push_back(std::move(recorded));
    client = starts->clients[request.key];
  }
  if (starts->gated || starts->gated_keys.contains(request.key)) co_await starts->gate.cancelled();
  // Opening comes after waiting, so the key that opens the gate must not be gated itself: it would
  // wait for its own signal.
  if (starts->opens_gate == request.key) starts->gate.cancel();
  // Failing is tested before declining, so a key in both sets fails.
  if (starts->failing.contains(request.key))
    co_return StartOutcome(ExtensionError::start_failed("failed to initialize MCP client: no " + request.key));
  if (starts->declining.contains(request.key)) co_return StartOutcome(StartDeclined{});
  if (!client) client = std::make_shared<FakeClient>(std::vector<std::string>{"status"});
  auto resolved = request.config;
  // With a Config set, the result carries what the request resolved to at this moment, and a later
  // lease can compare that with the current settings. Without one, the resolved configuration is
  // just a copy of the requested one. A resolution error becomes the outcome of the start.
  if (starts->config) {
    auto done = extension::resolve_extension_config(request.config, *starts->config);
    if (!done) co_return StartOutcome(done.error());
    resolved = std::move(*done);
  }
  co_return StartOutcome(std::make_shared<const StartedExtension>(StartedExtension{
      .server_info = std::nullopt,
      .config = request.config,
      .resolved_config = std::move(resolved),
      .key = request.key,
      .client = std::move(client),
      .start_cell = extension::make_start_cell(),
  }));
}

class ExtensionManagerTest : public ::testing::Test {
 protected:
  ExtensionManagerTest() {
    // The registry is shared by the whole process and this constructor runs for each test, so both
    // entries are added again every time. Tests rely on "notes" being known as a platform
    // extension and on "plainnames" leaving its tool names without a prefix.
    config::PlatformExtensionRegistry::global().add(
        config::PlatformExtensionInfo{.key = "notes", .name = "notes", .display_name = "Notes"});
    config::PlatformExtensionRegistry::global().add(config::PlatformExtensionInfo{
        .key = "plainnames", .name = "plainnames", .display_name = "Plain", .bare_tool_names = true});
    manager = make_manager();
  }

  // The starter captures `starts` by value, so a start still in progress keeps the recorder alive.
  // The default profile is the terminal one, which is why sessions without a profile of their own
  // report "zelvo-cli".
  std::shared_ptr<ExtensionManager> make_manager(ClientProfile profile = ClientProfile::make(true)) {
    ExtensionManager::Options options;
    options.starter = [s = starts](ExtensionStartRequest request) { return fake_start(s, std::move(request)); };
    options.store = store;
    options.config = &sandbox.config();
    options.default_client = std::move(profile);
    options.provider_manager = provider_manager;
    return std::make_shared<ExtensionManager>(std::move(options));
  }

  // Extensions are persisted one by one in the order given, and that order is the enabled order
  // which the lease and load tests compare with.
  std::string new_session(std::vector<ExtensionConfig> enabled, std::filesystem::path dir = "/work/project") {
    auto created = run_async(session::create_session(*store, dir, "s", session::SessionType::User, config::ZelvoMode::Auto));
    EXPECT_TRUE(created) << created.error().display();
    for (auto& c : enabled) EXPECT_TRUE(run_async(persist_enabled_extension(*store, created->id, c)));
    return created->id;
  }
  // Returns a copy. Tests change its working directory or provider and pass it to
  // lease_for_session, leaving the stored session as it was.
  Session load(const std::string& id) {
    auto s = run_async(session::get_session(*store, id, false));
    EXPECT_TRUE(s);
    return *s;
  }
  std::vector<std::string> stored_names(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : session::enabled_extensions_of(load(id))) out.push_back(c.name());
    return out;
  }
  // A failed lease is recorded as a test failure and replaced by an empty one, so the error case
  // is never dereferenced.
  LeasedExtensions leased(const std::string& id) {
    auto result = run_async(manager->lease_for_session_id(id));
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : LeasedExtensions{};
  }

  // Declaration order is construction order: the store needs the directory, and the provider
  // manager needs the store, the settings and the registry. Destruction runs backwards, so the
  // fixture lets go of the manager before the settings to which its options hold a plain pointer.
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo_testing::TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
  std::shared_ptr<ProviderManager> provider_manager =
      std::make_shared<ProviderManager>(store, sandbox.config(), registry);
  std::shared_ptr<FakeStarts> starts = std::make_shared<FakeStarts>();
  std::shared_ptr<ExtensionManager> manager;
};

TEST_F(ExtensionManagerTest, BuildingALeaseStartsNothingAndABuildWithoutChangeReusesEveryInstance) {
  // "Files" becomes the key "files", yet the instances keep the enabled order, git first, instead
  // of being sorted by key.
  const auto id = new_session({stdio("git"), stdio("Files")});
  auto first = leased(id);
  ASSERT_EQ(first.instances.size(), 2u);
  EXPECT_EQ(first.instances[0]->key(), "git");
  EXPECT_EQ(first.instances[1]->key(), "files");
  // A null outcome means that no start has been attempted, which is different from a start that
  // failed.
  EXPECT_EQ(first.instances[0]->outcome(), nullptr);
  EXPECT_EQ(starts->count("git"), 0);

  // Asking for the running extension is what triggers the start. Only git is asked, so the second
  // lease has to reuse one started and one unstarted instance.
  auto running = run_async(first.instances[0]->running_extension());
  ASSERT_NE(running, nullptr);
  auto second = leased(id);
  ASSERT_EQ(second.instances.size(), 2u);
  EXPECT_EQ(second.instances[0], first.instances[0]);
  EXPECT_EQ(second.instances[1], first.instances[1]);
  // The same pointer as before: the second lease hands out the extension that is already running,
  // and the count stays at 1.
  EXPECT_EQ(run_async(second.instances[0]->running_extension()), running);
  EXPECT_EQ(starts->count("git"), 1);
  EXPECT_GT(second.lease_number, first.lease_number);
  EXPECT_GE(first.lease_number, 1u);

  // The request carries the session's scope and profile.
  ASSERT_EQ(starts->requests.size(), 1u);
  EXPECT_EQ(starts->requests[0].session_id, id);
  ASSERT_TRUE(starts->requests[0].scope);
  EXPECT_EQ(starts->requests[0].scope->working_dir, "/work/project");
  EXPECT_EQ(starts->requests[0].client->name, "zelvo-cli");
}

TEST_F(ExtensionManagerTest, ASessionWithoutEnabledSetGetsNoInstancesAndItsPreviousSetGoes) {
  const auto id = new_session({stdio("git")});
  auto first = leased(id);
  ASSERT_EQ(first.instances.size(), 1u);
  // Held weakly so that the test itself does not keep the instance alive. Once `first` is emptied
  // below, expiry after the next lease shows that the manager has dropped its own reference as
  // well.
  std::weak_ptr<ExtensionInstance> old = first.instances[0];
  ASSERT_TRUE(run_async(remove_enabled_extension(*store, id, "git")));
  first = {};
  EXPECT_TRUE(leased(id).instances.empty());
  EXPECT_TRUE(old.expired());
}

TEST_F(ExtensionManagerTest, ConcurrentFirstStartsStartOnceAndShareTheOutcome) {
  const auto id = new_session({stdio("git")});
  auto instance = leased(id).instances.at(0);
  // Without the gate the first start could finish before the second is requested, and the test
  // would no longer cover two callers waiting on one start.
  starts->gated = true;
  boost::asio::io_context io;
  std::shared_ptr<const StartOutcome> a;
  std::shared_ptr<const StartOutcome> b;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { a = co_await instance->start(); },
                        boost::asio::detached);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { b = co_await instance->start(); },
                        boost::asio::detached);
  // Spawned last on a context run by one thread, so both start calls are issued before the gate
  // opens.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    starts->gate.cancel();
    co_return;
  }, boost::asio::detached);
  io.run();
  ASSERT_NE(a, nullptr);
  // Compares pointers: both callers receive the same outcome object, not two equal ones.
  EXPECT_EQ(a, b);
  EXPECT_EQ(starts->count("git"), 1);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const StartedExtension>>(*a));
}

TEST_F(ExtensionManagerTest, AFailedStartIsLoggedOnceAndKeptWhileTheOtherExtensionsGoOn) {
  starts->failing.insert("broken");
  const auto id = new_session({stdio("broken"), stdio("git")});
  // The capture has to exist before the first start, since the warning is written when the start
  // fails and not when its result is read.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension"), spdlog::level::warn);
  const auto session = load(id);
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this statement. That is long enough because run_async returns only with the result.
  auto lease = run_async([&]() -> boost::asio::awaitable<AgentResult<std::shared_ptr<ExtensionLease>>> {
    auto built = co_await manager->build_session_lease(session);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return std::make_shared<ExtensionLease>(std::move(*built));
  }());
  ASSERT_TRUE(lease) << lease.error().message;
  // This starts both extensions; the broken one is left out of the list and does not make the call
  // fail.
  const auto running = run_async((*lease)->running_extensions());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]->key, "git");
  // The fake client's tool "status" appears under the extension key and two underscores.
  EXPECT_NE(run_async((*lease)->list_tools())->get("git__status"), nullptr);

  // Fetched from the manager's registered set, so these queries reach the instance that already
  // failed. They read the kept outcome, which is why the count and the number of warnings both
  // stay at 1.
  auto broken = run_async(manager->session_instances(id)).at(0);
  auto result = run_async(broken->load_result());
  EXPECT_EQ(result, (ExtensionLoadResult{"broken", false, "failed to initialize MCP client: no broken"}));
  EXPECT_EQ(run_async(broken->running_extension()), nullptr);
  EXPECT_EQ(starts->count("broken"), 1);
  std::size_t warnings = 0;
  for (const auto& line : log.lines())
    if (line.find("failed to start extension") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ExtensionManagerTest, LoadingASessionReportsEveryStartInEnabledOrderWhateverOrderTheyFinishIn) {
  starts->failing.insert("broken");
  starts->declining.insert("quiet");
  // git finishes only after broken has failed: the starts run side by side.
  starts->gated_keys.insert("git");
  // If the starts ran one after another, git would wait for a gate that only the later broken
  // start opens, and the load would never finish.
  starts->opens_gate = "broken";
  const auto id = new_session({stdio("git"), stdio("broken"), stdio("quiet")});
  auto results = run_async(manager->load_session_extensions(id));
  ASSERT_TRUE(results) << results.error().message;
  // The broken start ends before git does, yet git is still reported first. A declined start
  // appears as a success without an error text.
  EXPECT_EQ(*results, (std::vector<ExtensionLoadResult>{{"git", true, std::nullopt},
                                                        {"broken", false, "failed to initialize MCP client: no broken"},
                                                        {"quiet", true, std::nullopt}}));
  // An empty enabled set gives an empty result, while an unknown session id is an error.
  EXPECT_TRUE(run_async(manager->load_session_extensions(new_session({})))->empty());
  EXPECT_FALSE(run_async(manager->load_session_extensions("nope")));
}

TEST_F(ExtensionManagerTest, ADeclinedStartLoadsAsSuccessWithoutARunningExtension) {
  starts->declining.insert("quiet");
  const auto id = new_session({stdio("quiet")});
  auto instance = leased(id).instances.at(0);
  // The success flag alone does not promise a client. Code that needs one has to check
  // running_extension for null, as the next line does.
  EXPECT_EQ(run_async(instance->load_result()), (ExtensionLoadResult{"quiet", true, std::nullopt}));
  EXPECT_EQ(run_async(instance->running_extension()), nullptr);
}

TEST_F(ExtensionManagerTest, AnInstanceOutlivingItsManagerFailsToStart) {
  const auto id = new_session({stdio("git")});
  auto instance = leased(id).instances.at(0);
  // The instance does not keep its manager alive, so this releases the last owner. The start then
  // fails before it reaches the starter, which the count of 0 confirms.
  manager.reset();
  auto result = run_async(instance->load_result());
  EXPECT_EQ(result.error, "the extension manager is gone");
  EXPECT_EQ(starts->count("git"), 0);
}

TEST_F(ExtensionManagerTest, RevisionChangesReplaceOnlyInstancesThatNoLongerResolveTheSame) {
  // Cleared so that a GH_TOKEN from the surrounding environment plays no part; the value is meant
  // to come from the sandbox's secrets.
  platform::ScopedEnv unset("GH_TOKEN", std::nullopt);
  // Makes fake_start resolve env keys against these settings. Otherwise a changed secret would not
  // show in the resolved configuration recorded for git.
  starts->config = &sandbox.config();
  ASSERT_TRUE(sandbox.config().set_secret("GH_TOKEN", std::string("one")));
  starts->failing.insert("broken");
  // One extension for each state a revision change can meet: git has started, idle never starts
  // and broken has failed.
  const auto id = new_session({stdio("git", {"GH_TOKEN"}), stdio("idle"), stdio("broken")});
  auto first = leased(id);
  ASSERT_NE(run_async(first.instances[0]->running_extension()), nullptr);
  run_async(first.instances[2]->start());

  // A write that leaves the resolved configuration as it was.
  ASSERT_TRUE(sandbox.config().set_secret("OTHER", std::string("x")));
  auto second = leased(id);
  EXPECT_EQ(second.instances[0], first.instances[0]);
  // A reused instance is moved up to the current revision. A newer revision by itself is therefore
  // no reason to restart an extension.
  EXPECT_EQ(first.instances[0]->confirmed_generation(), sandbox.config().revision());
  EXPECT_EQ(second.instances[1], first.instances[1]);  // never started: current
  EXPECT_EQ(first.instances[1]->confirmed_generation(), sandbox.config().revision());
  EXPECT_NE(second.instances[2], first.instances[2]);  // failed: current only at its own revision

  // Now the resolution differs: git started with "one" and would resolve to "two", so the lease
  // holds a new, unstarted instance. idle has nothing resolved to compare and survives this write
  // too.
  ASSERT_TRUE(sandbox.config().set_secret("GH_TOKEN", std::string("two")));
  auto third = leased(id);
  EXPECT_NE(third.instances[0], first.instances[0]);
  EXPECT_EQ(third.instances[0]->outcome(), nullptr);
  EXPECT_EQ(third.instances[1], first.instances[1]);
}

TEST_F(ExtensionManagerTest, AFailedInstanceIsReusedUntilTheRevisionMoves) {
  starts->failing.insert("broken");
  const auto id = new_session({stdio("broken")});
  auto first = leased(id);
  run_async(first.instances[0]->start());
  // No setting was written after the failure, so the revision is unchanged and the failed instance
  // comes back without another attempt.
  EXPECT_EQ(leased(id).instances[0], first.instances[0]);
  EXPECT_EQ(starts->count("broken"), 1);
}

TEST_F(ExtensionManagerTest, TwoNamesWithOneKeyFailTheBuildNamingTheLaterOne) {
  const auto id = new_session({stdio("github")});
  auto before = leased(id);
  // The store's change rule refuses duplicates, so they go in as one write of the whole set.
  ASSERT_TRUE(run_async(session::store_update_extension_data(
      *store, id, [](session::ExtensionData& data) -> session::StoreResult<void> {
        // "Git Hub" loses its space and capitals when turned into a key and collides with
        // "github". The error names the second entry by its display spelling, not by the shared
        // key.
        session::EnabledExtensionsState state{{stdio("github"), stdio("Git Hub")}};
        EXPECT_TRUE(state.to_extension_data(data));
        return {};
      })));
  auto failed = run_async(manager->lease_for_session_id(id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid config: extension 'Git Hub' appears twice in the selection");
  // A failed build leaves the registered set as the last successful lease made it.
  EXPECT_EQ(run_async(manager->session_instances(id)), before.instances);
}

TEST_F(ExtensionManagerTest, AMissingSessionFailsWithTheStoresError) {
  auto failed = run_async(manager->lease_for_session_id("nope"));
  ASSERT_FALSE(failed);
  // The store's failure keeps its kind on the way through, so a caller can tell a missing session
  // from an invalid configuration.
  EXPECT_EQ(failed.error().kind, AgentError::Kind::NotFound);
  EXPECT_FALSE(run_async(manager->enabled_extension_configs("nope")));
}

TEST_F(ExtensionManagerTest, AChangedWorkingDirectoryReplacesScopedInstancesButNotPlatformOnes) {
  const auto id = new_session({stdio("git"), platform_config("Notes")});
  auto first = leased(id);
  // An instance without a scope is not tied to a working directory, which is why it survives the
  // move below.
  EXPECT_FALSE(first.instances[1]->scope());
  auto session = load(id);
  // Changed on the loaded copy only. Leasing by id would read the stored "/work/project" again, so
  // the test passes the session itself.
  session.working_dir = "/work/other/";
  auto moved = run_async(manager->lease_for_session(session));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->instances[0], first.instances[0]);
  // The scope keeps the path as it was given, separator included; trailing separators are ignored
  // only when paths are compared.
  EXPECT_EQ(moved->instances[0]->scope()->working_dir, "/work/other/");
  EXPECT_EQ(moved->instances[1], first.instances[1]);
  // A trailing separator does not count as a change.
  session.working_dir = "/work/other";
  auto same = run_async(manager->lease_for_session(session));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->instances[0], moved->instances[0]);
}

TEST_F(ExtensionManagerTest, AProviderThatKeepsItsOwnContextGetsOnlyInProcessExtensions) {
  providers::ProviderRegistryEntry entry;
  entry.metadata.name = "outside";
  // This flag narrows the lease. Of the four enabled extensions, git runs as a separate command
  // and remote is reached over HTTP, so both are left out; notes and memory remain in their
  // enabled order.
  entry.manages_own_context = true;
  registry->insert_entry(std::move(entry));
  const auto id = new_session({stdio("git"), platform_config("notes"),
                               ExtensionConfig::Builtin{.name = "memory"},
                               ExtensionConfig::StreamableHttp{.name = "remote", .uri = "http://127.0.0.1:9/mcp"}});
  auto session = load(id);
  // Set on the loaded copy, so the provider is looked up by name when the lease is built and the
  // stored session stays unchanged.
  session.provider_name = "outside";
  auto result = run_async(manager->lease_for_session(session));
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::string> keys;
  for (const auto& i : result->instances) keys.push_back(i->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"notes", "memory"}));
  // An unknown provider only counts as one that does not.
  session.provider_name = "unregistered";
  EXPECT_EQ(run_async(manager->lease_for_session(session))->instances.size(), 4u);
}

TEST_F(ExtensionManagerTest, ClientProfilesDecideMatchingAndTheMcpAppFlag) {
  const auto id = new_session({stdio("git"), platform_config("notes")});
  auto cli = leased(id);
  EXPECT_FALSE(cli.mcp_apps);
  EXPECT_EQ(cli.client->name, "zelvo-cli");

  // Applies to this session id alone: the last check finds "other" still on the default profile.
  manager->insert_client(id, ClientProfile::make(false));
  EXPECT_EQ(manager->get_client(id)->name, "zelvo-desktop");
  auto desktop = leased(id);
  EXPECT_TRUE(desktop.mcp_apps);
  // The configuration and directory are the same in both leases, so the client profile is what
  // forces the replacement.
  EXPECT_NE(desktop.instances[0], cli.instances[0]);  // another front end: another instance
  EXPECT_EQ(desktop.instances[1], cli.instances[1]);  // unscoped: any front end

  EXPECT_EQ(manager->get_client("other")->name, "zelvo-cli");
}

struct ProfileCase {
  // Used as the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  bool terminal;
  // Absent when the client declared nothing, in which case name and app support follow from
  // `terminal`.
  std::optional<DeclaredClient> declared;
  std::string expected_name;
  bool expected_mcp_apps;
};

class ClientProfileCases : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ClientProfileCases, NameAndMcpApps) {
  const auto& c = GetParam();
  const auto profile = ClientProfile::make(c.terminal, c.declared);
  EXPECT_EQ(profile.name, c.expected_name);
  EXPECT_EQ(profile.mcp_apps, c.expected_mcp_apps);
  // The stored flag and the computed answer have to agree for every row.
  EXPECT_EQ(profile.supports_mcp_apps(), c.expected_mcp_apps);
}

// The terminal flag sets the default name and app support. Declared capabilities override the
// latter only when marked authoritative: NotAuthoritative lists the UI entry and still gets false,
// AuthoritativeEmpty takes support away from a desktop client, and DeclaredUi gives it to a
// terminal one. CaseDiffers shows that the capability name is compared with regard to case.
INSTANTIATE_TEST_SUITE_P(
    ExtensionManager, ClientProfileCases,
    ::testing::Values(
        ProfileCase{"Terminal", true, std::nullopt, "zelvo-cli", false},
        ProfileCase{"Desktop", false, std::nullopt, "zelvo-desktop", true},
        ProfileCase{"AuthoritativeEmpty", false, DeclaredClient{.capabilities_authoritative = true}, "zelvo-desktop",
                    false},
        ProfileCase{"NotAuthoritative", true,
                    DeclaredClient{.capabilities = {{"io.modelcontextprotocol/ui", Json::object()}}}, "zelvo-cli",
                    false},
        ProfileCase{"DeclaredUi", true,
                    DeclaredClient{.name = "ide",
                                   .capabilities = {{"io.modelcontextprotocol/ui", Json::object()}},
                                   .capabilities_authoritative = true},
                    "ide", true},
        ProfileCase{"CaseDiffers", false,
                    DeclaredClient{.capabilities = {{"io.modelcontextprotocol/UI", Json::object()}},
                                   .capabilities_authoritative = true},
                    "zelvo-desktop", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionManagerProfiles, CapabilityMapsCompareWithoutOrder) {
  DeclaredClient a{.capabilities = {{"x", Json{{"v", 1}}}, {"y", Json::object()}}};
  DeclaredClient b{.capabilities = {{"y", Json::object()}, {"x", Json{{"v", 1}}}}};
  EXPECT_EQ(a, b);
  // Index 1 of `b` is "x", whose value goes from 1 to 2. The names still agree, so the values must
  // be part of the comparison.
  b.capabilities[1].second = Json{{"v", 2}};
  EXPECT_NE(a, b);
}

TEST_F(ExtensionManagerTest, WorkingDirectoryFallsBackToTheEnvironmentEvenWhenEmpty) {
  // Set but empty is not the same as unset: the fallback accepts the empty value, and the instance
  // gets a scope with an empty path.
  platform::ScopedEnv empty("ZELVO_WORKING_DIR", "");
  // The empty first argument leaves the instance without a manager, which is enough here because
  // it is never started.
  ExtensionInstance instance({}, "s", stdio("git"), std::nullopt, std::nullopt,
                             std::make_shared<const ClientProfile>(ClientProfile::make(true)), 0);
  ASSERT_TRUE(instance.scope());
  EXPECT_EQ(instance.scope()->working_dir, std::filesystem::path());
  // A name that differs from a registry key only in case is unscoped.
  ExtensionInstance notes({}, "s", ExtensionConfig::Builtin{.name = "NOTES"}, "/w", "c",
                          std::make_shared<const ClientProfile>(ClientProfile::make(true)), 0);
  EXPECT_FALSE(notes.scope());
  // Directory, container and profile all differ from those the instance was built with. It still
  // matches, since only the configuration counts for an unscoped instance.
  EXPECT_TRUE(extension_config_matches(notes, ExtensionConfig::Builtin{.name = "NOTES"}, "/x", std::nullopt,
                                       ClientProfile::make(false)));
}

TEST(ExtensionManagerMatching, ScopeContainerAndProfileDecideForScopedInstances) {
  const auto cli = std::make_shared<const ClientProfile>(ClientProfile::make(true));
  ExtensionInstance instance({}, "a", stdio("git"), "/w/p", std::string("box"), cli, 0);
  // Passing no directory matches even though the instance is scoped to "/w/p".
  EXPECT_TRUE(extension_config_matches(instance, stdio("git"), std::nullopt, std::string("box"), *cli));
  // Paths are compared in normalised form: the doubled and the trailing separator disappear,
  // leaving "/w/p".
  EXPECT_TRUE(extension_config_matches(instance, stdio("git"), "/w//p/", std::string("box"), *cli));
  // From here on each line changes one argument of a matching call: directory, container, profile
  // and finally the env keys. Each change alone is enough to prevent a match.
  EXPECT_FALSE(extension_config_matches(instance, stdio("git"), "/w/q", std::string("box"), *cli));
  EXPECT_FALSE(extension_config_matches(instance, stdio("git"), "/w/p", std::nullopt, *cli));
  EXPECT_FALSE(extension_config_matches(instance, stdio("git"), "/w/p", std::string("box"), ClientProfile::make(false)));
  EXPECT_FALSE(extension_config_matches(instance, stdio("git", {"K"}), "/w/p", std::string("box"), *cli));
}

// --- tool listing ------------------------------------------------------------------------------

std::shared_ptr<const StartedExtension> started_with(std::shared_ptr<zelvo_mcp::ExtensionClient> client,
                                                     ExtensionConfig config) {
  // Builds the result of a start directly, with no manager or starter involved. Requested and
  // resolved configuration are the same, and the new start cell lets a test signal a changed tool
  // list itself.
  auto key = config.key();
  return std::make_shared<const StartedExtension>(StartedExtension{.server_info = std::nullopt,
                                                                   .config = config,
                                                                   .resolved_config = config,
                                                                   .key = std::move(key),
                                                                   .client = std::move(client),
                                                                   .start_cell = extension::make_start_cell()});
}

std::vector<std::string> names_of(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST_F(ExtensionManagerTest, ToolsArePrefixedMarkedFilteredAndFetchedPageByPage) {
  auto client = std::make_shared<PagedClient>();
  mcp::Tool with_meta{.name = "log"};
  // The tool arrives with metadata of its own, including a wrong owner, to show what the listing
  // keeps and what it overwrites.
  with_meta.meta = Json{{"ui", {{"visibility", {"model"}}}}, {"zelvo_extension", "stale"}};
  client->pages = {{mcp::Tool{.name = "status"}, mcp::Tool{.name = "Status"}},
                   {with_meta},
                   {mcp::Tool{.name = "diff"}}};
  // The filter compares the server's own tool names, before the prefix is added and with regard to
  // case. "Status" on the first page is therefore dropped while "status" stays.
  auto config = ExtensionConfig::Stdio{.name = "git", .cmd = "git", .available_tools = {"status", "log", "diff"}};
  auto running = started_with(client, config);
  auto tools = run_async(list_extension_tools("a", running));
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"git__status", "git__log", "git__diff"}));
  // One listing costs three requests, so the counts below rise in steps of three whenever the list
  // is really fetched.
  EXPECT_EQ(client->cursors, (std::vector<std::optional<std::string>>{std::nullopt, "1", "2"}));
  EXPECT_EQ(tools->at(0).meta, (Json{{"zelvo_extension", "git"}}));
  // The "ui" entry survives and "stale" is replaced by "git": the owner is set by the listing and
  // is not taken from the server.
  EXPECT_EQ(tools->at(1).meta, (Json{{"ui", {{"visibility", {"model"}}}}, {"zelvo_extension", "git"}}));

  // Cached for the same session until the tool list changes; another session fetches anew.
  EXPECT_EQ(run_async(list_extension_tools("a", running)), tools);
  EXPECT_EQ(client->cursors.size(), 3u);
  run_async(list_extension_tools("b", running));
  EXPECT_EQ(client->cursors.size(), 6u);
  // The session's second request is answered from the cache, so the count stays at 6.
  auto for_b = run_async(list_extension_tools("b", running));
  EXPECT_EQ(client->cursors.size(), 6u);
  // A changed cell value makes the cached list out of date. Nothing else about `running` is
  // altered, so the rise from 6 to 9 requests comes from this line alone.
  running->start_cell->fetch_add(1);
  EXPECT_NE(run_async(list_extension_tools("b", running)), for_b);
  EXPECT_EQ(client->cursors.size(), 9u);
}

TEST_F(ExtensionManagerTest, AFailingPageEndsTheListingWithWhatCameBefore) {
  auto client = std::make_shared<PagedClient>();
  client->pages = {{mcp::Tool{.name = "one"}}, {mcp::Tool{.name = "two"}}};
  // Index 1 is the second page, so "one" has already arrived when the request fails and is what
  // the listing returns.
  client->fail_at = 1;
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::agents::extension"), spdlog::level::warn);
  auto running = started_with(client, stdio("flaky"));
  auto tools = run_async(list_extension_tools("a", running));
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"flaky__one"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Failed to list tools"), std::string::npos);
  EXPECT_NE(log.lines()[0].find("Transport closed"), std::string::npos);
  // The partial list is cached like a complete one.
  run_async(list_extension_tools("a", running));
  // One request that succeeded and one that failed. A second listing that retried would have
  // raised this number.
  EXPECT_EQ(client->cursors.size(), 2u);
}

TEST_F(ExtensionManagerTest, UnprefixedPlatformToolsKeepTheirNames) {
  auto client = std::make_shared<FakeClient>(std::vector<std::string>{"status"});
  auto tools = run_async(list_extension_tools("a", started_with(client, platform_config("plainnames"))));
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"status"}));
  // The name is matched to the registry key without regard to case, for built-in as well as
  // platform configurations. A stdio extension of the same name keeps its prefix, as the next line
  // shows.
  EXPECT_TRUE(has_bare_tool_names(ExtensionConfig::Builtin{.name = "PlainNames"}));
  EXPECT_FALSE(has_bare_tool_names(stdio("plainnames")));
}

// --- release ---------------------------------------------------------------------------------------

TEST_F(ExtensionManagerTest, ReleasingASessionForgetsItsInstancesPendingAddsAndProfileOnly) {
  const auto a = new_session({stdio("git")});
  // Nothing is enabled here, so an instance registered for this session later can only come from
  // the add below.
  const auto b = new_session({});
  auto first = leased(a);
  manager->insert_client(a, ClientProfile::make(false));

  // Two adds in progress, one per session, of the same key.
  starts->gated = true;
  boost::asio::io_context io;
  ExtensionResult add_a;
  ExtensionResult add_b;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    add_a = co_await manager->save_extension_state(a, stdio("files"));
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    add_b = co_await manager->save_extension_state(b, stdio("files"));
  }, boost::asio::detached);
  // Both reach the gated start; the session reads finish on the store's own threads.
  run_until(io, [&] { return starts->count("files") == 2; });
  // run_until also returns on a timeout, so the state that the rest of the test needs is asserted
  // here.
  ASSERT_EQ(starts->count("files"), 2);
  ASSERT_NE(run_async(manager->pending_instance(a, "files")), nullptr);

  // Releases one session while its add is still waiting. The pending entry with the same key in
  // the other session has to remain, so the entries are kept apart by session.
  run_async(manager->release_session(a));
  EXPECT_TRUE(run_async(manager->session_instances(a)).empty());
  EXPECT_EQ(run_async(manager->pending_instance(a, "files")), nullptr);
  EXPECT_NE(run_async(manager->pending_instance(b, "files")), nullptr);
  // The desktop profile set above is gone and the manager's default applies again.
  EXPECT_EQ(manager->get_client(a)->name, "zelvo-cli");

  starts->gate.cancel();
  // An io_context that has run out of work stays stopped, and run() would then return at once
  // without resuming the waiting adds.
  io.restart();
  io.run();
  EXPECT_TRUE(add_a);  // stored, but its pending entry was gone: not registered
  EXPECT_TRUE(add_b);
  // The release wins over the add: a start that finishes late does not bring the instance back
  // into the released session.
  EXPECT_TRUE(run_async(manager->session_instances(a)).empty());
  EXPECT_EQ(run_async(manager->session_instances(b)).size(), 1u);

  // A new lease starts from nothing; releasing twice or an unknown id is harmless.
  EXPECT_NE(leased(a).instances.at(0), first.instances.at(0));
  run_async(manager->release_session(a));
  run_async(manager->release_session(a));
  run_async(manager->release_session("never"));
  EXPECT_EQ(run_async(manager->session_instances(b)).size(), 1u);
}

// --- adding single extensions ----------------------------------------------------------------------

TEST_F(ExtensionManagerTest, AddingReusesARunningInstanceAndReplacesAChangedOne) {
  const auto id = new_session({stdio("git")});
  auto first = leased(id);
  ASSERT_NE(run_async(first.instances[0]->running_extension()), nullptr);

  // The configuration is equal and the instance is running, so the add succeeds without a second
  // start and keeps the registered object.
  ASSERT_TRUE(run_async(manager->save_extension_state(id, stdio("git"))));
  EXPECT_EQ(starts->count("git"), 1);
  EXPECT_EQ(run_async(manager->session_instances(id)).at(0), first.instances[0]);

  ASSERT_TRUE(run_async(manager->save_extension_state(id, stdio("files"))));
  // "Git" has the same key as "git", so this replaces that extension and does not add a third. The
  // different name and command make the configurations unequal, which forces a new start.
  auto changed = ExtensionConfig::Stdio{.name = "Git", .cmd = "git2"};
  ASSERT_TRUE(run_async(manager->save_extension_state(id, changed)));
  EXPECT_EQ(starts->count("git"), 2);
  // The replacement takes the place of the old entry, ahead of files, although it was added last.
  EXPECT_EQ(stored_names(id), (std::vector<std::string>{"Git", "files"}));
  auto registered = run_async(manager->session_instances(id));
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0]->config(), ExtensionConfig(changed));
  // Once an add is finished its pending entry is removed; a later add finds only the registered
  // instance.
  EXPECT_EQ(run_async(manager->pending_instance(id, "git")), nullptr);
}

TEST_F(ExtensionManagerTest, AFailedAddChangesNothingAndTheNextAddStartsAfresh) {
  starts->failing.insert("broken");
  const auto id = new_session({});
  auto failed = run_async(manager->save_extension_state(id, stdio("broken")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExtensionError::StartFailed>());
  EXPECT_EQ(failed.error().display(), "failed to initialize MCP client: no broken");
  // Nothing is stored or registered because the start comes first and the add stops when it fails.
  EXPECT_TRUE(stored_names(id).empty());
  EXPECT_TRUE(run_async(manager->session_instances(id)).empty());
  EXPECT_FALSE(run_async(manager->save_extension_state(id, stdio("broken"))));
  // Unlike a failed instance held by a lease, a failed add is not remembered: the second call
  // makes its own attempt.
  EXPECT_EQ(starts->count("broken"), 2);
}

TEST_F(ExtensionManagerTest, AddingToAnUnknownSessionFailsBeforeAnythingStarts) {
  auto failed = run_async(manager->save_extension_state("nope", stdio("git")));
  ASSERT_FALSE(failed);
  // Only the beginning is compared; the full text is printed if the check fails.
  EXPECT_TRUE(failed.error().display().starts_with("error during extension setup: Session not found")) << failed.error().display();
  // The session is looked up before the start, so an unknown id costs no launch.
  EXPECT_EQ(starts->count("git"), 0);
}

TEST_F(ExtensionManagerTest, TwoConcurrentAddsOfOneExtensionStartItOnce) {
  const auto id = new_session({});
  // Keeps the first start open so that the second add has the chance to arrive while it is in
  // progress.
  starts->gated = true;
  boost::asio::io_context io;
  ExtensionResult first;
  ExtensionResult second;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    first = co_await manager->save_extension_state(id, stdio("git"));
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    second = co_await manager->save_extension_state(id, stdio("git"));
  }, boost::asio::detached);
  // The first add holds the start; whatever the second finds (the pending or the registered
  // instance), it shares that start.
  run_until(io, [&] { return starts->count("git") == 1; });
  starts->gate.cancel();
  io.run();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Both calls report success, yet there is one start, one registered instance and one stored
  // name.
  EXPECT_EQ(starts->count("git"), 1);
  EXPECT_EQ(run_async(manager->session_instances(id)).size(), 1u);
  EXPECT_EQ(stored_names(id), (std::vector<std::string>{"git"}));
}

// --- records -------------------------------------------------------------------------------------------

TEST(ExtensionManagerRecords, LoopbackRemoteExtensionsAreThoseOnLoopbackAddresses) {
  const auto remote = [](std::string uri) { return ExtensionConfig::StreamableHttp{.name = "r", .uri = std::move(uri)}; };
  for (const char* uri : {"http://127.0.0.2/mcp", "https://127.0.0.1:8443/x", "http://[::1]:9000/mcp"})
    EXPECT_TRUE(is_loopback_remote_extension(remote(uri))) << uri;
  // The host has to be a loopback address written as such: "localhost" is a name, and the
  // IPv4-mapped IPv6 form is not accepted either. A string that is no URL gives false instead of
  // an error.
  for (const char* uri : {"http://localhost/mcp", "http://[::ffff:127.0.0.1]/", "http://10.0.0.1/", "not a url"})
    EXPECT_FALSE(is_loopback_remote_extension(remote(uri))) << uri;
  // The name looks like a loopback address, but only the URI of a remote extension is considered.
  EXPECT_FALSE(is_loopback_remote_extension(stdio("127.0.0.1")));
}

}  // namespace
}  // namespace zelvo::agents
