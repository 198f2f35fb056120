// The background naming of sessions over a real sessions.db and a scripted provider, the
// attachment of connections to sessions, and the turn start's hand-off to the naming task.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/core/turn_harness.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/name_session.hpp"
#include "zelvo/agents/services/session_agent.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/prompt_template.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using session::SessionNameUpdate;
using zelvo::test_support::ScriptedProvider;
using zelvo_testing::HasValue;
using zelvo_testing::LogCapture;
using zelvo_testing::run_async;

// With visible false the message is stored but marked as hidden from the user, which lets a test
// check that such text stays out of the naming prompt.
pt::Message user_text(std::string text, bool visible = true) {
  auto m = pt::with_text(pt::new_user_message(), text);
  m.metadata.user_visible = visible;
  return m;
}

// Holds both ends of the notification channel together with a real store and a scripted provider.
// Naming is run to its end inside name(), so the stored name, the notices, the provider's calls
// and the log can be checked straight afterwards without waiting.
class NameSessionTest : public ::testing::Test {
 protected:
  // The channel ends are created as a pair, so they are put into optionals here in the body. The
  // optionals also let a test drop the receiver or pass no sender.
  NameSessionTest() {
    auto [sender, receiver] = zelvo_common::make_unbounded_channel<SessionNotification>(io_.get_executor());
    sender_.emplace(std::move(sender));
    events_.emplace(std::move(receiver));
  }

  // A stored session in <root>/Norrick-billing with the given user messages (and an assistant
  // reply after each), stored model settings unless `with_model` is false.
  std::string session_with(const std::vector<pt::Message>& messages, bool with_model = true) {
    // "New session" is the name the later checks look for when naming must not have happened.
    auto created = run_async(session::create_session(*store_, sandbox_.root() / "Norrick-billing", "New session",
                                                     session::SessionType::User, config::ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    if (with_model) {
      pt::ModelConfig model;
      model.model_name = "stored-model";
      auto update = session::session_update_model_config(session::new_session_update(store_, created->id), model);
      EXPECT_TRUE(run_async(session::apply_session_update(std::move(update))));
    }
    for (const auto& m : messages) {
      EXPECT_TRUE(run_async(session::add_message(*store_, created->id, m)));
      // Each user message is followed by a reply, so the stored message count grows by two per
      // entry of the list. The naming limits count user messages, which is why the replies do not
      // push a session over them.
      EXPECT_TRUE(run_async(session::add_message(*store_, created->id, pt::with_text(pt::new_assistant_message(), "ok"))));
    }
    return created->id;
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void update(session::SessionUpdate change) { ASSERT_TRUE(run_async(session::apply_session_update(std::move(change)))); }

  // Naming hands back no result, so a failure is visible only through the log, an unchanged name
  // and missing notices. The provider is read from the fixture at the time of the call, so a test
  // can swap it beforehand.
  void name(const std::string& id, bool with_sender = true) {
    run_async(name_session(id, store_, provider_, with_sender ? sender_ : std::nullopt, sandbox_.config()));
  }

  session::Session stored(const std::string& id) {
    auto s = run_async(session::get_session(*store_, id, false));
    EXPECT_THAT(s, HasValue());
    // After a failed lookup the expectation is already recorded; an empty session is returned so
    // the checks that follow do not read from an expected without a value.
    return s ? *s : session::Session{};
  }

  // Drains the queue, so a second call returns only what arrived in between. Keep the result in a
  // variable when more than one check needs it; std::get relies on each notification being a name
  // update.
  std::vector<SessionNameUpdate> notices() {
    std::vector<SessionNameUpdate> out;
    while (auto n = events_->try_receive()) out.push_back(std::get<SessionNameUpdate>(*n));
    return out;
  }

  // Must stay ahead of store_, whose initializer takes its directory from the sandbox; members are
  // initialized in the order of their declaration.
  zelvo::test_support::SettingsSandbox sandbox_;
  platform::ScopedEnv no_capture_{"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", std::nullopt};
  std::shared_ptr<session::SessionStore> store_ = std::make_shared<session::SessionStore>(sandbox_.root() / "data");
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("scripted");
  // Declared before the two channel ends, which are made from its executor, so it is destroyed
  // after them.
  boost::asio::io_context io_;
  std::optional<SessionEventSender> sender_;
  std::optional<zelvo_common::UnboundedReceiver<SessionNotification>> events_;
  // Collects the messages of this one log target for the whole test. Warnings add up over several
  // name() calls, so later checks have to count the earlier ones too.
  LogCapture log_{*zelvo_common::log_target("zelvo::agents::services")};
};

TEST_F(NameSessionTest, TheModelsTitleIsStoredAsAGeneratedNameAndAnnounced) {
  auto id = session_with({user_text("the refund job for Norrick times out after 30 s"),
                          user_text("hidden note", false)});
  // Exercises both clean-up steps: the think block is removed, then the remaining whitespace is
  // trimmed and collapsed, so the line break inside the title becomes one space and "Norrick
  // refund timeout" remains.
  provider_->push_text("<think>\nthe user wants\na title\n</think>  Norrick refund\n timeout ");
  name(id);

  auto s = stored(id);
  EXPECT_EQ(s.name, "Norrick refund timeout");
  EXPECT_FALSE(s.user_set_name);
  const auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "Norrick refund timeout");
  EXPECT_EQ(sent[0].session_id, id);
  // The count and the timestamp are compared with a fresh read of the session, so the notice has
  // to describe the state after the name was written, not the one loaded before.
  EXPECT_EQ(sent[0].message_count, s.message_count);
  EXPECT_EQ(sent[0].updated_at, s.updated_at);
  EXPECT_FALSE(sent[0].user_set_name);

  // One call with the naming prompt, one user message, no tools, the session's own settings.
  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The first 66 characters are exactly the opening sentence; the rest of the prompt can be
  // reworded without touching this test.
  EXPECT_EQ(calls[0].system_prompt.substr(0, 66), "Generate a short title (four words or less) for this conversation.");
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].model.model_name, "stored-model");
  EXPECT_EQ(calls[0].session_id, id);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  // The full text is compared, which also proves that "hidden note" was left out and that the hint
  // names only the last part of the working folder, not its path.
  EXPECT_EQ(pt::concat_text(calls[0].messages[0]),
            "---BEGIN HINTS (optional signals like the working folder; use them only when they match the subject of "
            "the messages)---\nworking folder: Norrick-billing\n---END HINTS---\n\n"
            "---BEGIN USER MESSAGES---\nthe refund job for Norrick times out after 30 s\n---END USER MESSAGES---\n\n"
            "Generate a short title for the above messages.");
  EXPECT_TRUE(log_.at("warning").empty());
}

TEST_F(NameSessionTest, YoungSessionsAreNamedAndOlderOnesAreLeftAlone) {
  struct Case {
    bool manages_context;
    int user_messages;
    bool named;
  };
  // The limit depends on the provider: up to three user messages in general, but only the first
  // for a provider that manages its own context. The pairs 3 and 4, and 1 and 2, sit on either
  // side of those limits.
  for (const auto& c : {Case{false, 1, true}, Case{false, 2, true}, Case{false, 3, true}, Case{false, 4, false},
                        Case{true, 1, true}, Case{true, 2, false}}) {
    // A new provider for each pass starts with no recorded calls. It also discards a scripted
    // reply that an unnamed session left unused, which the next case would otherwise receive.
    provider_ = std::make_shared<ScriptedProvider>("scripted");
    provider_->manages_context = c.manages_context;
    provider_->push_text("Ledger export");
    std::vector<pt::Message> messages;
    for (int i = 0; i < c.user_messages; ++i) messages.push_back(user_text("message " + std::to_string(i)));
    auto id = session_with(messages);
    name(id);
    const auto label = std::to_string(c.user_messages) + (c.manages_context ? " (own context)" : "");
    EXPECT_EQ(stored(id).name, c.named ? "Ledger export" : "New session") << label;
    EXPECT_EQ(provider_->calls().size(), c.named ? 1u : 0u) << label;
    // Because notices() empties the queue, the number belongs to this pass alone.
    EXPECT_EQ(notices().size(), c.named ? 1u : 0u) << label;
  }
  EXPECT_TRUE(log_.at("warning").empty());
}

TEST_F(NameSessionTest, UserNamesAndScheduledSessionsAreNeverTouched) {
  auto named_by_user = session_with({user_text("first")});
  update(session::session_update_user_name(session::new_session_update(store_, named_by_user), "Mine"));
  auto scheduled = session_with({user_text("first")});
  update(session::session_update_session_type(session::new_session_update(store_, scheduled), session::SessionType::Scheduled));
  // A reply is ready on purpose: if either session were sent to the model after all, it would be
  // renamed to "Generated" and the name checks would catch it. With one user message each, both
  // would otherwise be young enough to be named.
  provider_->push_text("Generated");
  name(named_by_user);
  name(scheduled);
  EXPECT_EQ(stored(named_by_user).name, "Mine");
  EXPECT_TRUE(stored(named_by_user).user_set_name);
  EXPECT_EQ(stored(scheduled).name, "New session");
  EXPECT_TRUE(provider_->calls().empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(NameSessionTest, RecipeSessionsTakeTheRecipesTitleWithoutAModelCall) {
  auto id = session_with({user_text("go")}, false);  // no model needed for a recipe
  recipe::Recipe r;
  // The surrounding blanks and the line break are trimmed before the title is stored, and the
  // later comparison for an unchanged name has to work on the trimmed form.
  r.title = "  Norrick weekly report \n";
  update(session::session_update_recipe(session::new_session_update(store_, id), r));
  name(id);
  EXPECT_EQ(stored(id).name, "Norrick weekly report");
  // Taking the notice here also clears the queue, so the empty checks further down speak only of
  // the later calls.
  ASSERT_EQ(notices().size(), 1u);
  // Remembered to show that a repeated run does not write at all; a rewrite of the same name could
  // otherwise go unnoticed.
  const auto after_first = stored(id).updated_at;

  // The same title again: nothing written, nothing sent.
  name(id);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(stored(id).updated_at, after_first);
  // A blank title changes nothing either.
  r.title = "   ";
  update(session::session_update_recipe(session::new_session_update(store_, id), r));
  name(id);
  EXPECT_EQ(stored(id).name, "Norrick weekly report");
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(provider_->calls().empty());
  EXPECT_TRUE(log_.at("warning").empty());
}

TEST_F(NameSessionTest, OutsideAgentsAreNotAskedAndTheUserTextBecomesTheName) {
  provider_->external_agent = true;
  auto id = session_with({user_text("review   the\nledger export"), user_text("and the invoices")});
  name(id);
  // The texts of both messages are joined with a space, and runs of blanks and line breaks inside
  // them shrink to one space.
  EXPECT_EQ(stored(id).name, "review the ledger export and the invoices");
  EXPECT_TRUE(provider_->calls().empty());

  // First user messages without any text: the fallback description.
  auto image_only = pt::new_user_message();
  // The message counts as a user message but contributes no text, so there is nothing to build a
  // name from.
  image_only.content.emplace_back(pt::ImageContent{"aGVsbG8=", "image/png", std::nullopt});
  auto bare = session_with({image_only});
  name(bare);
  EXPECT_EQ(stored(bare).name, "Simple task");
}

TEST_F(NameSessionTest, ALongReplyIsCutAndTheUsersPromptFileIsUsed) {
  const auto prompts = config::prompts_dir();
  ASSERT_TRUE(prompts);
  std::filesystem::create_directories(*prompts);
  {
    // The inner block closes the stream, and so flushes the file, before naming reads it.
    std::ofstream file(*prompts / "session_name.md");
    file << "Name this Norrick session.\n";
  }
  auto id = session_with({user_text("first")});
  provider_->push_text(std::string(150, 'x'));
  name(id);
  // The 150 characters are cut to 97 and three dots are added, which gives a name of 100
  // characters in total.
  EXPECT_EQ(stored(id).name, std::string(97, 'x') + "...");
  ASSERT_EQ(provider_->calls().size(), 1u);
  // The user's file replaces the built-in prompt entirely, and its trailing line break is not
  // sent.
  EXPECT_EQ(provider_->calls()[0].system_prompt, "Name this Norrick session.");
}

TEST_F(NameSessionTest, FailuresEndAsOneWarningAndChangeNothing) {
  // No stored settings and no configured model.
  auto without_model = session_with({user_text("first")}, false);
  name(without_model);
  // The model call fails.
  auto failing = session_with({user_text("first")});
  provider_->push(zelvo::test_support::ScriptedReply{{}, pt::ProviderError::request_failed("model offline"), false});
  name(failing);
  // The session does not exist.
  name("20200101_9");
  // The three entries appear in the order of the calls, one for each. None of the failures escapes
  // from name(), which matters for a task that runs beside the turn.
  EXPECT_EQ(log_.at("warning"),
            (std::vector<std::string>{
                "Failed to generate session description: Configuration value not found: ZELVO_MODEL",
                "Failed to generate session description: Request failed: model offline",
                "Failed to generate session description: Session not found"}));
  EXPECT_EQ(stored(without_model).name, "New session");
  EXPECT_EQ(stored(failing).name, "New session");
  EXPECT_TRUE(notices().empty());

  // With the configured model the first session is named from it.
  platform::ScopedEnv model("ZELVO_MODEL", "configured-model");
  provider_->push_text("Configured title");
  name(without_model);
  EXPECT_EQ(stored(without_model).name, "Configured title");
  EXPECT_EQ(provider_->calls().back().model.model_name, "configured-model");
}

TEST_F(NameSessionTest, AClosedChannelIsLoggedAndTheNameStaysStored) {
  auto id = session_with({user_text("first")});
  // Destroys the receiver while sender_ stays in place, so the send itself fails. The title is
  // still found in the store afterwards, so a failed notice must not undo or prevent the write.
  events_.reset();  // the connection went away
  provider_->push_text("Kept title");
  name(id);
  EXPECT_EQ(stored(id).name, "Kept title");
  EXPECT_EQ(log_.at("warning"), std::vector<std::string>{"Failed to publish generated session name"});
  // Without a sender nothing is sent and nothing is logged.
  auto quiet = session_with({user_text("first")});
  provider_->push_text("Quiet title");
  name(quiet, false);
  EXPECT_EQ(stored(quiet).name, "Quiet title");
  // The single entry is the one from the closed channel above; the quiet run has added none.
  EXPECT_EQ(log_.at("warning").size(), 1u);
}

// --- connections taking up sessions -----------------------------------------------------------------

class SessionAgentTest : public turn_testing::TurnHarness {
 protected:
  // Returns the sending end and leaves the receiving end with the caller. Passing an optional that
  // is already filled destroys the old receiver, so from then on that variable sees only the new
  // channel.
  SessionEventSender channel(std::optional<zelvo_common::UnboundedReceiver<SessionNotification>>& receiver) {
    auto [sender, events] = zelvo_common::make_unbounded_channel<SessionNotification>(io.get_executor());
    receiver.emplace(std::move(events));
    return sender;
  }
  void prepare(ClientId connection, SessionAgentEntry entry, const std::string& session_id) {
    run_async(prepare_session_agent(*services, connection, std::move(entry), session_id));
  }
};

TEST_F(SessionAgentTest, TheLastConnectionIsTheListenerAndHoldsTheExtensionProfile) {
  // The harness leaves naming switched off, and then no sender is kept, as
  // WithNamingOffNoSenderIsKept shows. Without this line latest_event_sender would have nothing to
  // return.
  services->disable_session_naming = false;
  std::optional<zelvo_common::UnboundedReceiver<SessionNotification>> first_events;
  std::optional<zelvo_common::UnboundedReceiver<SessionNotification>> second_events;
  auto first_profile = ClientProfile::make(false);
  prepare(1, SessionAgentEntry{first_profile, channel(first_events)}, "S");
  EXPECT_TRUE(services->runtime->is_listed("S"));
  EXPECT_TRUE(services->runtime->contains("S"));
  auto second_profile = ClientProfile::make(true);
  prepare(2, SessionAgentEntry{second_profile, channel(second_events)}, "S");
  EXPECT_EQ(*services->extension_manager()->get_client("S"), second_profile);

  // Asks the runtime for the sender on each call instead of holding on to one, so it follows the
  // change of listener between the two uses.
  auto notify = [&] {
    auto sender = services->runtime->latest_event_sender("S");
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->send(SessionNotification(SessionNameUpdate{"S", "Norrick", 1, {}, false})));
  };
  notify();
  // Receiving also takes the notice out of the queue, which the later check that the second
  // connection gets nothing depends on.
  EXPECT_TRUE(second_events->try_receive());
  EXPECT_FALSE(first_events->try_receive());

  // The first connection takes the session up again: its entry is replaced and it becomes the
  // listener; the profile in the extension manager is the newest one.
  prepare(1, SessionAgentEntry{first_profile, channel(first_events)}, "S");
  EXPECT_EQ(*services->extension_manager()->get_client("S"), first_profile);
  notify();
  EXPECT_TRUE(first_events->try_receive());
  EXPECT_FALSE(second_events->try_receive());
  // Connection 1 was prepared twice for the same session but is listed with it once, and
  // connection 2 stays attached although it is no longer the listener.
  EXPECT_EQ(services->runtime->sessions_with_client(1), std::vector<std::string>{"S"});
  EXPECT_EQ(services->runtime->sessions_with_client(2), std::vector<std::string>{"S"});
}

TEST_F(SessionAgentTest, WithNamingOffNoSenderIsKept) {
  std::optional<zelvo_common::UnboundedReceiver<SessionNotification>> events;
  prepare(1, SessionAgentEntry{ClientProfile::make(true), channel(events)}, "S");
  EXPECT_TRUE(services->runtime->contains("S"));
  // Only the sender is left out; the session itself is registered as usual, so turning naming off
  // does not stop a connection from using it.
  EXPECT_FALSE(services->runtime->latest_event_sender("S"));
}

TEST_F(SessionAgentTest, PreparingBeyondCapacityReleasesTheLeastRecentlyUsedIdleSession) {
  // Replaced before anything is prepared, so the limit of two applies from the start. A and B fill
  // it, and C forces one of them out.
  services->runtime = std::make_shared<SessionRuntime>(2);
  prepare(1, {}, "A");
  prepare(1, {}, "B");
  zelvo_common::CancellationToken busy_turn;
  // Marks A as running without executing a turn. The id "t" has to be given again to finish(),
  // which ends the run at the bottom of the test.
  ASSERT_TRUE(services->runtime->active_runs()->begin("A", "t", busy_turn));  // A is in use
  prepare(1, {}, "C");
  // A was the least recently used but is busy: B goes instead.
  EXPECT_TRUE(services->runtime->is_listed("A"));
  EXPECT_FALSE(services->runtime->is_listed("B"));
  EXPECT_FALSE(services->runtime->contains("B"));
  EXPECT_TRUE(services->runtime->is_listed("C"));
  // Making room must not disturb the running turn, so its token is still untouched after C was
  // added.
  EXPECT_FALSE(busy_turn.is_cancelled());
  services->runtime->active_runs()->finish("A", "t");
}

TEST_F(SessionAgentTest, QueuedMessagesReachTheSteeringQueueInOrder) {
  // No connection has prepared "S" beforehand; the message must be queued all the same.
  run_async(with_session_runtime(*services, "S", pt::with_text(pt::new_user_message(), "first")));
  run_async(with_session_runtime(*services, "S", pt::with_text(pt::new_user_message(), "second")));
  const auto taken = run_async(services->runtime->steer_queue("S")->take_all());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(pt::concat_text(taken[0]), "first");
  EXPECT_EQ(pt::concat_text(taken[1]), "second");
  // take_all empties the queue, so a message is handed to a turn once and not again.
  EXPECT_TRUE(run_async(services->runtime->steer_queue("S")->take_all()).empty());
}

// --- the turn start's hand-off ------------------------------------------------------------------------

struct NamerCall {
  std::string session_id;
  std::string provider;
  // Records only whether a sender was passed, which is enough to tell a session with a listener
  // from one without.
  bool with_sender = false;
};

boost::asio::awaitable<void> no_naming() { co_return; }

TEST_F(SessionAgentTest, EveryTurnStartHandsTheSessionToTheNamerWithTheListenersSender) {
  services->disable_session_naming = false;
  std::vector<NamerCall> calls;
  // This lambda is an ordinary function that returns a coroutine, not a coroutine itself. The call
  // is therefore recorded at the moment of the hand-off, independent of when the returned
  // awaitable runs.
  services->session_namer = [&calls](std::string id, std::shared_ptr<session::SessionStore>,
                                     std::shared_ptr<pt::Provider> provider, std::optional<SessionEventSender> sender,
                                     const config::Config&) {
    calls.push_back(NamerCall{id, provider ? provider->name() : "", sender.has_value()});
    return no_naming();
  };
  auto id = new_session(config::ZelvoMode::Auto, {});
  provider->push_text("hello");
  // No connection has taken up this session yet, so the first hand-off carries no sender. The
  // connection is prepared between the two turns, and the second hand-off has one.
  run_turn(id, "hi");
  std::optional<zelvo_common::UnboundedReceiver<SessionNotification>> events;
  prepare(7, SessionAgentEntry{ClientProfile::make(true), channel(events)}, id);
  provider->push_text("again");
  run_turn(id, "more");
  // The session is handed over on both turns, the later one included. Whether it is still young
  // enough for a new name is decided in name_session, not by the turn.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session_id, id);
  EXPECT_EQ(calls[0].provider, "scripted");
  EXPECT_FALSE(calls[0].with_sender);
  EXPECT_TRUE(calls[1].with_sender);

  // Switched off: no hand-off at all.
  services->disable_session_naming = true;
  provider->push_text("third");
  run_turn(id, "last");
  // The total is still two: the third turn ran normally but did not reach the namer.
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace zelvo::agents
