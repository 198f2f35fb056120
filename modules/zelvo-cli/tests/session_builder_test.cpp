// Terminal sessions built from command options and run headless: the provider and model chosen,
// the session created, resumed or hidden, the settings stored on it, and the reply printed.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-cli/commands/command_context.hpp"
#include "zelvo-cli/commands/run_command.hpp"
#include "zelvo-cli/session/builder/provider_resolution.hpp"
#include "zelvo-cli/session/builder/session_builder.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace session = zelvo::session;
using Json = nlohmann::ordered_json;

// The texts of the conversation's own messages (the turn-context notes the agent adds for the
// model left out).
std::vector<std::string> texts(const std::vector<pt::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // Drops messages that are flagged as notes in their metadata.
    if (m.metadata.turn_context) continue;
    auto text = pt::concat_text(m);
    // A note can also be appended to a message's own text. Without the marker, find gives npos and
    // substr keeps the whole text; with it, "hi\n<turn-context>..." becomes "hi".
    out.push_back(text.substr(0, text.find("\n<turn-context>")));
  }
  return out;
}

// Joins the harness's scripted provider, session store, sandbox and captured output to the two
// ways in: build stops once the session is set up, while run carries a whole command through to
// the reply. Replies have to be pushed to the provider before the run that uses them.
class SessionBuilderTest : public test_support::CliHarness {
 protected:
  // The context and the builder environment are locals, so they outlive the build, which has
  // finished when run_on_io returns its result.
  std::expected<CliSession, CliError> build(SessionBuilderConfig setup) {
    auto ctx = context();
    auto env = ctx.builder();
    return run_on_io(build_cli_session(std::move(setup), env));
  }

  CliResult run(commands::Run command) { return run_on_io(run_command(std::move(command), context())); }

  static commands::Run text_run(std::string text) {
    commands::Run command;
    command.input_options.input_text = std::move(text);
    return command;
  }

  // A failed listing is recorded as a test failure before the empty list is returned. Without
  // that, tests that expect no sessions would pass when the store can't be read.
  std::vector<session::Session> sessions_of(session::SessionType type) {
    auto listed = zelvo_testing::run_async(session::list_sessions_by_type(*store, {type}));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<session::Session>{};
  }

};

TEST_F(SessionBuilderTest, AHeadlessRunPrintsTheReplyAndStoresTheConversation) {
  // Queued before the run, since the scripted provider has to have its answer ready when the turn
  // asks for it.
  provider->push_text("Hello from the model");
  auto command = text_run("say hello");
  command.output_options.quiet = true;
  auto result = run(std::move(command));
  ASSERT_TRUE(result) << result.error().message << "\n" << out.str();
  EXPECT_NE(out.str().find("Hello from the model"), std::string::npos) << out.str();

  const auto users = sessions_of(session::SessionType::User);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.front().name, "CLI Session");
  EXPECT_EQ(users.front().provider_name, "scripted");
  ASSERT_TRUE(users.front().model_config);
  EXPECT_EQ(users.front().model_config->model_name, "scripted-model");
  // The stored conversation holds the question and then the reply, with the agent's own notes
  // filtered out by texts.
  EXPECT_EQ(texts(stored(users.front().id)), (std::vector<std::string>{"say hello", "Hello from the model"}));
}

TEST_F(SessionBuilderTest, ResumingTheNewestSessionContinuesItsConversation) {
  provider->push_text("first answer");
  auto first = text_run("first question");
  first.output_options.quiet = true;
  ASSERT_TRUE(run(std::move(first)));

  provider->push_text("second answer");
  auto second = text_run("second question");
  second.output_options.quiet = true;
  // No identifier is given, so resuming has to find the session by itself; the first run left the
  // only one.
  second.run_behavior.resume = true;
  auto result = run(std::move(second));
  ASSERT_TRUE(result) << result.error().message;

  const auto users = sessions_of(session::SessionType::User);
  // Still one session: the second run added to the first instead of starting another.
  ASSERT_EQ(users.size(), 1u);
  const std::vector<std::string> whole{"first question", "first answer", "second question", "second answer"};
  EXPECT_EQ(texts(stored(users.front().id)), whole);
  // The model saw the whole conversation on the second call.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call was made before its own answer existed, so it carries the first three of the
  // four texts.
  EXPECT_EQ(texts(calls.back().messages), std::vector<std::string>(whole.begin(), whole.begin() + 3));
}

// Such a run is still stored, under the same name, but with the Hidden type, so a listing of user
// sessions doesn't show it.
TEST_F(SessionBuilderTest, NoSessionRunsInAHiddenCliSession) {
  provider->push_text("ok");
  auto command = text_run("hi");
  command.run_behavior.no_session = true;
  command.output_options.quiet = true;
  ASSERT_TRUE(run(std::move(command)));
  EXPECT_TRUE(sessions_of(session::SessionType::User).empty());
  const auto hidden = sessions_of(session::SessionType::Hidden);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden.front().name, "CLI Session");
}

TEST_F(SessionBuilderTest, TheJsonFormatPrintsOneDocumentAtTheEnd) {
  provider->push_text("json answer");
  auto command = text_run("q");
  command.output_options.quiet = true;
  command.output_options.output_format = "json";
  ASSERT_TRUE(run(std::move(command)));
  // The parser throws on any text before or after the document, so this line also proves that
  // nothing else was printed to out.
  const auto document = Json::parse(out.str());
  // The question is message 0 and the reply message 1.
  ASSERT_EQ(document["messages"].size(), 2u);
  EXPECT_EQ(document["messages"][1]["content"][0]["text"], "json answer");
  EXPECT_EQ(document["metadata"]["status"], "completed");
  EXPECT_TRUE(document["metadata"].contains("total_tokens"));
}

TEST_F(SessionBuilderTest, StatsFollowATextTurnOnStandardError) {
  // The last argument, 7, has to return as the output token count. The two timing values vary from
  // run to run, so only their labels are checked.
  provider->push_text("counted", 10, 7);
  auto command = text_run("q");
  command.output_options.quiet = true;
  command.run_behavior.stats = true;
  ASSERT_TRUE(run(std::move(command)));
  EXPECT_NE(err.str().find("\nStats:\n  Time to first token: "), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("\n  Tokens/sec: "), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("\n  Output tokens: 7\n"), std::string::npos) << err.str();
  // The figures stay off standard output, so a caller that pipes the reply doesn't get them mixed
  // in.
  EXPECT_EQ(out.str().find("Stats:"), std::string::npos);
}

TEST_F(SessionBuilderTest, ASessionIdWithoutResumeEndsTheProcessBeforeAnythingIsStored) {
  auto command = text_run("q");
  // The middle field is the session id. With resume left unset, the combination is refused.
  command.identifier = Identifier{std::nullopt, std::string("20250101_1"), std::nullopt};
  auto result = run(std::move(command));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().exit_status, 1);
  EXPECT_EQ(err.str(), "Error: --session-id can only be used with --resume flag\n");
  EXPECT_TRUE(sessions_of(session::SessionType::User).empty());
}

TEST_F(SessionBuilderTest, HeadlessApproveModeRefusesAToolConfirmation) {
  sandbox.write_config("active_provider: scripted\nZELVO_MODEL: scripted-model\nZELVO_MODE: approve\n");
  // The session has to exist before the run, which resumes it by id. Both it and the configuration
  // written above use the approve mode.
  const auto id = new_session(zelvo::config::ZelvoMode::Approve);
  // The scripted reply asks for a tool instead of giving text. In approve mode that needs a
  // confirmation, which a headless run can't obtain, so the run ends with an error.
  provider->push(zelvo::test_support::ScriptedReply{
      {zelvo::test_support::tool_call_delta("call-1", "workbench__shell", Json{{"command", "ls"}})}, std::nullopt, false});
  auto command = text_run("list files");
  command.identifier = Identifier{std::nullopt, id, std::nullopt};
  command.run_behavior.resume = true;
  command.output_options.quiet = true;
  auto result = run(std::move(command));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with(
      "Tool approval required in non-interactive mode with ZelvoMode::approve. This is an invalid configuration"))
      << result.error().message;
}

// One failing setup: the configuration file to write, the options to build with, and the bare
// message. The surrounding "error:" label and blank lines are added in the comparison.
struct ExitCase {
  const char* name;
  std::string config;
  SessionBuilderConfig setup;
  std::string printed;
};

TEST_F(SessionBuilderTest, FailuresPrintTheirLineAndEndTheProcess) {
  SessionBuilderConfig no_provider;
  // The case using this setup expects the provider message, although the test creates no session
  // called "x".
  no_provider.session_id = "x";
  SessionBuilderConfig unknown_resume;
  unknown_resume.resume = true;
  unknown_resume.session_id = "20990101_9";
  SessionBuilderConfig nothing_to_resume;
  nothing_to_resume.resume = true;
  SessionBuilderConfig unknown_provider;
  unknown_provider.session_id = "x";
  // The configuration for this case names the scripted provider, yet the error names this one, so
  // the option wins over the file.
  unknown_provider.provider = "no-such-provider";
  const std::vector<ExitCase> cases{
      {"no provider", "ZELVO_MODEL: m\n", no_provider, "No provider configured. Run 'zelvo configure' first."},
      {"unknown id", "active_provider: scripted\nZELVO_MODEL: scripted-model\n", unknown_resume,
       "Cannot resume session 20990101_9 - no such session exists"},
      {"nothing to resume", "active_provider: scripted\nZELVO_MODEL: scripted-model\n", nothing_to_resume,
       "Cannot resume - no previous sessions found"},
      {"unknown provider", "active_provider: scripted\n", unknown_provider, "Unknown provider: no-such-provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write_config(c.config);
    // The whole output is compared below, so the line printed by the previous case has to be
    // cleared first.
    out.str("");
    auto built = build(c.setup);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().exit_status, 1);
    EXPECT_EQ(out.str(), "\n  error: " + c.printed + "\n\n");
  }
}

TEST_F(SessionBuilderTest, SettingsOfTheCommandLineAreStoredOnTheSession) {
  const auto id = new_session(zelvo::config::ZelvoMode::Auto);
  SessionBuilderConfig setup;
  setup.session_id = id;
  setup.additional_system_prompt = "be brief";
  setup.container = "box-1";
  setup.quiet = true;
  auto built = build(std::move(setup));
  ASSERT_TRUE(built) << out.str();
  // Reads the session back from the store, which shows that the settings were saved and not just
  // held in the built object.
  auto record = zelvo_testing::run_async(session::get_session(*store, id, false));
  ASSERT_TRUE(record);
  // The extra prompt is stored under the key "additional".
  EXPECT_EQ(record->system_prompt_extras,
            (std::vector<std::pair<std::string, std::string>>{{"additional", "be brief"}}));
  ASSERT_TRUE(record->container);
  EXPECT_EQ(record->container->id, "box-1");
  EXPECT_EQ(record->provider_name, "scripted");
  // With quiet set, a successful build prints nothing to standard output, not even the banner.
  EXPECT_EQ(out.str(), "");
}

TEST_F(SessionBuilderTest, ANonInteractiveResumeFromAnotherDirectoryWarnsAndStays) {
  // Created before the directory changes below, so the session and the process end up in different
  // places.
  const auto id = new_session(zelvo::config::ZelvoMode::Auto);
  std::filesystem::create_directories(sandbox.root() / "elsewhere");
  std::filesystem::current_path(sandbox.root() / "elsewhere");
  SessionBuilderConfig setup;
  setup.session_id = id;
  setup.resume = true;
  setup.quiet = true;
  ASSERT_TRUE(build(std::move(setup)));
  // The warning goes to standard error and appears even though quiet is set.
  EXPECT_NE(err.str().find("Warning: Working directory differs from session (current: "), std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("Staying in current directory."), std::string::npos);
  // A non-interactive run has nobody to ask, so it must not move to the session's directory by
  // itself.
  EXPECT_EQ(std::filesystem::current_path(), sandbox.root() / "elsewhere");
}

TEST_F(SessionBuilderTest, TheBannerNamesProviderModelAndSession) {
  const auto id = new_session(zelvo::config::ZelvoMode::Auto);
  SessionBuilderConfig setup;
  setup.session_id = id;
  // Quiet isn't set here, which is what lets the banner through. The session already exists, but
  // without resume the banner still calls it new.
  ASSERT_TRUE(build(std::move(setup)));
  EXPECT_NE(out.str().find("● new session · scripted scripted-model\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(id + " · "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("   Pelloran is ready\n"), std::string::npos) << out.str();
}

TEST_F(SessionBuilderTest, TheEditModeSettingIsReadWithoutRegardToCase) {
  const auto id = new_session(zelvo::config::ZelvoMode::Auto);
  // An unknown value such as "nano" isn't an error: the build succeeds, warns and leaves the mode
  // empty.
  struct Case {
    const char* value;
    std::optional<EditMode> mode;
    bool warned;
  };
  for (const auto& c : {Case{"VI", EditMode::Vi, false}, Case{"emacs", EditMode::Emacs, false},
                        Case{"nano", std::nullopt, true}}) {
    SCOPED_TRACE(c.value);
    // Declared inside the loop so that each pass builds its session with its own value.
    platform::ScopedEnv edit_mode("EDIT_MODE", c.value);
    // Cleared for each pass, so a warning from an earlier value can't be taken for one from this
    // value.
    err.str("");
    SessionBuilderConfig setup;
    setup.session_id = id;
    setup.quiet = true;
    auto built = build(std::move(setup));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->edit_mode, c.mode);
    // Compares presence with c.warned, so a warning for a valid value fails the test just as a
    // missing one for "nano" does.
    EXPECT_EQ(err.str().find("Invalid EDIT_MODE specified, defaulting to Emacs\n") != std::string::npos, c.warned);
  }
}

// The check looks at the wording of the message and respects case: "Provider is not configured"
// matches, "NOT CONFIGURED" doesn't. A change to the wording of such errors can therefore change
// how they are classed.
TEST(SessionBuilderTexts, MissingConfigurationErrorsAreToldApart) {
  EXPECT_TRUE(is_missing_config_error("OPENAI_API_KEY is not set"));
  EXPECT_TRUE(is_missing_config_error("Provider is not configured"));
  EXPECT_TRUE(is_missing_config_error("Configuration value not found: X"));
  EXPECT_FALSE(is_missing_config_error("connection refused"));
  EXPECT_FALSE(is_missing_config_error("NOT CONFIGURED"));
}

}  // namespace
}  // namespace zelvo_cli
