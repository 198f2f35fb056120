/*
 * Exercises ProviderManager and the session services built on it, with scripted providers in place
 * of real ones. Each registered kind has a Kind record that steers its constructor and logs what
 * it was asked, so a test requests a provider for a session, then checks how often it was built
 * and what it was told. Shared kinds yield one provider for many sessions; per-session kinds fill
 * one slot per session. Later tests add a session store in a sandbox directory and compare the
 * stored record before and after a call. Settings come from a sandboxed configuration and scoped
 * environment variables, so their scope decides which calls see them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/core/agent_error_printer.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/services/agent_configuration.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/init.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

using namespace zelvo::agents;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
namespace pt = zelvo_provider_types;
namespace fs = std::filesystem;
using zelvo::config::ExtensionConfig;
using zelvo::config::ZelvoMode;
using zelvo_testing::LogCapture;
using zelvo::providers::ProviderCreation;
using zelvo::providers::ProviderRegistry;
using zelvo::providers::ProviderRegistryEntry;
using zelvo::session::Session;
using zelvo_testing::run_async;

namespace {

// A provider that records the model selections and modes it is told, and refuses those it is set
// up to refuse.
class TestProvider : public zelvo::test_support::ScriptedProvider {
 public:
  // Copied into a provider when it is constructed, so changing a kind's behaviour afterwards
  // affects later builds and not the instances already made.
  struct Behaviour {
    // The text becomes the message of the request_failed error; unset means selections are
    // accepted.
    std::optional<std::string> refuse_selection;
    std::vector<ZelvoMode> refused_modes;
    // Returned as is by thinking_effort_state(). A value marks the provider as managing its own
    // effort, which changes what persist_provider_config stores.
    std::optional<pt::ThinkingEffortState> effort_state;
  };

  TestProvider(std::string name, Behaviour behaviour)
      : ScriptedProvider(std::move(name)), behaviour_(std::move(behaviour)) {}

  // The selection is recorded before the refusal is decided, so a refused call still shows up in
  // selections().
  pt::ProviderResult<void> apply_model_selection(const pt::ModelConfig& model) const override {
    {
      // The inner block releases the lock before the coroutine finishes, so the mutex is not held
      // across co_return.
      std::lock_guard lock(mutex_);
      selections_.push_back(model);
    }
    if (behaviour_.refuse_selection) co_return std::unexpected(pt::ProviderError::request_failed(*behaviour_.refuse_selection));
    co_return std::expected<void, pt::ProviderError>{};
  }
  // Like the selection, the mode is logged first and may be refused afterwards. The session id is
  // copied into a string because the view need not outlive the call.
  pt::ProviderResult<void> update_mode(std::string_view session_id, ZelvoMode mode) const override {
    {
      std::lock_guard lock(mutex_);
      modes_.emplace_back(std::string(session_id), mode);
    }
    if (std::ranges::find(behaviour_.refused_modes, mode) != behaviour_.refused_modes.end()) {
      co_return std::unexpected(pt::ProviderError::request_failed("mode refused"));
    }
    co_return std::expected<void, pt::ProviderError>{};
  }
  std::optional<pt::ThinkingEffortState> thinking_effort_state() const override { return behaviour_.effort_state; }

  // Returns a copy made under the lock, so a test can keep the result and compare it with a later
  // one while the provider goes on recording.
  std::vector<pt::ModelConfig> selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
  }
  std::vector<std::pair<std::string, ZelvoMode>> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }

 private:
  Behaviour behaviour_;
  // Mutable, like the two lists below, because the overridden provider calls are const and still
  // have to record.
  mutable std::mutex mutex_;
  mutable std::vector<pt::ModelConfig> selections_;
  mutable std::vector<std::pair<std::string, ZelvoMode>> modes_;
};

// A provider kind of the test registry and what its constructor was asked.
struct Kind {
  // per_session becomes the entry's uses_working_dir flag. This and the next two fields are copied
  // into the registry entry by add_kind, so changing them afterwards has no effect on the
  // registered kind.
  bool per_session = false;
  bool toolshim = false;
  std::string default_model;
  TestProvider::Behaviour behaviour;
  // Read at each construction through a pointer to this record, so a test can set or reset it
  // between requests to make a kind fail and recover.
  std::optional<std::string> construction_error;
  // Suspensions inside each construction, so that concurrent requests get in between.
  int yields = 0;

  // Counts constructor calls, including those that end in an error: one failure followed by one
  // success gives 2.
  int built = 0;
  std::vector<std::vector<std::string>> extensions;
  std::vector<std::optional<fs::path>> dirs;
  // Weak pointers, so that this log does not keep a provider alive and expired() tells whether the
  // manager and the other holders have let go of it.
  std::vector<std::weak_ptr<TestProvider>> made;
};

ExtensionConfig builtin(std::string name) {
  ExtensionConfig::Builtin b;
  b.name = std::move(name);
  return b;
}

pt::ModelConfig named(std::string name) {
  pt::ModelConfig c;
  c.model_name = std::move(name);
  return c;
}

// Gives each test its own store, registry and manager, with two kinds ready: "hosted", which is
// shared, and "agent", which is per-session and sets the toolshim flag.
class ProviderManagerTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so the manager already has the registry when the kinds
  // go in. Both share one registry object, which is why tests can also add kinds later.
  ProviderManagerTest() {
    add_kind("hosted", {});
    add_kind("agent", {.per_session = true, .toolshim = true});
  }

  // Stores the record, then registers an entry whose constructor reports back to it. The returned
  // reference stays valid while other kinds are added, because std::map does not move its
  // elements.
  Kind& add_kind(const std::string& name, Kind kind) {
    auto& k = kinds_[name] = std::move(kind);
    ProviderRegistryEntry entry;
    entry.metadata.name = name;
    entry.metadata.default_model = k.default_model;
    entry.uses_working_dir = k.per_session;
    entry.toolshim = k.toolshim;
    // The constructor keeps this pointer, so kinds_ must outlive any construction that runs
    // through the registry.
    Kind* state = &k;
    // This lambda is a coroutine and reads its captures from the closure object, also after a
    // suspension. The closure stored in the entry therefore has to stay alive until a construction
    // has finished.
    entry.constructor = [state, name](std::vector<ExtensionConfig> extensions,
                                      std::optional<fs::path> dir, std::optional<zelvo::providers::ProviderTlsConfig>,
                                      bool) -> ProviderCreation {
      // Counted before the first suspension and before any error, so two overlapping constructions
      // would show as 2 even if one result were thrown away.
      ++state->built;
      std::vector<std::string> names;
      for (const auto& x : extensions) {
        // Platform extensions are left out of the log, so expected lists name just the extensions
        // a test has set up itself.
        if (!zelvo::config::PlatformExtensionRegistry::global().contains(x.key())) names.push_back(x.name());
      }
      state->extensions.push_back(std::move(names));
      state->dirs.push_back(std::move(dir));
      // Posting to the coroutine's own executor puts its continuation behind the work already
      // queued, so with yields = 3 another request gets up to three chances to run before the
      // provider exists.
      for (int i = 0; i < state->yields; ++i) {
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      // Checked after the suspensions, so a failing construction can also be interleaved with
      // other requests.
      if (state->construction_error) co_return std::unexpected(*state->construction_error);
      auto provider = std::make_shared<TestProvider>(name, state->behaviour);
      state->made.push_back(provider);
      co_return provider;
    };
    registry_->insert_entry(std::move(entry));
    return k;
  }

  // A session record in memory: working directory /work/<id>, approval mode Approve.
  static Session session(std::string id, std::optional<std::string> provider,
                         std::optional<pt::ModelConfig> model = named("m")) {
    Session s;
    // Must come before the next line, which moves id away. For "s1" the directory is /work/s1.
    s.working_dir = "/work/" + id;
    s.id = std::move(id);
    s.provider_name = std::move(provider);
    s.model_config = std::move(model);
    s.zelvo_mode = ZelvoMode::Approve;
    return s;
  }

  ServiceResult<ProviderHandle> request(const Session& s) { return run_async(provider_manager_update(manager_, s)); }
  // Reports a failed request as a non-fatal test failure and returns null, so a caller that
  // dereferences the result relies on the request having succeeded.
  ProviderHandle provider_of(const Session& s) {
    auto p = request(s);
    EXPECT_THAT(p, HasValue());
    return p ? *p : nullptr;
  }
  // Looks up the session's slot without building anything. A shared provider is not found this
  // way, since it occupies no slot.
  ProviderHandle current(const Session& s) { return run_async(manager_.current_provider(s)); }
  // The handle must not be null. The cast is to a reference, so a provider of another type throws
  // std::bad_cast instead of giving a null pointer.
  static const TestProvider& as_test(const ProviderHandle& p) { return dynamic_cast<const TestProvider&>(*p); }

  // A stored session with the given provider and model settings.
  std::string stored_session(std::optional<std::string> provider, std::optional<pt::ModelConfig> model = named("m")) {
    auto s = run_async(zelvo::session::create_session(*store_, sandbox_.root() / "project", "s",
                                                      zelvo::session::SessionType::User, ZelvoMode::Approve));
    EXPECT_TRUE(s);
    // Each step consumes the update and hands back the extended one. A nullopt argument skips its
    // step, which is how tests get a record without a provider or without model settings.
    auto update = zelvo::session::new_session_update(store_, s->id);
    if (provider) update = zelvo::session::session_update_provider_name(std::move(update), *provider);
    if (model) update = zelvo::session::session_update_model_config(std::move(update), *model);
    EXPECT_TRUE(run_async(zelvo::session::apply_session_update(std::move(update))));
    return s->id;
  }
  // Reads the record afresh from the store, so a comparison with an earlier copy shows what a
  // service call really wrote.
  Session stored(const std::string& id) {
    auto s = run_async(zelvo::session::get_session(*store_, id, false));
    EXPECT_THAT(s, HasValue());
    return s ? *s : Session{};
  }

  // Declared first because the store's path and the manager's configuration come from it; members
  // are destroyed in reverse order, so it also goes last.
  zelvo::test_support::SettingsSandbox sandbox_;
  std::shared_ptr<zelvo::session::SessionStore> store_ =
      std::make_shared<zelvo::session::SessionStore>(sandbox_.root() / "data");
  std::shared_ptr<ProviderRegistry> registry_ = std::make_shared<ProviderRegistry>();
  std::map<std::string, Kind> kinds_;
  // Declared after the store, sandbox and registry because its initialiser uses all three. It is
  // destroyed before them for the same reason.
  ProviderManager manager_{store_, sandbox_.config(), registry_};
};

}  // namespace

// --- shared kinds ---------------------------------------------------------------------------------

TEST_F(ProviderManagerTest, SharedKindServesEverySessionUntilTheConfigurationChanges) {
  auto first = provider_of(session("s1", "hosted"));
  // The session differs but the kind is the same, so the handle is identical and the build count
  // stays at 1.
  EXPECT_EQ(provider_of(session("s2", "hosted")), first);
  EXPECT_EQ(kinds_["hosted"].built, 1);
  EXPECT_EQ(kinds_["hosted"].extensions[0], std::vector<std::string>{});
  EXPECT_EQ(kinds_["hosted"].dirs[0], std::nullopt);
  // A shared provider is bound to no session: it is told neither a model nor a mode.
  EXPECT_TRUE(as_test(first).selections().empty());
  EXPECT_TRUE(as_test(first).modes().empty());
  // And it sits in no session's slot.
  EXPECT_EQ(current(session("s1", "hosted")), nullptr);

  // A secret written makes the next request build a new one, which is then shared again.
  ASSERT_TRUE(sandbox_.config().set_secret("HOSTED_API_KEY", "new-key"));
  // The first request after the change comes from s2 and s1 then gets the same instance, which
  // shows that the replacement is shared and not made for one session. The count goes from 1 to 2.
  auto second = provider_of(session("s2", "hosted"));
  EXPECT_NE(second, first);
  EXPECT_EQ(provider_of(session("s1", "hosted")), second);
  EXPECT_EQ(kinds_["hosted"].built, 2);
  EXPECT_EQ(first->name(), "hosted");  // holders of the old one keep it
  // So does a setting saved: the provider may read its endpoint from there.
  ASSERT_TRUE(sandbox_.config().set_param("HOSTED_HOST", std::string("https://other.example")));
  auto third = provider_of(session("s1", "hosted"));
  EXPECT_NE(third, second);
  EXPECT_EQ(provider_of(session("s2", "hosted")), third);
  EXPECT_EQ(kinds_["hosted"].built, 3);

  // Shared providers are kept per kind name, so a second shared kind does not receive the instance
  // of the first.
  add_kind("other_hosted", {});
  EXPECT_NE(provider_of(session("s1", "other_hosted")), third);
}

// A failed build is not remembered. The error reaches the caller, the next request builds again,
// and s2 then reuses that result: one failure and one success make 2 builds.
TEST_F(ProviderManagerTest, SharedKindThatFailsToBuildIsTriedAgain) {
  auto& flaky = add_kind("flaky", {.construction_error = "no network"});
  EXPECT_EQ(request(session("s1", "flaky")).error().message, "no network");
  flaky.construction_error.reset();
  auto p = provider_of(session("s1", "flaky"));
  EXPECT_EQ(provider_of(session("s2", "flaky")), p);
  EXPECT_EQ(flaky.built, 2);
}

TEST_F(ProviderManagerTest, ASharedKindWhoseRebuildFailsKeepsNothingAndIsTriedAgain) {
  auto& flaky = add_kind("flaky", {});
  auto s = session("s1", "agent");
  auto own = provider_of(s);
  auto first = provider_of(session("s2", "flaky"));
  ASSERT_TRUE(sandbox_.config().set_secret("FLAKY_API_KEY", "rotated"));
  flaky.construction_error = "no network";
  // The session asks to move from its own agent to the shared kind. The move fails, so its slot
  // must still hold the agent afterwards.
  s.provider_name = "flaky";
  EXPECT_EQ(request(s).error().message, "no network");
  // The outdated provider is not handed out again, the failing session keeps its own provider,
  // and whoever holds the old shared one can still use it.
  EXPECT_EQ(request(session("s2", "flaky")).error().message, "no network");
  EXPECT_EQ(current(session("s1", "agent")), own);
  EXPECT_EQ(first->name(), "flaky");
  flaky.construction_error.reset();
  auto rebuilt = provider_of(session("s2", "flaky"));
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(provider_of(s), rebuilt);
  // One build before the secret changed, one failed attempt for s1, one for s2 and the final
  // success make 4. The last request for s1 reuses the rebuilt provider.
  EXPECT_EQ(flaky.built, 4);
  // Now that the move to the shared kind has succeeded, the session's slot is emptied.
  EXPECT_EQ(current(session("s1", "agent")), nullptr);
}

TEST_F(ProviderManagerTest, ASessionWithoutAProviderNameUsesTheConfiguredOne) {
  sandbox_.write_config("active_provider: agent\n");
  auto p = provider_of(session("s1", std::nullopt));
  EXPECT_EQ(p->name(), "agent");
  EXPECT_EQ(kinds_["agent"].dirs, std::vector<std::optional<fs::path>>{fs::path("/work/s1")});
  // The lookup resolves the missing name through the configuration as well, so it finds the slot
  // that the request filled.
  EXPECT_EQ(current(session("s1", std::nullopt)), p);
}

TEST_F(ProviderManagerTest, AManagerForRealUseTakesTheStartedRegistry) {
  zelvo::providers::RegistryStartupSteps steps;
  steps.register_builtins = [this](ProviderRegistry& registry) {
    // The entries are copied from the fixture's registry, so their constructors still report to
    // kinds_ and the build count below can be checked there.
    for (const char* id : {"hosted", "agent"}) registry.insert_entry(*registry_->entry(id));
  };
  zelvo::providers::ProviderRegistryCell cell(std::move(steps));
  auto manager = run_async(new_provider_manager(store_, sandbox_.config(), cell));
  ASSERT_THAT(manager, HasValue());
  // The manager must use the very registry the cell started, not a copy, or later changes to one
  // would be missed by the other.
  EXPECT_EQ(&(*manager)->registry(), cell.started().get());
  auto p = run_async(provider_manager_update(**manager, session("s1", "hosted")));
  ASSERT_THAT(p, HasValue());
  EXPECT_EQ((*p)->name(), "hosted");
  EXPECT_EQ(kinds_["hosted"].built, 1);

  zelvo::providers::RegistryStartupSteps broken;
  // Makes the registry's startup fail. The manager is then not created, and the cause is passed on
  // behind a prefix that names the TLS step.
  broken.load_tls = [] {
    return zelvo::providers::RegistryResult<std::optional<zelvo::providers::ProviderTlsConfig>>(std::unexpected(
        std::string("Client private key provided (ZELVO_CLIENT_KEY_PATH) but no certificate (ZELVO_CLIENT_CERT_PATH)")));
  };
  zelvo::providers::ProviderRegistryCell broken_cell(std::move(broken));
  auto failed = run_async(new_provider_manager(store_, sandbox_.config(), broken_cell));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "failed to load provider TLS config: Client private key provided (ZELVO_CLIENT_KEY_PATH) but no "
            "certificate (ZELVO_CLIENT_CERT_PATH)");
}

// --- per-session kinds ----------------------------------------------------------------------------

TEST_F(ProviderManagerTest, PerSessionKindIsBuiltAndConfiguredOncePerSession) {
  auto s1 = session("s1", "agent", pt::with_thinking_effort(named("m"), pt::ThinkingEffort::Low));
  // Extensions recorded in the session take precedence; the configured ones are used further down
  // for a session that records none.
  ASSERT_TRUE(zelvo::session::replace_enabled_extensions(s1.extension_data, {builtin("developer"), builtin("memory")}));
  auto p = provider_of(s1);
  auto& agent = kinds_["agent"];
  EXPECT_EQ(agent.built, 1);
  EXPECT_EQ(agent.extensions[0], (std::vector<std::string>{"developer", "memory"}));
  EXPECT_EQ(agent.dirs[0], fs::path("/work/s1"));
  ASSERT_EQ(as_test(p).selections().size(), 1u);
  auto selection = as_test(p).selections()[0];
  EXPECT_EQ(selection.model_name, "m");
  EXPECT_TRUE(selection.toolshim);  // completed from the kind's entry
  EXPECT_EQ(pt::request_param_get(selection, "thinking_effort"), "low");
  EXPECT_EQ(as_test(p).modes(), (std::vector<std::pair<std::string, ZelvoMode>>{{"s1", ZelvoMode::Approve}}));
  EXPECT_EQ(current(s1), p);

  // The same name again: the same provider, nothing built, selected or propagated again, even with
  // other settings and another mode.
  s1.model_config = named("other");
  s1.zelvo_mode = ZelvoMode::Chat;
  EXPECT_EQ(provider_of(s1), p);
  EXPECT_EQ(agent.built, 1);
  EXPECT_EQ(as_test(p).selections().size(), 1u);
  EXPECT_EQ(as_test(p).modes().size(), 1u);

  // Another session gets its own, with the configured extensions when it records none.
  sandbox_.write_config(
      "extensions:\n"
      "  configured-default: {enabled: true, type: builtin, name: configured-default}\n"
      "  switched-off: {enabled: false, type: builtin, name: switched-off}\n");
  auto other = provider_of(session("s2", "agent"));
  EXPECT_NE(other, p);
  EXPECT_EQ(agent.extensions[1], std::vector<std::string>{"configured-default"});
  EXPECT_EQ(agent.dirs[1], fs::path("/work/s2"));
}

// "agent" and "Agent" are different kinds. A session has one slot, so asking for the second name
// replaces the provider of the first.
TEST_F(ProviderManagerTest, NamesAreComparedByteForByte) {
  add_kind("Agent", {.per_session = true});
  auto lower = provider_of(session("s1", "agent"));
  auto upper = provider_of(session("s1", "Agent"));
  EXPECT_NE(upper, lower);
  EXPECT_EQ(upper->name(), "Agent");
  EXPECT_EQ(current(session("s1", "agent")), nullptr);
}

TEST_F(ProviderManagerTest, MovingToASharedKindReleasesTheSessionsOwnProvider) {
  auto s = session("s1", "agent");
  // The returned handle is a temporary that dies at the end of this statement, so from here on the
  // slot alone keeps the provider alive.
  std::weak_ptr<pt::Provider> own = provider_of(s);
  EXPECT_FALSE(own.expired());  // the slot holds it
  s.provider_name = "hosted";
  auto shared = provider_of(s);
  EXPECT_TRUE(own.expired());
  EXPECT_EQ(current(session("s1", "agent")), nullptr);
  EXPECT_EQ(current(s), nullptr);
  s.provider_name = "agent";
  // The earlier provider was released on the move, so returning to the kind builds a new one: 2
  // builds in total.
  provider_of(s);
  EXPECT_EQ(kinds_["agent"].built, 2);
}

// The mode must be accepted before the new provider enters the slot. On refusal the new instance
// is dropped and the session keeps the provider it had.
TEST_F(ProviderManagerTest, AProviderThatRefusesTheModeIsNotKept) {
  auto& strict = add_kind("strict", {.per_session = true, .behaviour = {.refused_modes = {ZelvoMode::Approve}}});
  auto s = session("s1", "agent");
  auto before = provider_of(s);
  s.provider_name = "strict";
  EXPECT_EQ(request(s).error().message, "Failed to propagate mode to provider: Request failed: mode refused");
  EXPECT_EQ(strict.built, 1);
  EXPECT_TRUE(strict.made[0].expired());
  EXPECT_EQ(current(session("s1", "agent")), before);
  EXPECT_EQ(current(session("s2", "strict")), nullptr);
}

// Unlike a refused mode, a refused model does not fail the request: the provider goes into the
// slot, still receives the mode, and the refusal is logged.
TEST_F(ProviderManagerTest, AProviderThatRefusesTheModelIsKeptWithAWarning) {
  LogCapture log(*zelvo_common::log_target("zelvo::agents::provider_manager"));
  add_kind("picky", {.per_session = true, .behaviour = {.refuse_selection = "no such model"}});
  auto s = session("s1", "picky");
  auto p = provider_of(s);
  EXPECT_EQ(current(s), p);
  EXPECT_EQ(as_test(p).modes().size(), 1u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning Failed to apply model selection to provider: Request failed: no such model"});
}

// Covers failures at different stages: choosing a name, finding the kind, constructing it, and
// resolving the model settings. After each one the slot must still hold the provider built first.
TEST_F(ProviderManagerTest, FailuresLeaveTheSlotAsItWas) {
  add_kind("broken_agent", {.per_session = true, .construction_error = "agent binary not found"});
  add_kind("broken_hosted", {.construction_error = "no network"});
  auto s = session("s1", "agent");
  auto kept = provider_of(s);

  struct Case {
    const char* name;
    Session session;
    const char* error;
  };
  // The provider is constructed before the model settings are resolved, so this case does build an
  // instance, which the checks after the loop look for.
  auto without_model = session("s1", "other_agent", std::nullopt);
  add_kind("other_agent", {.per_session = true});
  const Case cases[] = {
      {"no provider anywhere", session("s1", std::nullopt), "Could not configure agent: missing provider"},
      {"unknown provider", session("s1", "nope"), "Unknown provider: nope"},
      {"per-session constructor", session("s1", "broken_agent"), "agent binary not found"},
      {"shared constructor", session("s1", "broken_hosted"), "no network"},
      {"model settings", without_model, "Could not resolve model config: missing model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.session).error().message, c.error) << c.name;
    EXPECT_EQ(current(s), kept) << c.name;
  }
  // The instance built for the settings that could not be resolved was dropped.
  ASSERT_EQ(kinds_["other_agent"].made.size(), 1u);
  EXPECT_TRUE(kinds_["other_agent"].made[0].expired());
}

TEST_F(ProviderManagerTest, ConcurrentRequestsBuildOnce) {
  // Without suspensions the first construction would finish before the second request starts, and
  // the test could not show that the second one waits for it.
  kinds_["agent"].yields = 3;
  kinds_["hosted"].yields = 3;
  boost::asio::io_context io;
  std::vector<ProviderHandle> agents(2), hosted(2);
  auto s = session("s1", "agent");
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto own = co_await provider_manager_update(manager_, s);
          // A failed request becomes null, which the assertions after io.run() catch; a detached
          // coroutine has no other way to report it.
          agents[i] = own.value_or(nullptr);
          auto other = session("other-" + std::to_string(i), "hosted");
          auto shared = co_await provider_manager_update(manager_, other);
          hosted[i] = shared.value_or(nullptr);
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_NE(agents[0], nullptr);
  EXPECT_EQ(agents[0], agents[1]);
  ASSERT_NE(hosted[0], nullptr);
  EXPECT_EQ(hosted[0], hosted[1]);
  EXPECT_EQ(kinds_["agent"].built, 1);
  EXPECT_EQ(kinds_["hosted"].built, 1);
  // The request that waited receives the finished provider and does not configure it a second
  // time.
  EXPECT_EQ(as_test(agents[0]).selections().size(), 1u);
}

TEST_F(ProviderManagerTest, CurrentProviderNeverBuilds) {
  EXPECT_EQ(current(session("s1", "agent")), nullptr);
  EXPECT_EQ(current(session("s1", std::nullopt)), nullptr);
  EXPECT_EQ(current(session("s1", "nope")), nullptr);
  EXPECT_EQ(kinds_["agent"].built, 0);
}

TEST_F(ProviderManagerTest, RemovingASlotStartsTheSessionAfresh) {
  auto s = session("s1", "agent");
  auto held = provider_of(s);
  std::weak_ptr<pt::Provider> watch = held;
  manager_.remove("s1");
  // Removing twice, or removing a session that was never seen, is allowed and has no effect.
  manager_.remove("s1");
  manager_.remove("never-seen");
  EXPECT_EQ(current(s), nullptr);
  EXPECT_EQ(held->name(), "agent");  // a holder keeps it alive
  // The slot is already gone, so this was the last handle and the provider is destroyed here.
  held.reset();
  EXPECT_TRUE(watch.expired());
  provider_of(s);
  EXPECT_EQ(kinds_["agent"].built, 2);
}

// --- services over the session store --------------------------------------------------------------

TEST_F(ProviderManagerTest, EnsureSessionProviderLoadsTheStoredSession) {
  auto id = stored_session("agent");
  auto p = run_async(ensure_session_provider(manager_, id));
  ASSERT_THAT(p, HasValue());
  EXPECT_EQ(kinds_["agent"].dirs[0], sandbox_.root() / "project");
  EXPECT_EQ(as_test(*p).modes()[0], (std::pair<std::string, ZelvoMode>{id, ZelvoMode::Approve}));
  // The second call loads the record again but finds the slot filled, so it returns the same
  // provider.
  EXPECT_EQ(*run_async(ensure_session_provider(manager_, id)), *p);
  EXPECT_EQ(run_async(ensure_session_provider(manager_, "20200101_1")).error(),
            AgentError("Session not found", AgentError::Kind::NotFound));
}

TEST_F(ProviderManagerTest, SessionModelConfigIsTheStoredOneOrTheConfiguredOne) {
  auto stored_settings = named("stored-model");
  stored_settings.temperature = 0.5f;
  auto with = stored_session("hosted", stored_settings);
  // This provider name is not registered here, yet model settings can still be built for it: the
  // name is enough, no provider is constructed.
  auto without = stored_session("azure_foundry", std::nullopt);
  // Set before both lookups, so the first one also shows that stored settings win over the
  // configured model, temperature included.
  platform::ScopedEnv model("ZELVO_MODEL", "o3-high");
  EXPECT_EQ(run_async(session_model_config(manager_, with)), stored_settings);
  auto built = run_async(session_model_config(manager_, without));
  ASSERT_THAT(built, HasValue());
  EXPECT_EQ(built->model_name, "o3-high");  // built for the session's provider
  EXPECT_EQ(run_async(session_model_config(manager_, "20200101_1")).error(),
            AgentError("Session not found", AgentError::Kind::NotFound));
}

// The provider is built with the settings as given, then they are repaired, stored and sent to it
// again. That order explains the two selections below, "turbo" first and "high" second.
TEST_F(ProviderManagerTest, PersistProviderConfigStoresTheChoiceAndTellsTheProvider) {
  auto id = stored_session("hosted");
  platform::ScopedEnv thinking("CLAUDE_THINKING_ENABLED", "true");
  auto chosen = pt::merge_request_params(named("agent-model"), {{"thinking_effort", "turbo"}});
  auto done = run_async(persist_provider_config(manager_, id, "agent", chosen));
  ASSERT_THAT(done, HasValue());

  auto s = stored(id);
  EXPECT_EQ(s.provider_name, "agent");
  ASSERT_TRUE(s.model_config);
  EXPECT_EQ(s.model_config->model_name, "agent-model");
  EXPECT_EQ(pt::request_param_get(*s.model_config, "thinking_effort"), "high");  // repaired
  EXPECT_FALSE(s.model_config->toolshim);  // the kind's defaults go to the provider only

  // The new per-session provider was told the model when it was built and once more after.
  auto p = current(s);
  ASSERT_NE(p, nullptr);
  auto selections = as_test(p).selections();
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(pt::request_param_get(selections[0], "thinking_effort"), "turbo");
  EXPECT_EQ(pt::request_param_get(selections[1], "thinking_effort"), "high");
  EXPECT_TRUE(selections[1].toolshim);

  // Another model for the same provider: the provider stays and is told the new model.
  ASSERT_TRUE(run_async(persist_provider_config(manager_, id, "agent", named("second-model"))));
  EXPECT_EQ(kinds_["agent"].built, 1);
  EXPECT_EQ(as_test(p).selections().back().model_name, "second-model");
  EXPECT_EQ(stored(id).model_config->model_name, "second-model");
}

// Uses the same environment and the same "turbo" as the test above. There it is repaired to
// "high"; here the provider reports an effort state of its own, so the value is stored untouched.
TEST_F(ProviderManagerTest, PersistProviderConfigKeepsAnEffortTheProviderManages) {
  const pt::ThinkingEffortState state{"effort", {"low", "high"}, "low"};
  add_kind("acp", {.per_session = true, .behaviour = {.effort_state = state}});
  auto id = stored_session("hosted");
  platform::ScopedEnv thinking("CLAUDE_THINKING_ENABLED", "true");
  auto chosen = pt::merge_request_params(named("current"), {{"thinking_effort", "turbo"}});
  ASSERT_TRUE(run_async(persist_provider_config(manager_, id, "acp", chosen)));
  EXPECT_EQ(pt::request_param_get(*stored(id).model_config, "thinking_effort"), "turbo");
}

TEST_F(ProviderManagerTest, PersistProviderConfigStoresNothingWithoutAProvider) {
  add_kind("broken_agent", {.per_session = true, .construction_error = "agent binary not found"});
  auto id = stored_session("hosted", named("before"));
  // Taken before the failing calls, to prove that neither the provider name nor the model settings
  // were written when no provider could be made.
  const auto before = stored(id);
  auto unknown = run_async(persist_provider_config(manager_, id, "nope", named("x")));
  ASSERT_THAT(unknown, ErrorIs("Could not create provider: Unknown provider: nope"));
  EXPECT_EQ(run_async(persist_provider_config(manager_, id, "broken_agent", named("x"))).error().message,
            "Could not create provider: agent binary not found");
  auto after = stored(id);
  EXPECT_EQ(after.provider_name, before.provider_name);
  EXPECT_EQ(after.model_config, before.model_config);
  EXPECT_EQ(run_async(persist_provider_config(manager_, "20200101_1", "hosted", named("x"))).error(),
            AgentError("Session not found", AgentError::Kind::NotFound));
}

TEST_F(ProviderManagerTest, PersistZelvoModeTellsTheProviderFirst) {
  add_kind("strict", {.per_session = true, .behaviour = {.refused_modes = {ZelvoMode::Chat}}});
  auto id = stored_session("strict");
  // The provider accepts the stored Approve while it is being built and refuses the later change
  // to Chat. The message therefore lacks the "Failed to propagate mode to provider" prefix that a
  // refusal during the build carries.
  EXPECT_EQ(run_async(persist_zelvo_mode(manager_, id, ZelvoMode::Chat)).error().message,
            "Request failed: mode refused");
  // The provider is told before the store is written, so a refusal leaves the recorded mode as it
  // was.
  EXPECT_EQ(stored(id).zelvo_mode, ZelvoMode::Approve);

  ASSERT_TRUE(run_async(persist_zelvo_mode(manager_, id, ZelvoMode::SmartApprove)));
  EXPECT_EQ(stored(id).zelvo_mode, ZelvoMode::SmartApprove);
  auto modes = as_test(current(stored(id))).modes();
  EXPECT_EQ(modes.back(), (std::pair<std::string, ZelvoMode>{id, ZelvoMode::SmartApprove}));
}

// A mode can be stored even if the session's provider is unknown. Just a provider that exists and
// refuses blocks it; a session that is not in the store still fails.
TEST_F(ProviderManagerTest, PersistZelvoModeStoresTheModeWhenNoProviderCanBeMade) {
  auto id = stored_session("nope");
  ASSERT_TRUE(run_async(persist_zelvo_mode(manager_, id, ZelvoMode::Chat)));
  EXPECT_EQ(stored(id).zelvo_mode, ZelvoMode::Chat);
  EXPECT_EQ(run_async(persist_zelvo_mode(manager_, "20200101_1", ZelvoMode::Chat)).error(),
            AgentError("Failed to persist zelvo_mode to session: Session not found: 20200101_1",
                       AgentError::Kind::NotFound));
}

// --- configuring a protocol session ---------------------------------------------------------------

TEST_F(ProviderManagerTest, ConfigureAgentKeepsTheSessionsProviderAndRefreshesItsSettings) {
  auto stored_settings = pt::with_cache_ttl(named("stored-model"), "5m");
  stored_settings.temperature = 0.25f;
  auto id = stored_session("hosted", stored_settings);
  platform::ScopedEnv ttl("ZELVO_CACHE_TTL", "1h");
  platform::ScopedEnv model("ZELVO_MODEL", "configured-model");  // not used: the session has settings
  // The result tells whether the session was moved to the fallback provider, so false means it
  // kept its own.
  EXPECT_EQ(run_async(configure_agent(manager_, stored(id))), false);
  auto s = stored(id);
  EXPECT_EQ(s.provider_name, "hosted");
  ASSERT_TRUE(s.model_config);
  EXPECT_EQ(s.model_config->model_name, "stored-model");
  EXPECT_EQ(s.model_config->temperature, 0.25f);
  // The cache lifetime is taken from the environment again, so the stored "5m" becomes "1h", while
  // the model name and temperature are preserved.
  EXPECT_EQ(pt::cache_ttl(*s.model_config), "1h");

  // Without stored settings the configured model is built for the session's provider.
  auto bare = stored_session("hosted", std::nullopt);
  EXPECT_EQ(run_async(configure_agent(manager_, stored(bare))), false);
  EXPECT_EQ(stored(bare).model_config->model_name, "configured-model");
}

TEST_F(ProviderManagerTest, ConfigureAgentReplacesTheCurrentPlaceholderUnlessTheKindDeclaresIt) {
  add_kind("outside", {.per_session = true, .default_model = "current"});
  add_kind("defaulted", {.default_model = "kind-default"});
  struct Case {
    const char* provider;
    const char* stored_model;
    const char* expected;
  };
  // "outside" declares "current" as its default and keeps it; "defaulted" swaps it for
  // "kind-default"; "Current" does not match, as the comparison is case-sensitive; "hosted" has an
  // empty default, so there is nothing to swap in.
  for (const auto& c : {Case{"outside", "current", "current"}, Case{"defaulted", "current", "kind-default"},
                        Case{"defaulted", "Current", "Current"}, Case{"hosted", "current", "current"}}) {
    auto id = stored_session(c.provider, named(c.stored_model));
    ASSERT_EQ(run_async(configure_agent(manager_, stored(id))), false) << c.provider;
    EXPECT_EQ(stored(id).model_config->model_name, c.expected) << c.provider << " " << c.stored_model;
  }
  // A configured model named "current" is the placeholder too.
  platform::ScopedEnv model("ZELVO_MODEL", "current");
  auto id = stored_session("defaulted", std::nullopt);
  ASSERT_EQ(run_async(configure_agent(manager_, stored(id))), false);
  EXPECT_EQ(stored(id).model_config->model_name, "kind-default");
}

// Goes through the ways a fallback can fail before the one that works. The failed attempts must
// not change the record, so the same copy can be passed in each time.
TEST_F(ProviderManagerTest, ConfigureAgentFallsBackToTheConfiguredProviderWhenTheSessionsIsGone) {
  auto id = stored_session("removed_custom", named("old-model"));
  const auto before = stored(id);

  // Nothing to fall back to: no configured provider, or the configured one is the removed one.
  EXPECT_THAT(run_async(configure_agent(manager_, before)),
              ErrorIs("Could not create provider: provider 'removed_custom' not found"));
  {
    platform::ScopedEnv active("ZELVO_PROVIDER", "removed_custom");
    EXPECT_THAT(run_async(configure_agent(manager_, before)),
                ErrorIs("Could not create provider: provider 'removed_custom' not found"));
  }
  // Stays in force to the end of the test. The inner block below overrides it for one call, after
  // which "hosted" applies again.
  platform::ScopedEnv active("ZELVO_PROVIDER", "hosted");
  // The session's own "old-model" is not carried over to another provider, so without a configured
  // model the fallback is refused.
  EXPECT_THAT(run_async(configure_agent(manager_, before)),
              ErrorIs("Could not configure fallback provider: missing model"));
  add_kind("broken_agent", {.per_session = true, .construction_error = "agent binary not found"});
  {
    platform::ScopedEnv broken("ZELVO_PROVIDER", "broken_agent");
    platform::ScopedEnv model("ZELVO_MODEL", "fallback-model");
    EXPECT_THAT(run_async(configure_agent(manager_, before)),
                ErrorIs("Could not create provider 'removed_custom' or fallback 'broken_agent': "
                        "Could not create provider: agent binary not found"));
  }
  auto unchanged = stored(id);
  EXPECT_EQ(unchanged.provider_name, before.provider_name);
  EXPECT_EQ(unchanged.model_config, before.model_config);

  // With a different configured provider and a model, the session moves there with the configured
  // model, not its own.
  LogCapture log(*zelvo_common::log_target("zelvo::agents::services"));
  platform::ScopedEnv model("ZELVO_MODEL", "fallback-model");
  EXPECT_EQ(run_async(configure_agent(manager_, before)), true);
  auto moved = stored(id);
  EXPECT_EQ(moved.provider_name, "hosted");
  EXPECT_EQ(moved.model_config->model_name, "fallback-model");
  EXPECT_EQ(log.at("warning"),
            std::vector<std::string>{"Session provider 'removed_custom' unavailable, falling back to 'hosted'"});
}

TEST_F(ProviderManagerTest, ConfigureAgentFailuresLeaveTheRecordAlone) {
  auto with_settings = stored_session("hosted", named("kept"));
  auto without_settings = stored_session("hosted", std::nullopt);
  {
    // An unacceptable cache lifetime is reported as an error and not ignored, and the stored
    // settings stay as they were.
    platform::ScopedEnv ttl("ZELVO_CACHE_TTL", "forever");
    EXPECT_THAT(run_async(configure_agent(manager_, stored(with_settings))),
                ErrorIs("Could not configure agent: ZELVO_CACHE_TTL must be '5m' or '1h', got 'forever'"));
  }
  EXPECT_EQ(stored(with_settings).model_config->model_name, "kept");
  // Neither a configured model nor one in the active provider's entry: refused before any lookup,
  // so even an unknown provider reports the missing model.
  EXPECT_THAT(run_async(configure_agent(manager_, stored(without_settings))),
              ErrorIs("Could not configure agent: missing model"));
  EXPECT_THAT(run_async(configure_agent(manager_, session("s1", "nowhere", std::nullopt))),
              ErrorIs("Could not configure agent: missing model"));
  EXPECT_FALSE(stored(without_settings).model_config);
  // This record does have model settings, so the check for a model passes and the missing provider
  // is what gets reported.
  EXPECT_THAT(run_async(configure_agent(manager_, session("s1", std::nullopt))),
              ErrorIs("Could not configure agent: missing provider"));
  // A record whose session is not stored: the store's failure, unchanged.
  EXPECT_EQ(run_async(configure_agent(manager_, session("20200101_1", "hosted"))).error(),
            AgentError("Session not found", AgentError::Kind::NotFound));
}
