// The chat's inputs carried out over a real sessions.db and the agent services of a scripted
// provider: the approval mode, clearing and compacting, extensions, skills, the editor, the model
// switch and the extensions' prompts, with what each prints and stores.

#include "zelvo-cli/session/slash_commands.hpp"

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/terminal_prompt.hpp"
#include "testing/core/turn_harness.hpp"
#include "zelvo-cli/session/model_switch.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace session = zelvo::session;
namespace config = zelvo::config;
using zelvo_testing::run_async;

// The text of the last message, without the turn context the agent adds for the model.
std::string last_text(const std::vector<pt::Message>& messages) {
  // Calling back() on an empty vector is undefined, so no messages means an empty text.
  if (messages.empty()) return {};
  std::string text = pt::concat_text(messages.back());
  // The marker includes its leading newline, so "hi\n<turn-context>..." is cut to "hi" with no
  // line break left behind. Text without the marker is returned whole.
  const auto context = text.find("\n<turn-context>");
  return context == std::string::npos ? text : text.substr(0, context);
}

// --- without a session ----------------------------------------------------------------------------

TEST(BuiltinExtensionConfigs, PiecesAtEveryCommaTrimmedAndKept) {
  const auto configs = builtin_extension_configs(" developer , memory");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].name(), "developer");
  EXPECT_EQ(configs[1].name(), "memory");
  // The variant shows the kind of extension chosen; for a builtin the description is simply its
  // name.
  const auto* memory = std::get_if<config::ExtensionConfig::Builtin>(&configs[1].variant());
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->description, "memory");

  // Empty pieces are not dropped: "a,,b" gives a nameless middle entry and "a," a nameless last
  // one, so the count is always the number of commas plus one.
  const auto three = builtin_extension_configs("a,,b");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].name(), "");
  EXPECT_EQ(builtin_extension_configs("a,").size(), 2u);
}

TEST(BuiltinExtensionConfigs, ARegisteredPlatformNameIsAPlatformExtension) {
  // The registry is shared by the whole process, so the probe entry would be visible to other
  // tests if it stayed.
  auto& registry = config::PlatformExtensionRegistry::global();
  registry.add(config::PlatformExtensionInfo{.key = "zz_probe", .name = "zz_probe"});
  const auto configs = builtin_extension_configs("zz_probe,ZZ_probe");
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // the entry behind.
  registry.remove("zz_probe");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_NE(std::get_if<config::ExtensionConfig::Platform>(&configs[0].variant()), nullptr);
  // Compared exactly: another spelling is a builtin extension.
  EXPECT_NE(std::get_if<config::ExtensionConfig::Builtin>(&configs[1].variant()), nullptr);
}

TEST(SkillsTable, SortedByNameWithTheirLocations) {
  // The two flags select the location: the first gives "built-in" (docs), the second "project"
  // (review), and neither gives "global" (lint). The input is deliberately out of order, and 80
  // columns are enough for no cell to wrap.
  const std::string table = skills_table(
      {{"review", "Reviews code", false, true}, {"docs", "Writes docs", true, false}, {"lint", "Lints", false, false}},
      80);
  EXPECT_EQ(table,
            "+--------+----------+--------------+\n"
            "| Skill  | Location | Description  |\n"
            "+========+==========+==============+\n"
            "| docs   | built-in | Writes docs  |\n"
            "+--------+----------+--------------+\n"
            "| lint   | global   | Lints        |\n"
            "+--------+----------+--------------+\n"
            "| review | project  | Reviews code |\n"
            "+--------+----------+--------------+\n");
}

TEST(SkillsTable, ANarrowTerminalWrapsTheWidestColumn) {
  // Unwrapped, this row would take 50 columns: 7 and 10 for the first two cells with their
  // padding, 29 for the description and 4 for the bars. A width of 30 therefore forces a wrap.
  const std::string table = skills_table({{"a", "one two three four five six", false, false}}, 30);
  std::istringstream lines(table);
  std::string line;
  std::size_t rows = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 30u) << line;
    ++rows;
  }
  // A table with one unwrapped row has exactly five lines: three rules, the header and the row.
  // More than five means that a cell was broken over several lines.
  EXPECT_GT(rows, 5u) << table;
  EXPECT_NE(table.find("| one"), std::string::npos) << table;
}

TEST(UseSkillsText, NamesQuotedAndJoined) {
  EXPECT_EQ(use_skills_text({"a", "b"}), "Use the load_skill tool to load the following skills: \"a\", \"b\".");
}

// --- over a session ----------------------------------------------------------------------------------

class SlashCommandsTest : public test_support::CliHarness {
 protected:
  // Ties a chat session to the harness: the same services, a stored session, and a context whose
  // callbacks record what the handler asked for. The context holds addresses of fixture members,
  // so it must not be used beyond the fixture.
  SlashCommandsTest() {
    id = new_session(config::ZelvoMode::Auto, {});
    cli.agent = services;
    cli.session_id = id;
    context.console = &console;
    context.config = &sandbox.config();
    context.save_history = [this] { ++history_saves; };
    // Kept apart from save_history so that a test can tell an entry being remembered from the
    // history being written out.
    context.add_history = [this](const std::string& entry) -> std::expected<void, CliError> {
      history.push_back(entry);
      return {};
    };
    // Questions are written to their own stream, not to the command output, so a test can check
    // that nothing was asked even when something was printed.
    context.prompts = platform::stream_prompts(answers, prompt_out);
  }

  // Reported refusals still count as success here; an error result is one the caller of the
  // handler has to act on.
  CliResult handle(InputResult input) { return run_on_io(handle_input(cli, std::move(input), context)); }

  // Reads the session afresh from the store on each call, so assertions see what was persisted and
  // not what the chat holds in memory.
  session::Session record() {
    auto s = run_async(session::get_session(*store, id, false));
    EXPECT_TRUE(s);
    return s ? *s : session::Session{};
  }

  std::string id;
  CliSession cli;
  // Writes to the harness's streams, which belong to the base class and so exist before this
  // member is initialised.
  output::Console console = output::plain_console(out, err);
  InputContext context;
  int history_saves = 0;
  std::vector<std::string> history;
  std::istringstream answers;
  std::ostringstream prompt_out;
};

TEST_F(SlashCommandsTest, ExitIsTheLoopsOwn) {
  // Passing exit to the handler is an error by contract, because only the loop around it can stop.
  auto result = handle(input::Exit{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Exit is handled in the main loop");
}

TEST_F(SlashCommandsTest, AMessageIsOneTurnAndSavesTheHistoryThere) {
  // The reply has to be queued before the message is handled, since the turn runs to its end
  // inside that call.
  provider->push_text("hi back");
  ASSERT_TRUE(handle(input::UserMessage{"what changed?"}));
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(last_text(calls[0].messages), "what changed?");
  EXPECT_EQ(last_text(cli.messages), "hi back");
  EXPECT_EQ(history_saves, 1);
  // A retry adds no new input, so the count of history saves stays at one.
  ASSERT_TRUE(handle(input::Retry{}));
  EXPECT_EQ(history_saves, 1);
}

TEST_F(SlashCommandsTest, ModeIsMatchedWithoutRegardToCaseAndStored) {
  ASSERT_TRUE(handle(input::GoToMode{"AUTO"}));
  // The stored and printed form is the lower-case one, whatever the user typed. The change reaches
  // both the session record and the configuration file's settings, so the two are checked
  // separately.
  ASSERT_TRUE(handle(input::GoToMode{"Smart_Approve"}));
  EXPECT_EQ(out.str(), "\nmode: Zelvo mode set to 'auto'\n\nmode: Zelvo mode set to 'smart_approve'\n");
  EXPECT_EQ(record().zelvo_mode, config::ZelvoMode::SmartApprove);
  EXPECT_EQ(config::get_zelvo_mode(sandbox.config()), config::ZelvoMode::SmartApprove);
  EXPECT_EQ(history_saves, 2);
}

TEST_F(SlashCommandsTest, AnInvalidModeIsReportedAndChangesNothing) {
  // Case is ignored but blanks are not: the leading space alone makes this invalid, and the
  // message shows it inside the quotes.
  ASSERT_TRUE(handle(input::GoToMode{" auto"}));
  ASSERT_TRUE(handle(input::GoToMode{"fast"}));
  EXPECT_EQ(out.str(),
            "\n  error: Invalid mode ' auto'. Mode must be one of: auto, approve, smart_approve, chat\n\n"
            "\n  error: Invalid mode 'fast'. Mode must be one of: auto, approve, smart_approve, chat\n\n");
  EXPECT_EQ(record().zelvo_mode, config::ZelvoMode::Auto);
  // No mode was ever written to the configuration, so the setting is still absent and not merely
  // unchanged.
  EXPECT_FALSE(config::get_zelvo_mode(sandbox.config()));
}

TEST_F(SlashCommandsTest, ClearEmptiesTheConversationAndTheCurrentCountsOnly) {
  provider->push_text("hello", 40, 2);
  ASSERT_TRUE(handle(input::UserMessage{"hi"}));
  ASSERT_FALSE(stored(id).empty());
  {
    // Writes a recognisable running total straight to the store, so that a kept total cannot be
    // confused with one reset to zero.
    pt::Usage accumulated;
    accumulated.total_tokens = 1234;
    auto update = session::session_update_accumulated_usage(session::new_session_update(store, id), accumulated);
    ASSERT_TRUE(run_async(session::apply_session_update(std::move(update))));
  }
  // Taken after the total was set, so the comparison below covers the whole accumulated record and
  // not just the one number.
  const auto before = record();
  clear_output();

  ASSERT_TRUE(handle(input::Clear{}));
  EXPECT_TRUE(cli.messages.empty());
  EXPECT_TRUE(stored(id).empty());
  const auto after = record();
  EXPECT_EQ(after.usage.total_tokens, 0);
  EXPECT_EQ(after.usage.input_tokens, 0);
  // The totals are set to zero, whereas the cache count goes back to being unknown.
  EXPECT_EQ(after.usage.cache_read_input_tokens, std::nullopt);
  EXPECT_EQ(after.accumulated_usage, before.accumulated_usage);
  EXPECT_EQ(after.accumulated_usage.total_tokens, 1234);
  EXPECT_NE(out.str().find("Chat context cleared."), std::string::npos) << out.str();
}

TEST_F(SlashCommandsTest, AProviderThatKeepsItsContextRefusesClearAndCompact) {
  provider->manages_context = true;
  cli.messages = {pt::with_text(pt::new_user_message(), "kept")};
  ASSERT_TRUE(handle(input::Clear{}));
  ASSERT_TRUE(handle(input::Compact{}));
  EXPECT_EQ(out.str(),
            "\n  error: /clear is not available for provider 'scripted' because it manages its own conversation "
            "context\n\n"
            "\n  error: /compact is not available for provider 'scripted' because it manages its own conversation "
            "context\n\n");
  EXPECT_EQ(cli.messages.size(), 1u);
  // The refusal comes before the confirmation: the user is not asked about a compaction that could
  // not happen.
  EXPECT_TRUE(prompt_out.str().empty());
}

TEST_F(SlashCommandsTest, CompactionAnsweredNoOrInterruptedSendsNothing) {
  // One answer for each call: "n" declines, and \x03 is the character that Ctrl-C sends, which the
  // prompt takes as an interrupt. Both end in the same message and neither fails the command.
  answers.str("n\n\x03\n");
  ASSERT_TRUE(handle(input::Compact{}));
  ASSERT_TRUE(handle(input::Compact{}));
  EXPECT_EQ(out.str(), "Compaction cancelled.\nCompaction cancelled.\n");
  EXPECT_NE(prompt_out.str().find("Are you sure you want to compact this conversation?"), std::string::npos);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_TRUE(cli.messages.empty());
}

TEST_F(SlashCommandsTest, ACompactionPromptThatCannotBeShownEndsTheSession) {
  // With nothing to read the prompt meets the end of input. Unlike a "no", this comes back as an
  // error, since later prompts could not be answered either.
  answers.str("");
  auto result = handle(input::Compact{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, platform::kPromptEndOfInput);
}

TEST_F(SlashCommandsTest, SkillsAreListedSortedOrReportedAbsent) {
  // No lister has been set on the context yet, and that is reported like an empty list.
  ASSERT_TRUE(handle(input::ListSkills{}));
  EXPECT_EQ(out.str(), "No skills available.\n");
  clear_output();
  std::filesystem::path asked;
  // Returns the skills in reverse order, so the order seen in the table must come from the
  // command.
  context.list_skills = [&asked](const std::filesystem::path& dir) {
    asked = dir;
    return std::vector<SkillListing>{{"b", "second", false, false}, {"a", "first", false, true}};
  };
  ASSERT_TRUE(handle(input::ListSkills{}));
  EXPECT_EQ(asked, std::filesystem::current_path());
  const auto text = out.str();
  // Stops here if the row is missing: npos is the largest value, and the comparison below would
  // then give a misleading failure.
  ASSERT_NE(text.find("| a "), std::string::npos) << text;
  EXPECT_LT(text.find("| a "), text.find("| b ")) << text;
}

TEST_F(SlashCommandsTest, UsingSkillsSendsTheLoadRequestAsATurn) {
  provider->push_text("loaded");
  // The command loads nothing itself; it sends a request to the model as an ordinary turn, which
  // is why the history is saved as for a typed message.
  ASSERT_TRUE(handle(input::UseSkills{{"a", "b"}}));
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(last_text(calls[0].messages), "Use the load_skill tool to load the following skills: \"a\", \"b\".");
  EXPECT_EQ(history_saves, 1);
}

TEST_F(SlashCommandsTest, BuiltinsAreAddedInOrderUpToTheFirstFailure) {
  {
    // The braces release the lock before the command runs, since a successful add empties this
    // same cache.
    std::unique_lock lock(cli.completion_cache->lock);
    cli.completion_cache->cache.prompts["old"] = {"p"};
  }
  // The first name succeeds and the second fails. The report names the whole list as typed, but
  // workbench stays enabled in the stored session: nothing is rolled back.
  ASSERT_TRUE(handle(input::AddBuiltin{"workbench, nope"}));
  const auto text = out.str();
  EXPECT_TRUE(text.starts_with("\n  failed to add builtins: workbench, nope\n\nFailed to start extension: ")) << text;
  // The search starts after the reason's prefix, because "nope" also occurs in the echoed list at
  // the top.
  EXPECT_NE(text.find("nope", text.find("Failed to start extension: ")), std::string::npos) << text;
  std::vector<std::string> names;
  for (const auto& e : session::enabled_extensions_of(record())) names.push_back(e.name());
  EXPECT_EQ(names, std::vector<std::string>{"workbench"});
  // After a partial failure the cached prompts are left alone, even though one extension was
  // added; only a full success clears them.
  EXPECT_EQ(cli.completion_cache->cache.prompts.count("old"), 1u);

  clear_output();
  // Adding an extension that is already enabled is not an error and is reported like a first add.
  ASSERT_TRUE(handle(input::AddBuiltin{"workbench"}));
  EXPECT_EQ(out.str(), "\n  added builtin: workbench\n\n");
  EXPECT_TRUE(cli.completion_cache->cache.prompts.empty());
}

TEST_F(SlashCommandsTest, AnExtensionThatDoesNotParseIsReported) {
  // A blank command line is turned down while parsing, and the chat goes on: the handler still
  // returns success.
  ASSERT_TRUE(handle(input::AddExtension{"   "}));
  EXPECT_NE(out.str().find("failed"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("No command provided in extension string"), std::string::npos) << out.str();
}

TEST_F(SlashCommandsTest, WithoutAnEditorTheEditCommandSaysHowToSetOne) {
  ASSERT_TRUE(handle(input::EditPrompt{}));
  EXPECT_EQ(out.str(),
            "\n  error: No editor found. Set one with:\n  zelvo configure set zelvo_prompt_editor \"vim\"\n"
            "  or set $VISUAL or $EDITOR in your shell.\n\n");
}

TEST_F(SlashCommandsTest, AnEditedPromptIsRememberedAndSent) {
  std::optional<std::string> initial;
  int opened = 0;
  context.configured_editor = [] { return std::optional<std::string>("vim"); };
  context.conversation_lines = {"## User", "earlier"};
  // Stands in for the editor and plays three outcomes in order: an empty prompt not to be sent, a
  // failed editor, and a text to send. The counter is captured by reference, so the order of the
  // calls below matters.
  context.edit_prompt = [&](const std::string& command, const std::vector<std::string>& lines,
                            std::optional<std::string> start) -> std::expected<ComposedPrompt, CliError> {
    ++opened;
    EXPECT_EQ(command, "vim");
    EXPECT_EQ(lines, context.conversation_lines);
    initial = start;
    if (opened == 1) return ComposedPrompt{"", false};
    if (opened == 2) return std::unexpected(CliError("Editor exited with non-zero status: 2"));
    return ComposedPrompt{"fix the bug", true};
  };
  // The text after the command becomes the starting content. The result carries false, so nothing
  // is remembered and no turn begins.
  ASSERT_TRUE(handle(input::EditPrompt{"draft"}));
  EXPECT_EQ(initial, "draft");
  EXPECT_TRUE(history.empty());
  EXPECT_TRUE(provider->calls().empty());

  // A failing editor is reported with its reason and does not end the session.
  ASSERT_TRUE(handle(input::EditPrompt{}));
  EXPECT_EQ(out.str(), "\n  error: Failed to open editor: Editor exited with non-zero status: 2\n\n");

  provider->push_text("done");
  ASSERT_TRUE(handle(input::EditPrompt{}));
  // Holds a single entry although the editor was opened three times: only the prompt that was sent
  // is remembered.
  EXPECT_EQ(history, std::vector<std::string>{"fix the bug"});
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(last_text(provider->calls()[0].messages), "fix the bug");
}

// --- the model switch ----------------------------------------------------------------------------------

class ModelSwitchTest : public SlashCommandsTest {
 protected:
  // Registers a provider that the switch can find by name. The fails flag makes its creation
  // return an error, which keeps the entry valid while the provider cannot be built.
  void add_provider(std::string name, std::string default_model, std::vector<std::string> known, bool fails = false,
                    std::shared_ptr<zelvo::test_support::ScriptedProvider> instance = nullptr) {
    zelvo::providers::ProviderRegistryEntry entry;
    entry.metadata.name = name;
    entry.metadata.default_model = std::move(default_model);
    std::vector<pt::ModelInfo> models;
    for (auto& m : known) {
      pt::ModelInfo info;
      info.name = std::move(m);
      models.push_back(std::move(info));
    }
    entry.metadata.known_models = std::move(models);
    // Without an instance from the caller, a scripted provider reporting the same name is used.
    if (!instance) instance = std::make_shared<zelvo::test_support::ScriptedProvider>(name);
    // A coroutine lambda finds its captures through the closure, not in its own frame, so the
    // stored constructor has to outlive any creation it has started. Every creation hands out the
    // same shared instance.
    entry.constructor = [instance, fails](std::vector<config::ExtensionConfig>, std::optional<std::filesystem::path>,
                                          std::optional<zelvo::providers::ProviderTlsConfig>,
                                          bool) -> zelvo::providers::ProviderCreation {
      if (fails) co_return std::unexpected(std::string("missing OTHER_API_KEY"));
      co_return instance;
    };
    registry->insert_entry(std::move(entry));
  }

  CliResult model(std::optional<std::string> provider_name, std::optional<std::string> model_name) {
    return handle(input::SwitchModel{std::move(provider_name), std::move(model_name)});
  }

  // Gives an empty string when the session has no model settings, so a missing record fails the
  // comparison instead of crashing.
  std::string stored_model() {
    const auto r = record();
    return r.model_config ? r.model_config->model_name : std::string();
  }

  // Both variables are unset while a test runs, since a value from the developer's shell could
  // change the model settings being built.
  platform::ScopedEnv no_temperature{"ZELVO_TEMPERATURE", std::nullopt};
  platform::ScopedEnv no_effort{"ZELVO_THINKING_EFFORT", std::nullopt};
};

TEST_F(ModelSwitchTest, WithoutArgumentsTheCurrentModelIsShown) {
  ASSERT_TRUE(model(std::nullopt, std::nullopt));
  EXPECT_EQ(out.str(),
            "\nmode: Current session model: 'scripted-model' (provider 'scripted')\nTip: use '/model <name>' to switch "
            "model, or '/model --provider <name> [model]' to switch provider.\n");
}

TEST_F(ModelSwitchTest, RefusalsAreReportedAndStoreNothing) {
  // Registered so that its case is refused for being an ACP provider and not for being unknown.
  add_provider("remote-acp", "x", {});
  // Each request fails a different check: a blank provider name, an unregistered one, an ACP one,
  // and a model name that contains a space and so reads as two arguments.
  const std::vector<std::pair<input::SwitchModel, std::string>> cases = {
      {{std::string("  "), std::nullopt}, "Provider name is required after '--provider'."},
      {{std::string("nowhere"), std::nullopt},
       "Unknown provider 'nowhere'. Use tab-completion to see available providers."},
      {{std::string("remote-acp"), std::nullopt}, "Session model switching is not supported for ACP providers in the CLI."},
      {{std::nullopt, std::string("gpt 4")}, "Unexpected arguments after model name."},
  };
  for (const auto& [request, message] : cases) {
    clear_output();
    ASSERT_TRUE(handle(request));
    EXPECT_EQ(out.str(), "\n  error: " + message + "\n\n");
  }
  // Checked once after all cases, which is enough because a stored switch would not be undone by a
  // later refusal.
  EXPECT_EQ(stored_model(), "scripted-model");
  EXPECT_EQ(record().provider_name, "scripted");
}

TEST_F(ModelSwitchTest, TheSameModelIsNoSwitch) {
  int refreshed = 0;
  context.refresh_completions = [&](CliSession&) -> boost::asio::awaitable<CliResult> {
    ++refreshed;
    co_return CliResult{};
  };
  // The name is trimmed before it is compared, so the blanks do not make it a different model.
  ASSERT_TRUE(model(std::nullopt, std::string(" scripted-model ")));
  EXPECT_EQ(out.str(), "\nmode: Session already using model 'scripted-model' for provider 'scripted'\n");
  // Nothing changed, so the completions are still right and must not be rebuilt.
  EXPECT_EQ(refreshed, 0);
}

TEST_F(ModelSwitchTest, AnotherModelOfTheSameProviderIsStoredAndCompletionsRefreshed) {
  int refreshed = 0;
  context.refresh_completions = [&](CliSession& s) -> boost::asio::awaitable<CliResult> {
    // The callback must get the live session itself; a copy would have its completions refreshed
    // in vain.
    EXPECT_EQ(&s, &cli);
    ++refreshed;
    co_return CliResult{};
  };
  ASSERT_TRUE(model(std::nullopt, std::string("scripted-large")));
  EXPECT_EQ(out.str(), "\nmode: Session model switched from 'scripted-model' to 'scripted-large' for provider 'scripted'\n");
  EXPECT_EQ(stored_model(), "scripted-large");
  EXPECT_EQ(refreshed, 1);
}

TEST_F(ModelSwitchTest, AnotherProviderKeepsAKnownModelElseTakesItsDefault) {
  // This provider lists the current model among its known ones, so switching without a model name
  // keeps "scripted-model" and passes over "other-default".
  add_provider("other", "other-default", {"scripted-model"});
  ASSERT_TRUE(model(std::string("other"), std::nullopt));
  EXPECT_EQ(out.str(),
            "\nmode: Session switched from provider 'scripted' / model 'scripted-model' to provider 'other' / model "
            "'scripted-model'\n");
  EXPECT_EQ(record().provider_name, "other");

  // The session is now on "other" with "scripted-model". The third provider does not know that
  // model, so its own default is taken.
  add_provider("third", "third-default", {"something-else"});
  clear_output();
  ASSERT_TRUE(model(std::string("third"), std::nullopt));
  EXPECT_EQ(stored_model(), "third-default");
  EXPECT_EQ(record().provider_name, "third");
}

TEST_F(ModelSwitchTest, AProviderThatCannotBeCreatedLeavesTheSessionAsItWas) {
  add_provider("broken", "b", {}, true);
  // The provider is known and the model name well formed, so the failure can only come when the
  // provider is created. The stored provider and model must still be the earlier ones afterwards.
  ASSERT_TRUE(model(std::string("broken"), std::string("b1")));
  const auto text = out.str();
  EXPECT_TRUE(text.starts_with("\n  error: Cannot switch to provider 'broken': ")) << text;
  EXPECT_NE(text.find("missing OTHER_API_KEY"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "\nSet credentials via `zelvo configure` or the appropriate environment variable.\nSession continues with "
      "current provider 'scripted'.\n\n"))
      << text;
  EXPECT_EQ(record().provider_name, "scripted");
  EXPECT_EQ(stored_model(), "scripted-model");
}

TEST_F(ModelSwitchTest, ACurrentProviderThatKeepsItsContextRefuses) {
  // It is the provider being left that objects here, so even a change of model within it is
  // refused.
  provider->manages_context = true;
  ASSERT_TRUE(model(std::nullopt, std::string("scripted-large")));
  EXPECT_EQ(out.str(),
            "\n  error: Session model or provider switching is not supported for provider 'scripted' because it "
            "manages its own conversation context.\n\n");
  EXPECT_EQ(stored_model(), "scripted-model");
}

TEST_F(ModelSwitchTest, TargetSettingsKeepTheTemperatureAndToolShim) {
  pt::ModelConfig current;
  current.model_name = "scripted-model";
  // A quarter is exact in binary, so comparing the floats for equality below is reliable.
  current.temperature = 0.25f;
  current.toolshim = true;
  current.toolshim_model = "shim";
  auto target = target_model_config("scripted", "scripted-large", current, sandbox.config());
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->model_name, "scripted-large");
  EXPECT_EQ(target->temperature, 0.25f);
  EXPECT_TRUE(target->toolshim);
  EXPECT_EQ(target->toolshim_model, "shim");

  // Takes the place of the fixture's unset variable for the rest of the test. The environment is
  // read when the target is built, so a negative temperature makes the same call fail that
  // succeeded above.
  platform::ScopedEnv negative{"ZELVO_TEMPERATURE", std::string("-1")};
  auto refused = target_model_config("scripted", "scripted-large", current, sandbox.config());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to create model configuration: ")) << refused.error().message;
}

// --- extension prompts ---------------------------------------------------------------------------------

class PromptCommandsTest : public SlashCommandsTest {
 protected:
  // Replaces the session of the base fixture with one made with the harness's defaults. The chat's
  // id has to follow, or the commands would go on working on the earlier session. The workbench
  // extension is then given one prompt with a required argument.
  PromptCommandsTest() {
    id = new_session(config::ZelvoMode::Auto);
    cli.session_id = id;
    zelvo_mcp::Prompt review;
    review.name = "review";
    review.description = "Reviews code";
    zelvo_mcp::PromptArgument path;
    path.name = "path";
    path.required = true;
    review.arguments = std::vector<zelvo_mcp::PromptArgument>{path};
    workbench->prompts = zelvo_mcp::ListPromptsResult{{review}};
  }

  static zelvo_mcp::PromptMessage prompt_message(pt::Role role, std::string text) {
    zelvo_mcp::PromptMessage m;
    m.role = role;
    m.content = pt::mcp::TextContent{std::move(text)};
    return m;
  }

  // Sets what the extension answers when the prompt is fetched. Until this is called there is no
  // answer, and a fetch fails.
  void script_prompt(std::vector<zelvo_mcp::PromptMessage> messages) {
    zelvo_mcp::GetPromptResult result;
    result.messages = std::move(messages);
    workbench->prompt = result;
  }

  // With info set the prompt is only described; otherwise it is fetched and run with the
  // arguments.
  CliResult run(std::string name, bool info = false, std::unordered_map<std::string, std::string> arguments = {}) {
    return handle(input::PromptCommand{PromptCommandOptions{std::move(name), info, std::move(arguments)}});
  }
};

TEST_F(PromptCommandsTest, PromptsAreListedPerExtension) {
  ASSERT_TRUE(handle(input::ListPrompts{}));
  EXPECT_EQ(out.str(), "\n workbench\n  - review\n\n");
  clear_output();
  // A filter that matches no extension is an error, not an empty list.
  ASSERT_TRUE(handle(input::ListPrompts{"elsewhere"}));
  EXPECT_EQ(out.str(), "\n  error: Extension 'elsewhere' not found\n\n");
}

TEST_F(PromptCommandsTest, DetailsOfAPromptOrWhyThereAreNone) {
  ASSERT_TRUE(run("review", true));
  EXPECT_EQ(out.str(),
            "\n Extension: workbench\n Prompt: review\n\n Reviews code\n\n Arguments:\n  path (required) \n\n");
  clear_output();
  ASSERT_TRUE(run("missing", true));
  EXPECT_EQ(out.str(), "\n  error: Prompt 'missing' not found\n\n");
  clear_output();
  // An empty name is caught before any search, so the message asks for a name instead of reporting
  // one not found.
  ASSERT_TRUE(run(""));
  EXPECT_EQ(out.str(), "\n  error: Prompt name argument is required\n\n");
}

TEST_F(PromptCommandsTest, ARunAppendsTheMessagesStoresAllButTheLastAndSendsTheLast) {
  // The roles alternate and the list ends with a user message, which is what lets the last one be
  // sent as the turn.
  script_prompt({prompt_message(pt::Role::User, "look at a.c"), prompt_message(pt::Role::Assistant, "looking"),
                 prompt_message(pt::Role::User, "now fix it")});
  provider->push_text("fixed");
  ASSERT_TRUE(run("review", false, {{"path", "a.c"}}));

  ASSERT_EQ(workbench->prompt_requests.size(), 1u);
  EXPECT_EQ(workbench->prompt_requests[0].first, "review");
  // The arguments reach the extension as a JSON object with the same keys and text values.
  EXPECT_EQ(workbench->prompt_requests[0].second, (nlohmann::ordered_json{{"path", "a.c"}}));
  // The user messages are shown, the assistant one is not.
  const auto text = out.str();
  EXPECT_NE(text.find("look at a.c"), std::string::npos) << text;
  EXPECT_NE(text.find("now fix it"), std::string::npos) << text;
  EXPECT_EQ(text.find("looking"), std::string::npos) << text;

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  // At least three and not exactly three, which leaves room for anything else the agent puts in
  // the request.
  ASSERT_GE(calls[0].messages.size(), 3u);
  EXPECT_EQ(last_text(calls[0].messages), "now fix it");
  // The order in the store must be that of the prompt, with the last message following the ones
  // stored before it. The turn may add more after these three, so only a lower bound is checked.
  const auto kept = stored(id);
  ASSERT_GE(kept.size(), 3u);
  EXPECT_EQ(pt::concat_text(kept[0]), "look at a.c");
  EXPECT_EQ(pt::concat_text(kept[1]), "looking");
  EXPECT_EQ(pt::concat_text(kept[2]), "now fix it");
}

TEST_F(PromptCommandsTest, MessagesThatDoNotAlternateAreRefusedAndTakenBack) {
  // An earlier message in memory shows that only the prompt's own messages are taken back.
  cli.messages = {pt::with_text(pt::new_user_message(), "before")};
  // Positions count within the prompt from zero, without the earlier message: "one" is a proper
  // user message at 0, and "two" at 1 should have been the assistant's.
  script_prompt({prompt_message(pt::Role::User, "one"), prompt_message(pt::Role::User, "two")});
  ASSERT_TRUE(run("review"));
  EXPECT_NE(out.str().find("\n  error: Expected Assistant message at position 1, but found User\n\n"),
            std::string::npos)
      << out.str();
  ASSERT_EQ(cli.messages.size(), 1u);
  EXPECT_EQ(pt::concat_text(cli.messages[0]), "before");
  EXPECT_TRUE(provider->calls().empty());
  // The refusal comes before anything is written, so the store needs no undoing.
  EXPECT_TRUE(stored(id).empty());
}

TEST_F(PromptCommandsTest, AFailedFetchIsReported) {
  // No answer was scripted for the prompt, so the fetch itself fails. The command still succeeds
  // and adds no message to the chat.
  ASSERT_TRUE(run("review"));
  EXPECT_TRUE(out.str().starts_with("\n  error: Failed to get prompt: ")) << out.str();
  EXPECT_TRUE(cli.messages.empty());
}

}  // namespace
}  // namespace zelvo_cli
