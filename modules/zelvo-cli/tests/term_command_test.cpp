// `zelvo term` against a real sessions.db: init creating or sharing terminal sessions, log
// recording command lines, run folding them into the prompt of a headless turn (with a scripted
// provider), info's status line, and the context limit behind it.

#include "zelvo-cli/commands/term_command.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/core/turn_harness.hpp"
#include "zelvo-cli/commands/command_context.hpp"
#include "zelvo-cli/commands/term_script.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo-provider-types/context_limits.hpp"
#include "zelvo-providers/declarative/custom_providers.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace session = zelvo::session;
using zelvo_testing::run_async;

// A test takes a session id from init_session, puts it into AGENT_SESSION_ID with a ScopedEnv and
// runs further commands, much as a shell that loaded the init script would. Output gathers in out
// and err across commands until clear_output is called.
class TermCommandTest : public test_support::CliHarness {
 protected:
  // Waits for the command to finish, so output and store can be checked as soon as it returns.
  CliResult term(TermCommand command) { return run_on_io(run_term_command(std::move(command), context())); }

  // A new terminal session made by `term init bash`; its id as the script exports it.
  std::string init_session() {
    // exported_id expects the script at the very start of the output, so anything printed earlier
    // has to go first.
    clear_output();
    EXPECT_TRUE(term(term_commands::Init{TermShell::Bash, std::nullopt, false, false}));
    return exported_id(out.str());
  }

  // Returns the text between the quote that ends the prefix and the next quote, so a script
  // starting with export AGENT_SESSION_ID="20000101_1" gives 20000101_1. Output that starts
  // differently gives an empty id instead of an exception.
  static std::string exported_id(const std::string& script) {
    const std::string prefix = "export AGENT_SESSION_ID=\"";
    if (!script.starts_with(prefix)) return {};
    return script.substr(prefix.size(), script.find('"', prefix.size()) - prefix.size());
  }

  std::vector<session::Session> terminal_sessions() {
    auto listed = run_async(session::list_sessions_by_type(*store, {session::SessionType::Terminal}));
    // ASSERT can't be used in a function that returns a value, so a failure is recorded here and
    // an empty list keeps the code below from reading a missing result.
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<session::Session>{};
  }

  session::Session record(const std::string& id) {
    auto s = run_async(session::get_session(*store, id, false));
    EXPECT_TRUE(s) << id;
    return s ? *s : session::Session{};
  }

  // Writes to the store directly, which lets a test place assistant replies and turn-context notes
  // that the log command does not produce.
  void add(const std::string& id, pt::Message message) {
    EXPECT_TRUE(run_async(session::add_message(*store, id, std::move(message))));
  }

  // The init script names the running program by its path, and here that program is the test
  // binary, which Linux links at /proc/self/exe.
  static std::string program_path() { return fs::read_symlink("/proc/self/exe").string(); }

  // Both variables are unset for the length of each test, so a value from the surrounding shell
  // can't select a session or a mode. A test that needs a session puts its own ScopedEnv on top,
  // and that one ends before these do.
  platform::ScopedEnv no_session_variable{"AGENT_SESSION_ID", std::nullopt};
  platform::ScopedEnv no_mode_variable{"ZELVO_MODE", std::nullopt};
};

// ---- init ---------------------------------------------------------------------------------------

TEST_F(TermCommandTest, InitWithANameSharesTheFirstTerminalSessionOfThatName) {
  ASSERT_TRUE(term(term_commands::Init{TermShell::Bash, std::string("work"), false, false}));
  const std::string first = out.str();
  clear_output();
  ASSERT_TRUE(term(term_commands::Init{TermShell::Bash, std::string("work"), false, false}));
  // The session id is part of the script, so equal scripts mean that the second init found the
  // first session.
  EXPECT_EQ(out.str(), first);
  EXPECT_EQ(err.str(), "");

  const auto sessions = terminal_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "work");
  // Only a name that was really applied sets this flag; the sessions in the next test keep it
  // false.
  EXPECT_TRUE(sessions[0].user_set_name);
  EXPECT_EQ(sessions[0].working_dir, sandbox.root() / "project");
  // The command prints the rendered script and adds one newline.
  EXPECT_EQ(first, render_term_init_script(TermShell::Bash, sessions[0].id, program_path(), false, false) + "\n");
}

TEST_F(TermCommandTest, InitWithoutAUsableNameCreatesASessionEveryTime) {
  // The mode is set in the configuration so that the test can see new sessions take it over; the
  // fixture has unset ZELVO_MODE, which leaves the file as the source.
  sandbox.write_config("active_provider: scripted\nZELVO_MODEL: scripted-model\nZELVO_MODE: approve\n");
  // A name made only of blanks renames nothing, so no stored name ever equals it.
  const std::vector<std::optional<std::string>> names{std::nullopt, std::nullopt, std::string("   "),
                                                      std::string("   ")};
  std::vector<std::string> ids;
  for (const auto& name : names) {
    clear_output();
    ASSERT_TRUE(term(term_commands::Init{TermShell::Zsh, name, true, false}));
    ids.push_back(exported_id(out.str()));
  }
  const auto sessions = terminal_sessions();
  ASSERT_EQ(sessions.size(), 4u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s.name, "Zelvo Term Session");
    EXPECT_FALSE(s.user_set_name);
    EXPECT_EQ(s.zelvo_mode, zelvo::config::ZelvoMode::Approve);
    // Looked up instead of compared by position, so the test does not depend on the order of the
    // listing.
    EXPECT_NE(std::find(ids.begin(), ids.end(), s.id), ids.end()) << s.id;
  }
}

TEST_F(TermCommandTest, TheHistoryWarningGoesToStandardErrorOnly) {
  ASSERT_TRUE(term(term_commands::Init{TermShell::Fish, std::nullopt, false, true}));
  const auto sessions = terminal_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Standard output carries the script itself, so warning text there would become part of what the
  // shell is given to run.
  EXPECT_EQ(err.str(), std::string(kTermHistoryWarning) + "\n");
  EXPECT_EQ(out.str(), render_term_init_script(TermShell::Fish, sessions[0].id, program_path(), false, true) + "\n");
}

// ---- the session variable -----------------------------------------------------------------------

TEST_F(TermCommandTest, WithoutTheSessionVariableLogAndRunFailAndInfoPrintsNothing) {
  auto logged = term(term_commands::Log{"ls"});
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error().message,
            "AGENT_SESSION_ID not set. Initialize terminal integration with `zelvo term init <shell>` and reload "
            "your shell first.");
  auto ran = term(term_commands::Run{{"why"}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message,
            "AGENT_SESSION_ID not set.\n\nInitialize terminal integration with `zelvo term init <shell>` in your "
            "shell profile, then restart or reload that shell.");
  EXPECT_TRUE(term(term_commands::Info{}));
  EXPECT_EQ(out.str(), "");
  // The failed commands leave nothing behind: no session is created on the way and the provider is
  // not called.
  EXPECT_TRUE(terminal_sessions().empty());
  EXPECT_TRUE(provider->calls().empty());
}

// ---- log ----------------------------------------------------------------------------------------

TEST_F(TermCommandTest, LogStoresTheLineAsAMessageTheModelDoesNotSee) {
  const auto id = init_session();
  platform::ScopedEnv variable{"AGENT_SESSION_ID", id};
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The blanks at both ends, the quotes and the pipe show that the line is stored character for
  // character, with no trimming and no shell parsing.
  const std::string line = "  grep -r \"todo\" src | wc -l  ";
  // The init script is still in the output, so log is shown to be silent by the text not growing.
  const std::string printed = out.str();
  ASSERT_TRUE(term(term_commands::Log{line}));
  EXPECT_EQ(out.str(), printed);
  EXPECT_EQ(err.str(), "");
  const auto conversation = stored(id);
  ASSERT_EQ(conversation.size(), 1u);
  const auto& m = conversation[0];
  EXPECT_EQ(m.role, pt::Role::User);
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(pt::concat_text(m), line);
  EXPECT_TRUE(m.metadata.user_visible);
  // The model doesn't get this message as it stands. The text reaches it only when a later run
  // folds it into a prompt.
  EXPECT_FALSE(m.metadata.agent_visible);
  EXPECT_FALSE(m.metadata.turn_context);
  ASSERT_TRUE(m.id);
  EXPECT_TRUE(m.id->starts_with("msg_"));
  // The prefix takes 4 characters, which leaves 36 for the generated part.
  EXPECT_EQ(m.id->size(), 40u);
  // A time in seconds would be about a thousand times smaller and fail this check.
  EXPECT_GE(m.created, before);  // milliseconds

  // This takes over the variable from the ScopedEnv above. Log must fail for an id that has no
  // session rather than create one.
  platform::ScopedEnv unknown{"AGENT_SESSION_ID", "20000101_1"};
  EXPECT_FALSE(term(term_commands::Log{"ls"}));
}

pt::Message text_message(pt::Message base, const std::string& text) { return pt::with_text(std::move(base), text); }

// The texts of the messages the user sees, in order (the agent's own turn context is hidden).
std::vector<std::string> visible_texts(const std::vector<pt::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages)
    if (m.metadata.user_visible) texts.push_back(pt::concat_text(m));
  return texts;
}

// ---- run ----------------------------------------------------------------------------------------

TEST_F(TermCommandTest, RunFoldsTheLoggedLinesIntoThePromptAndDeletesThem) {
  const auto id = init_session();
  platform::ScopedEnv variable{"AGENT_SESSION_ID", id};
  for (const char* line : {"make build", "ls -la build", "cat build/error.txt"})
    ASSERT_TRUE(term(term_commands::Log{line}));
  // Three separate messages now, which run has to replace with a single prompt.
  ASSERT_EQ(stored(id).size(), 3u);

  // The terminal session follows the shell's directory.
  fs::create_directories(sandbox.root() / "elsewhere");
  // Moves the whole process, as run takes no directory, and does so after init, so the stored
  // directory has to change from project to elsewhere.
  fs::current_path(sandbox.root() / "elsewhere");
  clear_output();
  // The reply has to be queued before the run, since the turn asks the provider for it while the
  // command is still working.
  provider->push_text("The build ran out of disk space.");
  auto ran = term(term_commands::Run{{"why", "did", "that", "fail"}});
  ASSERT_TRUE(ran) << ran.error().message << "\n" << out.str() << err.str();

  // Logged lines keep their order, one to a line between the tags. A blank line follows, then the
  // words of the command joined by single spaces.
  const std::string prompt =
      "<shell_history>\nmake build\nls -la build\ncat build/error.txt\n</shell_history>\n\nwhy did that fail";
  const auto conversation = stored(id);
  // The logged lines now exist only inside the prompt. As a reply is last in the conversation, the
  // next run would not send them as history again.
  EXPECT_EQ(visible_texts(conversation), (std::vector<std::string>{prompt, "The build ran out of disk space."}));
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(conversation[0].role, pt::Role::User);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The agent adds its turn context after the prompt in what the model reads.
  const auto seen = visible_texts(calls[0].messages);
  // A single visible text means that history and question travel in one user message, with no
  // leftover log line beside it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(prompt)) << seen[0];
  EXPECT_NE(out.str().find("The build ran out of disk space."), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("scripted-model"), std::string::npos) << "no session header: " << out.str();
  EXPECT_EQ(record(id).working_dir, sandbox.root() / "elsewhere");
}

// Builds a note that looks like a user message except for its flag. The flag is what lets run
// remove it without quoting its text as shell history.
pt::Message turn_context_message(const std::string& text) {
  auto m = text_message(pt::new_user_message(), text);
  m.metadata.turn_context = true;
  return m;
}

// The messages in before are stored first, then the logged lines, and then words is run. The test
// expects sent as the full prompt, with the kept texts still in front of it.
struct RunCase {
  const char* name;
  std::vector<pt::Message> before;  // the stored conversation (log lines added with `logged`)
  std::vector<std::string> logged;
  std::vector<std::string> words;
  std::string sent;
  std::vector<std::string> kept;  // texts of the stored messages before the new turn
};

TEST_F(TermCommandTest, RunTakesOnlyTheTrailingUserMessages) {
  // Run takes the user messages that come after the last assistant reply. In the third case start
  // and hello stay, while unanswered, the note and pwd are removed; the history then quotes
  // unanswered and pwd but not the note. If nothing quotable is left, as in the first and last
  // cases, the prompt is the bare words without tags.
  const std::vector<RunCase> cases{
      {"last message from the assistant",
       {text_message(pt::new_user_message(), "earlier question"), text_message(pt::new_assistant_message(), "answer")},
       {},
       {"and", "now?"},
       "and now?",
       {"earlier question", "answer"}},
      {"lines logged after a reply",
       {text_message(pt::new_user_message(), "earlier question"), text_message(pt::new_assistant_message(), "answer")},
       {"git status"},
       {"explain"},
       "<shell_history>\ngit status\n</shell_history>\n\nexplain",
       {"earlier question", "answer"}},
      {"a prompt that never got a reply and a turn-context note",
       {text_message(pt::new_user_message(), "start"), text_message(pt::new_assistant_message(), "hello"),
        text_message(pt::new_user_message(), "unanswered"), turn_context_message("context note")},
       {"pwd"},
       {"go"},
       "<shell_history>\nunanswered\npwd\n</shell_history>\n\ngo",
       {"start", "hello"}},
      {"only a turn-context note", {turn_context_message("context note")}, {}, {"plain"}, "plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = init_session();
    platform::ScopedEnv variable{"AGENT_SESSION_ID", id};
    for (const auto& m : c.before) add(id, m);
    for (const auto& line : c.logged) ASSERT_TRUE(term(term_commands::Log{line}));
    provider->push_text("reply");
    // The cases share one provider and its calls add up, so the new call is counted from here.
    const auto calls_before = provider->calls().size();
    auto ran = term(term_commands::Run{c.words});
    ASSERT_TRUE(ran) << ran.error().message;

    // The stored result must be the kept messages, one new prompt and one reply, in that order.
    auto expected = c.kept;
    expected.push_back(c.sent);
    expected.push_back("reply");
    EXPECT_EQ(visible_texts(stored(id)), expected);
    const auto calls = provider->calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    // The model sees the kept messages the agent shows it and the new prompt.
    auto seen = visible_texts(calls.back().messages);
    // A trailing message that was folded but not deleted would raise this count.
    ASSERT_EQ(seen.size(), c.kept.size() + 1);
    EXPECT_TRUE(seen.back().starts_with(c.sent)) << seen.back();
    // Dropping the note from the store is not enough; its words must not slip into the new prompt
    // either.
    EXPECT_EQ(seen.back().find("context note"), std::string::npos) << seen.back();
  }
}

TEST_F(TermCommandTest, RunOnASessionTheStoreDoesNotHaveFails) {
  platform::ScopedEnv variable{"AGENT_SESSION_ID", "20000101_7"};
  auto ran = term(term_commands::Run{{"hello"}});
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("Session not found"), std::string::npos) << ran.error().message;
  // The session is looked up before the turn starts, so an unknown id costs no model call.
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(TermCommandTest, TruncationFromAMessageDeletesItAndWhatCameAfterInThatSessionOnly) {
  const auto a = init_session();
  const auto b = init_session();
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) {
    // The id is generated here because the test has to name single messages later on.
    auto m = pt::message_with_generated_id(text_message(pt::new_user_message(), text));
    ids.push_back(*m.id);
    add(a, m);
  }
  add(b, text_message(pt::new_user_message(), "other session"));

  // An id that matches no message is not an error: the call succeeds and deletes nothing.
  ASSERT_TRUE(run_async(truncate_conversation_from_message(*store, a, "msg_no_such_message")));
  EXPECT_EQ(stored(a).size(), 3u);
  // An id of session a does nothing to session b.
  ASSERT_TRUE(run_async(truncate_conversation_from_message(*store, b, ids[0])));
  EXPECT_EQ(stored(b).size(), 1u);
  // The cut includes the named message, so two and three go and one stays.
  ASSERT_TRUE(run_async(truncate_conversation_from_message(*store, a, ids[1])));
  const auto left = stored(a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(pt::concat_text(left[0]), "one");
  // This message was stored after all those of session a, so a cut made by order or time alone
  // would have taken it too.
  EXPECT_EQ(stored(b).size(), 1u);
}

// ---- info ---------------------------------------------------------------------------------------

struct InfoCase {
  const char* name;
  std::optional<std::string> provider_name;
  std::optional<std::string> model;
  std::optional<std::int32_t> total_tokens;
  std::optional<std::string> context_limit_setting;
  std::string line;
};

TEST_F(TermCommandTest, InfoPrintsTheDotsAndTheModelLabel) {
  // A custom provider whose model declares a context limit of 0.
  auto custom_dir = zelvo_providers::custom_providers_dir();
  ASSERT_TRUE(custom_dir);
  fs::create_directories(*custom_dir);
  std::ofstream(*custom_dir / "custom_tiny.json")
      << R"({"name":"custom_tiny","engine":"openai","display_name":"Tiny","base_url":"https://x.example/v1",)"
      << R"("models":[{"name":"zero","context_limit":0},{"name":"small","context_limit":1000}]})";

  // 64000 of the default 128000 tokens is 50 percent and fills two of five dots; 610 of 1000 is 61
  // percent and fills three. With a setting of 64000 the same count is 100 percent. A limit of 0
  // declared by the provider gives no dots, whereas a setting of 0 is passed over. Without a
  // provider the setting is not used either: 1000 would have filled all five.
  const std::vector<InfoCase> cases{
      {"half the default limit", "scripted", "sonnet", 64000, std::nullopt, "●●○○○ sonnet"},
      {"provider prefix and zelvo- prefix", "openrouter", "openrouter/zelvo-x", 0, std::nullopt, "○○○○○ x"},
      {"zelvo- prefix only", "scripted", "zelvo-fast", 0, std::nullopt, "○○○○○ fast"},
      {"more tokens than the limit", "scripted", "m", 900000, std::nullopt, "●●●●● m"},
      {"a limit of 0", "custom_tiny", "zero", 64000, std::nullopt, "○○○○○ zero"},
      {"the custom provider's limit", "custom_tiny", "small", 610, std::nullopt, "●●●○○ small"},
      {"the setting wins", "scripted", "m", 64000, "64000", "●●●●● m"},
      {"a setting of 0 keeps the default", "scripted", "m", 64000, "0", "●●○○○ m"},
      {"no model settings: the configured model", std::nullopt, std::nullopt, 64000, std::nullopt,
       "●●○○○ scripted-model"},
      {"a model but no provider: the default limit", std::nullopt, "m", 64000, "1000", "●●○○○ m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = init_session();
    // Each builder takes the update by move and hands it back, so the result has to be assigned
    // again after every step before it is applied to the store.
    auto update = session::new_session_update(store, id);
    if (c.provider_name) update = session::session_update_provider_name(std::move(update), *c.provider_name);
    if (c.model) {
      pt::ModelConfig model;
      model.model_name = *c.model;
      update = session::session_update_model_config(std::move(update), model);
    }
    pt::Usage usage;
    usage.total_tokens = c.total_tokens;
    update = session::session_update_usage(std::move(update), usage);
    ASSERT_TRUE(run_async(session::apply_session_update(std::move(update))));

    platform::ScopedEnv variable{"AGENT_SESSION_ID", id};
    platform::ScopedEnv limit{"ZELVO_CONTEXT_LIMIT", c.context_limit_setting};
    // The init script is still in the output and would spoil the comparison of the whole line.
    clear_output();
    ASSERT_TRUE(term(term_commands::Info{}));
    EXPECT_EQ(out.str(), c.line + "\n");
  }

  // A session the store does not have: the configured model and no dots.
  platform::ScopedEnv unknown{"AGENT_SESSION_ID", "20000101_9"};
  clear_output();
  // Info differs from log and run here: an unknown id is no failure, and a line is still printed.
  ASSERT_TRUE(term(term_commands::Info{}));
  EXPECT_EQ(out.str(), "○○○○○ scripted-model\n");
  // Nor a configured model: "?".
  sandbox.write_config("active_provider: scripted\n");
  clear_output();
  ASSERT_TRUE(term(term_commands::Info{}));
  EXPECT_EQ(out.str(), "○○○○○ ?\n");
}

TEST(TermStatusTest, DotsRoundThePercentBeforeCountingWholeFifths) {
  // The percentage is rounded to a whole number first, and then each full 20 makes a dot. 24959 of
  // 128000 is just under 19.5 percent and rounds to 19, so no dot; 24960 is exactly 19.5, rounds
  // to 20 and gives one. 127999 rounds to 100 and fills all five. Huge counts stop at five,
  // negative ones give none, and a limit of 0 gives none instead of a division by zero.
  const std::vector<std::tuple<std::int64_t, std::size_t, std::string>> cases{
      {0, 128000, "○○○○○"},     {64000, 128000, "●●○○○"},  {24959, 128000, "○○○○○"},
      {24960, 128000, "●○○○○"}, {127999, 128000, "●●●●●"}, {128000, 128000, "●●●●●"},
      {2000000000, 1, "●●●●●"}, {-5, 100, "○○○○○"},        {5, 0, "○○○○○"},
  };
  for (const auto& [tokens, limit, dots] : cases)
    EXPECT_EQ(context_dots(tokens, limit), dots) << tokens << "/" << limit;
}

TEST(TermStatusTest, ModelLabelsDropTheProviderPathAndTheZelvoPrefix) {
  // The part after the last slash is taken first, then one zelvo- is dropped from its front. So
  // x/zelvo-zelvo-y becomes zelvo-zelvo-y and then zelvo-y, while my-zelvo-model keeps its middle
  // part. The label can end up empty, as it does for trailing/.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"openrouter/zelvo-x", "x"},
      {"sonnet", "sonnet"},
      {"a/b/c", "c"},
      {"zelvo-", ""},
      {"x/zelvo-zelvo-y", "zelvo-y"},
      {"my-zelvo-model", "my-zelvo-model"},
      {"trailing/", ""},
      {"?", "?"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(term_model_label(name), label) << name;
}

// ---- context limits -------------------------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::string provider;
  std::string model;
  std::optional<std::string> setting;
  std::size_t limit;
};

TEST_F(TermCommandTest, ContextLimitsComeFromTheSettingTheProviderTablesOrTheRegistry) {
  const auto custom = sandbox.root() / "custom";
  fs::create_directories(custom);
  std::ofstream(custom / "custom_big.json")
      << R"({"name":"custom_big","engine":"openai","display_name":"Big","base_url":"https://x.example/v1",)"
      << R"("models":[{"name":"huge","context_limit":2000000},{"name":"plain"}]})";
  // A file that can't be parsed must not make the lookup fail; it only sends it on to the shared
  // table.
  std::ofstream(custom / "custom_broken.json") << "{ not json";
  ContextLimitSources sources;
  // The directory is passed in directly, unlike in the info test, where the files lie in the
  // default directory for the command to find.
  sources.custom_providers_dir = custom;
  // Takes the place of the local model registry and knows one model, so the case with LOCAL in
  // capitals shows that the registry is not asked for that spelling.
  sources.local_model_context_size = [](std::string_view model) -> std::optional<std::size_t> {
    if (model == "llama-local") return 4096;
    return std::nullopt;
  };
  // Works out the expected limit for cases that fall through to the shared table, so the test does
  // not repeat numbers which that table owns.
  const auto unlisted = [](const std::string& provider, const std::string& model) {
    return pt::resolve_context_limit_in_table(pt::ContextLimitTable(provider), model, std::nullopt);
  };

  // The setting goes first, even against a provider with its own limit: 5000 beats 2000000. After
  // that the provider name picks the source, and a source without a limit for the model leads to
  // the shared table. A model that is unknown there too ends at 128000.
  const std::vector<LimitCase> cases{
      {"bedrock, case ignored", "aws_bedrock", "GOOGLE.GEMMA-4-31B", std::nullopt, 262144},
      {"bedrock entry without a limit", "aws_bedrock", "us.anthropic.claude-opus-4-20250514-v1:0", std::nullopt,
       unlisted("aws_bedrock", "us.anthropic.claude-opus-4-20250514-v1:0")},
      {"local", "local", "llama-local", std::nullopt, 4096},
      {"only the exact name local", "LOCAL", "llama-local", std::nullopt, unlisted("LOCAL", "llama-local")},
      {"custom provider model", "custom_big", "huge", std::nullopt, 2000000},
      {"custom provider model without a limit", "custom_big", "plain", std::nullopt, unlisted("custom_big", "plain")},
      {"unreadable custom provider", "custom_broken", "m", std::nullopt, unlisted("custom_broken", "m")},
      {"nothing knows the model", "nobody", "no-such-model-anywhere", std::nullopt, 128000},
      {"the setting wins", "custom_big", "huge", "5000", 5000},
      {"the setting for an unknown provider", "nobody", "no-such-model-anywhere", "42", 42},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv setting{"ZELVO_CONTEXT_LIMIT", c.setting};
    auto limit = context_limit_for_model(sandbox.config(), c.provider, c.model, sources);
    ASSERT_TRUE(limit) << c.name << ": " << limit.error().message;
    EXPECT_EQ(*limit, c.limit) << c.name;
  }

  // A setting of 0 is refused outright, although the bedrock entry could have supplied a limit.
  // Callers have to deal with that error; info does so by keeping the default.
  platform::ScopedEnv zero{"ZELVO_CONTEXT_LIMIT", "0"};
  auto refused = context_limit_for_model(sandbox.config(), "aws_bedrock", "google.gemma-4-31b", sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ZELVO_CONTEXT_LIMIT must be greater than 0");
  platform::ScopedEnv words{"ZELVO_CONTEXT_LIMIT", "lots"};
  // A setting that is not a number is an error as well, not a reason to use the limit of the
  // provider.
  EXPECT_FALSE(context_limit_for_model(sandbox.config(), "aws_bedrock", "google.gemma-4-31b", sources));
}

TEST(BedrockContextLimitTest, OnlyTheGemmaEntriesKnowALimit) {
  // Names are compared whole and without regard to case. A trailing blank or the shorter
  // google.gemma-4 finds nothing, so there is no trimming and no prefix match. An empty result
  // means no limit is known here, which lets the lookup go on to the shared table.
  EXPECT_EQ(bedrock_context_limit("google.gemma-4-26b-a4b"), 262144u);
  EXPECT_EQ(bedrock_context_limit("Google.Gemma-4-31B"), 262144u);
  EXPECT_EQ(bedrock_context_limit("google.gemma-4-e2b"), std::nullopt);
  EXPECT_EQ(bedrock_context_limit("google.gemma-4-31b "), std::nullopt);
  EXPECT_EQ(bedrock_context_limit("google.gemma-4"), std::nullopt);
  EXPECT_EQ(bedrock_context_limit("openai.gpt-5.5"), std::nullopt);
}

}  // namespace
}  // namespace zelvo_cli
