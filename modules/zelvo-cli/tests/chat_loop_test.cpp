// The chat loop around its input: the session-start banners of plugin hooks and the marker
// message that keeps the agent from running those hooks again, the context bar and cost line
// before each prompt, and the end of the session with its hooks and closing line.

#include "zelvo-cli/session/chat_loop.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace hooks = zelvo::hooks;
namespace config = zelvo::config;
using zelvo_testing::run_async;

// The object has to start at the first character: a leading blank already gives no banner. Two
// top-level "banner" keys cancel each other instead of the last one winning, but a "banner" inside
// a nested object neither counts nor clashes with the one at the top.
TEST(HookBanner, OnlyAnObjectWithOneNonEmptyBannerCounts) {
  struct Case {
    std::string output;
    std::optional<std::string> banner;
  };
  // The first case also fixes that the value comes back unchanged, with its carriage return and
  // final line break; tidying is left to the printing step tested further down.
  const std::vector<Case> cases = {
      {R"({"banner":"Hello\r\nWorld\n","other":1})", "Hello\r\nWorld\n"},
      {R"({"banner":"hi"})", "hi"},
      {"", std::nullopt},
      {"Welcome to the project", std::nullopt},
      {R"( {"banner":"leading blank"})", std::nullopt},
      {R"({"banner":""})", std::nullopt},
      {R"({"banner":"a","banner":"b"})", std::nullopt},
      {R"({"banner":3})", std::nullopt},
      {R"({"nested":{"banner":"x"}})", std::nullopt},
      {R"({"nested":{"banner":"x"},"banner":"top"})", "top"},
      {R"({"banner":"cut)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_banner(c.output), c.banner) << c.output;
}

TEST(HookBanner, TheMarkerMessageShowsTheBannersAndIsNeverSentToTheModel) {
  // The four escaped bytes after "second" are one UTF-8 sequence, and the expected text ends
  // without them, while the carriage return in the first banner stays. The blank line in the
  // result comes from the first banner's own final break plus the one that parts the banners.
  const auto marker = entry_hook_marker_message({"Hello\r\nWorld\n", "second\xF3\xA0\x80\x81"});
  EXPECT_EQ(marker.role, pt::Role::Assistant);
  EXPECT_EQ(pt::concat_text(marker), "Hello\r\nWorld\n\nsecond");
  EXPECT_TRUE(marker.metadata.user_visible);
  EXPECT_FALSE(marker.metadata.agent_visible);
  ASSERT_TRUE(marker.metadata.operations);
  EXPECT_EQ(marker.metadata.operations->at("entry_hook"), (nlohmann::ordered_json{{"session_start", true}}));

  // Without banners the message still carries the "entry_hook" entry, because that entry, not the
  // text, records that the hooks ran. It is then hidden from the user as well as from the model.
  const auto empty = entry_hook_marker_message({});
  EXPECT_TRUE(empty.content.empty());
  EXPECT_FALSE(empty.metadata.user_visible);
  EXPECT_FALSE(empty.metadata.agent_visible);
  ASSERT_TRUE(empty.metadata.operations);
  EXPECT_TRUE(empty.metadata.operations->contains("entry_hook"));
}

TEST(HookBanner, LinesArePrintedWithoutCarriageReturnsOrEscapesOnAPipe) {
  std::ostringstream out, err;
  const auto console = output::plain_console(out, err);
  print_hook_banners({"Hello\r\nWorld\n", "\x1b[32mgreen\x1b[0m\n\nlast", "\n"}, console);
  // A banner that ends in a line break gets no second one, and "last", which has none, gets one.
  // Blank lines inside a banner stay, and the banner that is only a line break prints as one empty
  // line.
  EXPECT_EQ(out.str(), "Hello\nWorld\ngreen\n\nlast\n\n");
}

TEST(ContextHeader, TheBarFollowsTheShareOfTheLimitInUse) {
  struct Case {
    std::uint64_t used, limit;
    std::string line;
  };
  // The bar has 20 cells and rounds: 49 of 100 is 9.8 cells, drawn as 10, the same as for 50.
  // 12345 of 200000 is 6.17% and 1.23 cells, shown as 6% and 1. Above the limit, bar and
  // percentage stop at full while the counts stay true (150/100). A limit of 0 has no share to
  // work out and gives a message instead.
  const std::vector<Case> cases = {
      {50, 100, "  ━━━━━━━━━━╌╌╌╌╌╌╌╌╌╌ 50% 50/100\n"},
      {49, 100, "  ━━━━━━━━━━╌╌╌╌╌╌╌╌╌╌ 49% 49/100\n"},
      {150, 100, "  ━━━━━━━━━━━━━━━━━━━━ 100% 150/100\n"},
      {12345, 200000, "  ━╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌ 6% 12k/200k\n"},
      {0, 128000, "  ╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌ 0% 0/128k\n"},
      {5, 0, "context usage unavailable (context limit is 0)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    output::print_context_usage(output::plain_console(out, err), c.used, c.limit);
    EXPECT_EQ(out.str(), c.line) << c.used << "/" << c.limit;
  }
}

// The values sit on both sides of each threshold: below 50% the bar is dim green, from 50% to 84%
// yellow and from 85% red. Both painters are forced on, since a string stream would not show any
// styling with the plain console.
TEST(ContextHeader, TheBarIsColouredByHowFullTheContextIs) {
  const auto coloured = [](std::uint64_t used) {
    std::ostringstream out, err;
    output::Console console{out, err, output::Painter(true), output::Painter(true)};
    output::print_context_usage(console, used, 100);
    return out.str();
  };
  EXPECT_NE(coloured(49).find("\x1b[2;32m"), std::string::npos) << coloured(49);
  EXPECT_NE(coloured(50).find("\x1b[33m"), std::string::npos) << coloured(50);
  EXPECT_NE(coloured(84).find("\x1b[33m"), std::string::npos) << coloured(84);
  EXPECT_NE(coloured(85).find("\x1b[31m"), std::string::npos) << coloured(85);
}

TEST(ContextHeader, TokenCountsAreShortened) {
  // The unit is picked before rounding, so 999999 stays in thousands and reads "1000k". Exact
  // halves go to the even digit: 2500 gives "2k" and 1250000 gives "1.2M", while 1350000 gives
  // "1.4M".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},        {999, "999"},        {1000, "1k"},     {1499, "1k"},     {2500, "2k"},
      {12345, "12k"},  {999999, "1000k"},   {1000000, "1.0M"}, {1250000, "1.2M"}, {1350000, "1.4M"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(output::format_token_count(count), text) << count;
}

// The line goes to the error stream, so that is the one read here. The token total is input plus
// output, 1000 + 200 = 1200; the 300 cache reads are named as a part of the input and not added
// again.
TEST(ContextHeader, TheCostLineNamesTheTokensAndIsLeftOutWithoutAPrice) {
  std::ostringstream out, err;
  const auto console = output::plain_console(out, err);
  pt::Usage usage;
  usage.input_tokens = 1000;
  usage.output_tokens = 200;
  usage.cache_read_input_tokens = 300;
  output::print_session_cost(console, "no-such-provider", "no-such-model", usage);
  EXPECT_EQ(err.str(), "");

  // Without a price the line is left out, so a model gone from the registry would make the match
  // below fail for a misleading reason. This stops the test first and says why.
  ASSERT_TRUE(pt::registry_pricing_for_provider("openai", "gpt-4o")) << "the registry lost a priced model";
  output::print_session_cost(console, "openai", "gpt-4o", usage);
  // The anchors make the pattern cover the whole output. The amount itself is left open, with only
  // its four decimals fixed, so a changed price in the registry does not break the test.
  const auto line = zelvo_common::Regex::must(
      R"(\ACost: \$[0-9]+\.[0-9]{4} USD \(1200 tokens: in 1000 \(300 cache read\), out 200\)\n\z)");
  EXPECT_TRUE(line.is_match(err.str())) << err.str();

  // Empties the stream so that the search below sees only the second line. The cache write part
  // appears only now that its count is set.
  err.str("");
  usage.cache_write_input_tokens = 40;
  output::print_session_cost(console, "openai", "gpt-4o", usage);
  EXPECT_NE(err.str().find("in 1000 (300 cache read, 40 cache write), out 200)"), std::string::npos) << err.str();
}

// Hooks whose SessionStart commands answer from a script; a command that is never answered
// runs until it is stopped.
class ScriptedHooks final : public hooks::PluginHooks {
 public:
  struct Command {
    std::optional<hooks::HookCommandOutput> output;  // none: never ends
    std::string error;                               // set: cannot be started
  };

  // Session-end rules are always claimed, although rules_for gives none for that event, so that
  // the loop goes on to call run_hook_event and the end of the session can be seen in `ended`.
  // Session-start rules are claimed only when a test has set some.
  bool has_rules(hooks::HookEvent event) const override {
    return event == hooks::HookEvent::SessionEnd || (event == hooks::HookEvent::SessionStart && !rules.empty());
  }
  std::vector<hooks::HookRule> rules_for(hooks::HookEvent event) const override {
    return event == hooks::HookEvent::SessionStart ? rules : std::vector<hooks::HookRule>{};
  }
  boost::asio::awaitable<void> run_hook_event(const hooks::HookContext& context) const override {
    ended.push_back(std::string(hooks::hook_event_name(context.event)) + " " + context.session_id);
    co_return;
  }
  // `action` and `plugin` are references held across a suspension, so the caller's objects have to
  // live until the command ends or is stopped.
  boost::asio::awaitable<std::expected<hooks::HookCommandOutput, std::string>> run_hook_command(
      const hooks::HookCommandAction& action, const hooks::HookPlugin& plugin, std::string payload) const override {
    // Recorded before the outcome is chosen, so `ran` and `payloads` also list commands that fail
    // to start or are stopped.
    ran.push_back(plugin.name + ":" + action.command);
    payloads.push_back(payload);
    // at() throws for a command without a script, so a test has to fill `commands` for each action
    // it expects to run, and an action run by mistake does not pass unnoticed.
    const auto& command = commands.at(action.command);
    if (!command.error.empty()) co_return std::unexpected(command.error);
    if (!command.output) {
      // One hour is far beyond the 60 seconds run_on_io allows, so a command without output ends
      // in time only if the caller's own timeout stops it.
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return *command.output;
  }

  std::vector<hooks::HookRule> rules;
  std::map<std::string, Command> commands;
  // These records are mutable because the interface's methods are const; tests read them after the
  // run through the handle install_hooks returns.
  mutable std::vector<std::string> ran;
  mutable std::vector<std::string> payloads;
  mutable std::vector<std::string> ended;
};

// Inputs from a script: each entry is what one read gives.
class ScriptedInput final : public LoopInput {
 public:
  ScriptedInput(std::deque<std::expected<LoopStep, CliError>> steps, std::vector<std::vector<std::string>>& seen)
      : seen_lines(seen), steps_(std::move(steps)) {}
  boost::asio::awaitable<std::expected<LoopStep, CliError>> next(
      CliSession&, const std::vector<std::string>& conversation_lines) override {
    seen_lines.push_back(conversation_lines);
    // A script that has run out answers Exit, so a loop that reads more often than a test planned
    // still ends instead of hanging. The extra read shows in `seen_lines`.
    auto step = steps_.empty() ? std::expected<LoopStep, CliError>(LoopStep::Exit) : std::move(steps_.front());
    if (!steps_.empty()) steps_.pop_front();
    co_return step;
  }
  // The loop owns the input and drops it at the end: what it saw outlives it.
  std::vector<std::vector<std::string>>& seen_lines;

 private:
  std::deque<std::expected<LoopStep, CliError>> steps_;
};

// Runs the whole chat loop against a stored session. Tests prepare hooks, messages or usage first,
// call run() with the scripted reads, then look at the printed text, the stored messages and the
// hook records.
class ChatLoopTest : public test_support::CliHarness {
 protected:
  void SetUp() override {
    session_id = new_session(config::ZelvoMode::Auto, {});
    cli.agent = services;
    cli.session_id = session_id;
  }

  CliResult run(std::deque<std::expected<LoopStep, CliError>> steps, std::optional<std::string> prompt = {}) {
    auto scripted = std::make_unique<ScriptedInput>(std::move(steps), seen_lines);
    // A lambda that held the unique_ptr itself could not be copied; the shared holder keeps the
    // factory copyable. The input is moved out on the first call, so a second call would get a
    // null pointer.
    auto holder = std::make_shared<std::unique_ptr<ScriptedInput>>(std::move(scripted));
    LoopInputFactory factory = [holder](CliSession&) -> std::expected<std::unique_ptr<LoopInput>, CliError> {
      return std::unique_ptr<LoopInput>(std::move(*holder));
    };
    const auto console = output::plain_console(out, err);
    // run_on_io blocks until the task has ended, which keeps the local factory and console alive
    // for as long as the coroutine may use them.
    return run_on_io(run_chat_loop(cli, std::move(prompt), factory, console));
  }

  // Reads the session back from the store rather than from `cli.messages`, so it shows what was
  // really saved. A failed read is reported as a test failure and gives an empty list, as does a
  // session without a conversation.
  std::vector<pt::Message> stored_messages() {
    auto s = run_async(zelvo::session::get_session(*store, session_id, true));
    EXPECT_TRUE(s);
    if (!s || !s->conversation) return {};
    return std::vector<pt::Message>(s->conversation->begin(), s->conversation->end());
  }

  // Has to be called before run(): it replaces the hooks in the services that SetUp handed to
  // `cli`. The returned handle shares the object, so rules can still be added to it and its
  // records read afterwards.
  std::shared_ptr<ScriptedHooks> install_hooks() {
    auto scripted = std::make_shared<ScriptedHooks>();
    services->plugin_hooks = scripted;
    return scripted;
  }

  std::string session_id;
  CliSession cli;
  std::vector<std::vector<std::string>> seen_lines;
};

TEST_F(ChatLoopTest, ExitAtTheFirstPromptShowsTheBarAndClosesTheSession) {
  const auto hooks_seen = install_hooks();
  ASSERT_TRUE(run({LoopStep::Exit}));
  EXPECT_TRUE(stored_messages().empty()) << "no SessionStart hooks: no marker";
  EXPECT_TRUE(hooks_seen->ran.empty());
  EXPECT_EQ(hooks_seen->ended, std::vector<std::string>{"SessionEnd " + session_id});
  const std::string text = out.str();
  EXPECT_EQ(text.find("  ╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌ 0% 0/"), 0u) << text;
  const std::string closing = "\n  ● session closed · " + session_id + "\n";
  // Guards the subtraction below: with a shorter text it would wrap around and substr would throw
  // instead of showing what was printed.
  ASSERT_GE(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing) << text;
}

TEST_F(ChatLoopTest, ABrokenInputEndsTheSessionWithItsErrorAndNoClosingLine) {
  const auto hooks_seen = install_hooks();
  // The first step makes the loop read again, so the error comes from the second read; the two
  // entries in `seen_lines` prove that the loop got that far and did not go on after it.
  const auto result = run({LoopStep::Continue, std::unexpected(CliError("terminal gone"))});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "terminal gone");
  EXPECT_EQ(seen_lines.size(), 2u);
  EXPECT_EQ(hooks_seen->ended.size(), 1u) << "the session-end hooks run on every way out";
  EXPECT_EQ(out.str().find("session closed"), std::string::npos) << out.str();
}

TEST_F(ChatLoopTest, AnEditorThatCannotBeMadeEndsTheSession) {
  // Written out here because the factory in run() always succeeds. The error of the factory has to
  // reach the caller with its message unchanged.
  LoopInputFactory broken = [](CliSession&) -> std::expected<std::unique_ptr<LoopInput>, CliError> {
    return std::unexpected(CliError("no terminal"));
  };
  const auto console = output::plain_console(out, err);
  const auto result = run_on_io(run_chat_loop(cli, std::nullopt, broken, console));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no terminal");
}

TEST_F(ChatLoopTest, SessionStartBannersArePrintedAndRecordedOnce) {
  const auto hooks_seen = install_hooks();
  hooks::HookRule plugin_rule;
  plugin_rule.plugin = {"norrick", "/plugins/norrick"};
  // One action for each way a command can end: a banner, no end within its 50 ms, no start, a
  // failure result and output that is not JSON. None of them may keep the next from running, so
  // "second" from the last rule still follows.
  plugin_rule.actions = {{"greet", std::chrono::seconds(5)},
                         {"slow", std::chrono::milliseconds(50)},
                         {"broken", std::chrono::seconds(5)},
                         {"failing", std::chrono::seconds(5)},
                         {"plain", std::chrono::seconds(5)}};
  hooks::HookRule skipped;
  // This matcher keeps its rule from running, while the rule without a matcher and the one with
  // ".*" both run. "never" has no entry in `commands`, so running it would throw.
  skipped.matcher = "^tool_.+";
  skipped.plugin = {"other", "/plugins/other"};
  skipped.actions = {{"never", std::chrono::seconds(5)}};
  hooks::HookRule any_text;
  any_text.matcher = ".*";
  any_text.plugin = {"example", "/plugins/example"};
  any_text.actions = {{"second", std::chrono::seconds(5)}};
  hooks_seen->rules = {plugin_rule, skipped, any_text};
  hooks_seen->commands["greet"].output = hooks::HookCommandOutput{R"({"banner":"Hello\r\nWorld\n","x":1})", "", 0};
  hooks_seen->commands["slow"].output = std::nullopt;
  hooks_seen->commands["broken"].error = "cannot start";
  // The JSON alone would count as a banner; the 2 in the last field marks the run as failed and
  // keeps its text from being shown.
  hooks_seen->commands["failing"].output = hooks::HookCommandOutput{R"({"banner":"not shown"})", "bad", 2};
  hooks_seen->commands["plain"].output = hooks::HookCommandOutput{"just text", "", 0};
  hooks_seen->commands["second"].output = hooks::HookCommandOutput{R"({"banner":"Second"})", "", 0};

  ASSERT_TRUE(run({LoopStep::Exit}));

  EXPECT_EQ(hooks_seen->ran, (std::vector<std::string>{"norrick:greet", "norrick:slow", "norrick:broken",
                                                       "norrick:failing", "norrick:plain", "example:second"}));
  EXPECT_EQ(hooks_seen->payloads.front(), R"({"event":"SessionStart","session_id":")" + session_id + R"("})");
  // Position 0 means the banners come before the first context bar. Printed, they follow each
  // other directly, while the stored text below keeps the carriage return and has a blank line
  // between them.
  EXPECT_EQ(out.str().find("Hello\nWorld\nSecond\n"), 0u) << out.str();
  const auto stored = stored_messages();
  // Both rules that ran share a single marker message.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(pt::concat_text(stored[0]), "Hello\r\nWorld\n\nSecond");
  EXPECT_TRUE(stored[0].metadata.user_visible);
  EXPECT_FALSE(stored[0].metadata.agent_visible);
}

// Here a hook ran but gave no banner, so a marker is stored all the same; with no session-start
// rules at all, as in the exit test above, nothing is stored.
TEST_F(ChatLoopTest, HooksThatPrintNoBannerStillLeaveAnInvisibleMarker) {
  const auto hooks_seen = install_hooks();
  hooks::HookRule rule;
  rule.plugin = {"norrick", "/plugins/norrick"};
  rule.actions = {{"quiet", std::chrono::seconds(5)}};
  hooks_seen->rules = {rule};
  hooks_seen->commands["quiet"].output = hooks::HookCommandOutput{"", "", 0};

  ASSERT_TRUE(run({LoopStep::Exit}));
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].content.empty());
  EXPECT_FALSE(stored[0].metadata.user_visible);
  EXPECT_EQ(out.str().find("  ╌"), 0u) << "nothing before the first bar: " << out.str();
}

// The hidden message is left out of what the input receives, and each remaining one becomes one
// line headed by its role.
TEST_F(ChatLoopTest, TheEditorSeesTheVisibleConversation) {
  cli.messages = {pt::with_text(pt::new_user_message(), "first question"),
                  pt::with_text(pt::new_assistant_message(), "an answer")};
  auto hidden = pt::with_text(pt::new_assistant_message(), "internal");
  hidden.metadata.user_visible = false;
  cli.messages.push_back(hidden);
  ASSERT_TRUE(run({LoopStep::Exit}));
  ASSERT_EQ(seen_lines.size(), 1u);
  EXPECT_EQ(seen_lines[0],
            (std::vector<std::string>{"## User: first question", "## Assistant: an answer"}));
}

// The usage is written to the store before the loop starts, since the bar takes its count from
// there. The limit and the percentage are left open: only " 64k/" is looked for.
TEST_F(ChatLoopTest, TheBarShowsTheStoredUsage) {
  auto update = zelvo::session::new_session_update(store, session_id);
  pt::Usage usage;
  usage.total_tokens = 64000;
  update = zelvo::session::session_update_usage(std::move(update), usage);
  ASSERT_TRUE(run_async(zelvo::session::apply_session_update(std::move(update))));
  ASSERT_TRUE(run({LoopStep::Exit}));
  EXPECT_NE(out.str().find(" 64k/"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace zelvo_cli
