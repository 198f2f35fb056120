// `/new` in the chat loop over a real sessions.db and the agent services of a scripted provider:
// the refusal for a provider that keeps its own context, the copy of the session's settings, the
// restart of its extensions with their failures, the end of the old session in the agent, and
// the store failures that leave the loop where it was.

#include "zelvo-cli/session/new_session.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/core/store_test_support.hpp"
#include "testing/core/turn_harness.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace session = zelvo::session;
namespace config = zelvo::config;
using zelvo_testing::run_async;

// Hooks that register one rule, for the session end, and remember the runs.
class RecordingHooks final : public zelvo::hooks::PluginHooks {
 public:
  // run_hook_event does not look at the event, so every run it gets is recorded, whichever event
  // it was for.
  bool has_rules(zelvo::hooks::HookEvent event) const override { return event == zelvo::hooks::HookEvent::SessionEnd; }
  boost::asio::awaitable<void> run_hook_event(const zelvo::hooks::HookContext& context) const override {
    runs.push_back(context.session_id);
    co_return;
  }
  // Mutable because the overridden run_hook_event is const and still has to record.
  mutable std::vector<std::string> runs;
};

config::ExtensionConfig builtin(const std::string& name) {
  return config::ExtensionConfig(config::ExtensionConfig::Builtin{.name = name});
}

class NewSessionTest : public test_support::CliHarness {
 protected:
  // A loop on a stored session with a conversation in memory.
  CliSession loop_on(const std::string& session_id) {
    CliSession cli;
    cli.agent = services;
    cli.session_id = session_id;
    // These two messages exist in memory only; nothing here writes them to the store.
    cli.messages = {pt::with_text(pt::new_user_message(), "hi"), pt::with_text(pt::new_assistant_message(), "hello")};
    return cli;
  }

  CliResult start(CliSession& cli, CompletionRefresh refresh = {}) {
    std::optional<CliResult> result;
    auto console = output::plain_console(out, err);
    boost::asio::co_spawn(io, start_new_session(cli, console, std::move(refresh)),
                          [&](std::exception_ptr e, CliResult r) {
                            // Checked before r is used, because r holds no real outcome when the
                            // coroutine threw. The exception leaves through run_for and fails the
                            // test.
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                            // Ends the run as soon as the switch is done, without waiting for
                            // other work still pending on io.
                            io.stop();
                          });
    // A stopped context stays stopped, so without this a second start in the same test would
    // return from run_for at once.
    io.restart();
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(result) << "the switch did not end";
    // After a timeout this returns a successful result, but the expectation above has already
    // failed the test.
    return result ? std::move(*result) : CliResult{};
  }

  void add_old_message(const std::string& id) {
    EXPECT_TRUE(run_async(session::add_message(*store, id, pt::with_text(pt::new_user_message(), "old question"))));
  }

  session::Session record(const std::string& id) {
    auto s = run_async(session::get_session(*store, id, false));
    EXPECT_TRUE(s) << id;
    // Hands back a blank session when the lookup fails, so the caller's own checks still run and
    // report.
    return s ? *s : session::Session{};
  }

  std::vector<session::Session> user_sessions() {
    // Lists only user sessions, so a count of 1 after a refused switch means that no new one was
    // left behind.
    auto listed = run_async(session::list_sessions_by_type(*store, {session::SessionType::User}));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<session::Session>{};
  }

  static std::vector<std::string> names_of(const std::vector<config::ExtensionConfig>& extensions) {
    std::vector<std::string> names;
    for (const auto& e : extensions) names.push_back(e.name());
    return names;
  }
};

TEST_F(NewSessionTest, AProviderThatKeepsItsOwnContextRefusesAndNothingChanges) {
  provider->manages_context = true;
  const auto old_id = new_session(config::ZelvoMode::Auto);
  auto cli = loop_on(old_id);
  const auto messages = cli.messages;
  // A refusal is a success for the loop: the explanation goes to the output and the result carries
  // no error, so the chat can go on.
  ASSERT_TRUE(start(cli));
  EXPECT_EQ(out.str(),
            "\n  error: Starting a new session is not supported for provider 'scripted' because it manages its own "
            "conversation context.\n\n");
  EXPECT_EQ(cli.session_id, old_id);
  EXPECT_EQ(cli.messages, messages);
  EXPECT_EQ(user_sessions().size(), 1u);
}

TEST_F(NewSessionTest, ASessionWithoutExtensionsSwitchesWithOneLine) {
  // Approve is used here while the other tests use Auto, so a mode that was not copied is more
  // likely to be noticed. The empty list means no extensions to restart, hence no restart notice.
  const auto old_id = new_session(config::ZelvoMode::Approve, {});
  {
    // Each step consumes the update and returns it, so the result has to be assigned back before
    // the next step.
    auto update = session::new_session_update(store, old_id);
    update = session::session_update_user_name(std::move(update), "My old work");
    update = session::session_update_system_prompt_override(std::move(update), std::string("be brief"));
    update = session::session_update_system_prompt_extras(std::move(update), {{"additional", "use metric units"}});
    update = session::session_update_container_id(std::move(update), std::string("box-1"));
    update = session::session_update_project_id(std::move(update), std::string("proj-7"));
    update =
        session::session_update_user_recipe_values(std::move(update), std::map<std::string, std::string>{{"k", "v"}});
    ASSERT_TRUE(run_async(session::apply_session_update(std::move(update))));
  }
  // Puts one message in the store, so that the count of 0 in the new session proves that the
  // conversation is not copied.
  add_old_message(old_id);
  // Taken after all the changes to the old session, because the whole record is compared with it
  // at the end.
  const auto old_before = record(old_id);
  auto cli = loop_on(old_id);
  CliSession* refreshed_for = nullptr;
  std::string refreshed_id;
  CompletionRefresh refresh = [&](CliSession& s) -> boost::asio::awaitable<CliResult> {
    refreshed_for = &s;
    // Stored at the time of the call: it matches the new id only if the loop was switched before
    // the refresh ran.
    refreshed_id = s.session_id;
    co_return CliResult{};
  };

  ASSERT_TRUE(start(cli, refresh));
  ASSERT_NE(cli.session_id, old_id);
  EXPECT_TRUE(cli.messages.empty());
  EXPECT_EQ(out.str(), "Started a new session · " + cli.session_id + "\n");
  // Compares addresses, so the refresh must get the caller's own session object and not a copy.
  EXPECT_EQ(refreshed_for, &cli);
  EXPECT_EQ(refreshed_id, cli.session_id);

  const auto fresh = record(cli.session_id);
  // The name is the one thing set above that is not carried over: the new session starts with the
  // default name and is not marked as named by the user.
  EXPECT_EQ(fresh.name, "CLI Session");
  EXPECT_FALSE(fresh.user_set_name);
  EXPECT_EQ(fresh.working_dir, old_before.working_dir);
  EXPECT_EQ(fresh.session_type, session::SessionType::User);
  EXPECT_EQ(fresh.zelvo_mode, config::ZelvoMode::Approve);
  EXPECT_EQ(fresh.provider_name, "scripted");
  ASSERT_TRUE(fresh.model_config);
  EXPECT_EQ(fresh.model_config->model_name, "scripted-model");
  EXPECT_EQ(fresh.system_prompt_override, "be brief");
  EXPECT_EQ(fresh.system_prompt_extras, old_before.system_prompt_extras);
  ASSERT_TRUE(fresh.container);
  EXPECT_EQ(fresh.container->id, "box-1");
  EXPECT_EQ(fresh.project_id, "proj-7");
  EXPECT_EQ(fresh.user_recipe_values, old_before.user_recipe_values);
  EXPECT_EQ(fresh.message_count, 0u);
  EXPECT_TRUE(session::enabled_extensions_of(fresh).empty());
  // The old session is exactly as it was.
  EXPECT_EQ(record(old_id), old_before);
  // The one message is the old question; the two in memory were not written out by the switch.
  EXPECT_EQ(stored(old_id).size(), 1u);
}

TEST_F(NewSessionTest, ExtensionsThatFailToStartAreReportedAndListedInOrder) {
  // The two that cannot start stand on either side of one that can, which shows that a failure
  // does not stop the rest and that the reports keep the list's order.
  const auto old_id = new_session(config::ZelvoMode::Auto, {builtin("alpha"), builtin("workbench"), builtin("omega")});
  auto cli = loop_on(old_id);
  ASSERT_TRUE(start(cli));
  const std::string text = out.str();
  const std::string restart = "\nmode: Restarting extensions for the new session...\n";
  const std::string alpha = "\n  failed to add extension alpha\n\n";
  const std::string omega = "\n  failed to add extension omega\n\n";
  const std::string final_message =
      "Started a new session · " + cli.session_id + "\nContinuing without these extensions: alpha, omega";
  // Position 0 means that the notice comes before any failure report.
  EXPECT_EQ(text.find(restart), 0u) << text;
  const auto at_alpha = text.find(alpha);
  const auto at_omega = text.find(omega);
  // Both must be found before the positions are compared, as npos is the largest value and would
  // make the order check meaningless.
  ASSERT_NE(at_alpha, std::string::npos) << text;
  ASSERT_NE(at_omega, std::string::npos) << text;
  EXPECT_LT(at_alpha, at_omega);
  // Each report carries the start's error text on its own line.
  ASSERT_LT(at_alpha + alpha.size(), text.size());
  EXPECT_NE(text[at_alpha + alpha.size()], '\n') << text;
  // With failures, the closing text ends after the last name, without the newline that follows the
  // plain message.
  EXPECT_TRUE(text.ends_with(final_message)) << text;
  EXPECT_EQ(text.find("failed to add extension workbench"), std::string::npos);

  // The new session has the same enabled list.
  EXPECT_EQ(names_of(session::enabled_extensions_of(record(cli.session_id))),
            (std::vector<std::string>{"alpha", "workbench", "omega"}));
}

TEST_F(NewSessionTest, TheOldSessionIsEndedInTheAgent) {
  auto hooks = std::make_shared<RecordingHooks>();
  services->plugin_hooks = hooks;
  const auto old_id = new_session(config::ZelvoMode::Auto);
  // The old session's extensions were running.
  auto loaded = run_on_io(services->extension_manager()->load_session_extensions(old_id));
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(run_async(services->extension_manager()->session_instances(old_id)).empty());

  auto cli = loop_on(old_id);
  ASSERT_TRUE(start(cli));
  // Exactly one run, for the old id: the new session must not be ended as well.
  EXPECT_EQ(hooks->runs, std::vector<std::string>{old_id});
  EXPECT_TRUE(run_async(services->extension_manager()->session_instances(old_id)).empty());
  // The old session's extension is running again, now under the new id.
  EXPECT_EQ(run_async(services->extension_manager()->session_instances(cli.session_id)).size(), 1u);
  EXPECT_EQ(out.str().find("mode: Restarting extensions for the new session...\n"), 1u) << out.str();
}

TEST_F(NewSessionTest, WithoutProviderAndModelOnTheOldSessionTheNewOneHasNeither) {
  // The configuration names a provider and a model, so the switch can go through even though the
  // session record has neither.
  sandbox.write_config("active_provider: scripted\nZELVO_MODEL: scripted-model\n");
  // Created directly in the store, because sessions from new_session carry a provider and a model.
  auto created = run_async(session::create_session(*store, sandbox.root() / "project", "bare",
                                                   session::SessionType::User, config::ZelvoMode::Auto));
  ASSERT_TRUE(created);
  auto cli = loop_on(created->id);
  ASSERT_TRUE(start(cli));
  ASSERT_NE(cli.session_id, created->id);
  const auto fresh = record(cli.session_id);
  // What was taken from the configuration for the switch must not be written into the new record;
  // it stays as empty as the old one.
  EXPECT_EQ(fresh.provider_name, std::nullopt);
  EXPECT_EQ(fresh.model_config, std::nullopt);
  EXPECT_EQ(fresh.name, "CLI Session");
}

TEST_F(NewSessionTest, AStoreFailureWhileCreatingLeavesTheLoopOnTheOldSession) {
  const auto old_id = new_session(config::ZelvoMode::Auto);
  {
    // A second connection to the same database file. The trigger is stored in the database, so it
    // also applies to the store's own connection, and the block closes this one before the switch
    // begins.
    auto db = session::test_support::open_plain(store->database_path());
    ASSERT_TRUE(db);
    // Aborts inserts into sessions only, so the old session can still be read and updated.
    ASSERT_TRUE(
        db->run("CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions BEGIN "
                "SELECT RAISE(ABORT, 'no new sessions today'); END"));
  }
  auto cli = loop_on(old_id);
  const auto messages = cli.messages;
  // As with the refusal, the failure is printed and the result is a success; the loop keeps both
  // its id and its messages.
  ASSERT_TRUE(start(cli));
  EXPECT_EQ(cli.session_id, old_id);
  EXPECT_EQ(cli.messages, messages);
  const std::string text = out.str();
  EXPECT_EQ(text.find("\n  error: Failed to start a new session: "), 0u) << text;
  // The database's own reason has to reach the user behind the general text.
  EXPECT_NE(text.find("no new sessions today"), std::string::npos) << text;
  EXPECT_EQ(user_sessions().size(), 1u);
}

TEST_F(NewSessionTest, FailuresAfterTheSwitchArePrintedOrReturned) {
  const auto old_id = new_session(config::ZelvoMode::Auto, {});
  auto cli = loop_on(old_id);
  CompletionRefresh failing = [](CliSession&) -> boost::asio::awaitable<CliResult> {
    co_return std::unexpected(CliError("completion source gone"));
  };
  // A failed refresh does not undo the switch: the result is a success and the loop is on the new
  // session.
  ASSERT_TRUE(start(cli, failing));
  ASSERT_NE(cli.session_id, old_id);
  // The order is fixed here: the refresh error comes first, then the usual closing line.
  EXPECT_EQ(out.str(), "\n  error: Failed to refresh completions: completion source gone\n\nStarted a new session · " +
                           cli.session_id + "\n");

  // A session whose provider cannot be had (none stored, none configured): the error comes back
  // and the loop stays.
  sandbox.write_config("");
  auto orphan = run_async(session::create_session(*store, sandbox.root() / "project", "orphan",
                                                  session::SessionType::User, config::ZelvoMode::Auto));
  ASSERT_TRUE(orphan);
  auto stuck = loop_on(orphan->id);
  auto refused = start(stuck);
  // Unlike the store failure, which is printed, this one is handed to the caller as an error with
  // a message.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(stuck.session_id, orphan->id);
}

}  // namespace
}  // namespace zelvo_cli
