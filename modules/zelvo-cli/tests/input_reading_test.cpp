// Input lines of the chat turned into what the loop does with them: a table of lines and their
// results, the texts some lines print, the POSIX word splitting of /prompt lines, the paste
// placeholders and their expansion, and one input read with the prompt editor and the line
// editor stood in for.

#include "zelvo-cli/session/input/input_reading.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-common/shell_words.hpp"

namespace zelvo_cli {
namespace {

using namespace input;

// One row of the table below: a raw input line and the whole result it must give. Results are
// compared with ==, so the alternative and its fields both count.
struct LineCase {
  std::string line;
  InputResult expected;
};

// Builds the text of a failure message. The index tells which alternative was hit. Fields are
// added for three of the alternatives, so two different GoToMode values look alike here although
// the comparison tells them apart.
std::string describe(const InputResult& result) {
  std::string out = "variant " + std::to_string(result.index());
  if (const auto* m = std::get_if<UserMessage>(&result)) out += " text '" + m->text + "'";
  if (const auto* s = std::get_if<SwitchModel>(&result))
    out += " provider '" + s->provider.value_or("<none>") + "' model '" + s->model.value_or("<none>") + "'";
  if (const auto* p = std::get_if<PromptCommand>(&result)) {
    out += " name '" + p->options.name + "' info " + std::to_string(p->options.info);
    for (const auto& [k, v] : p->options.arguments) out += " " + k + "=" + v;
  }
  return out;
}

PromptCommand prompt(std::string name, bool info, std::unordered_map<std::string, std::string> arguments = {}) {
  return PromptCommand{PromptCommandOptions{std::move(name), info, std::move(arguments)}};
}

// Gives each test its own output streams. What parse prints adds up in out over the calls of one
// test, so one check at the end can cover many lines.
class ParseLine : public ::testing::Test {
 protected:
  InputResult parse(const std::string& line, std::string_view key = "j") {
    return parse_input_line(line, output::plain_console(out, err), key);
  }
  std::ostringstream out;
  std::ostringstream err;
};

// Pins down where blanks matter. The ends of a line are trimmed, yet "/mode  auto" keeps its
// second blank in " auto", since a single blank is taken off after the word. "/model --provider
// openai gpt  4", in contrast, is split into words and joined again, which leaves "gpt 4".
TEST_F(ParseLine, LinesAndTheirResults) {
  // In "/prompt p a=1 a=2 b c=x=y" the later a wins, b has no equals sign and is dropped, and c is
  // cut at its first equals sign, which leaves "x=y". An unclosed quote makes the splitting fail,
  // and the result is then a prompt with an empty name instead of an error.
  const std::vector<LineCase> cases = {
      // Plain lines, trimmed; exit words in any case; a blank line reads again.
      {"  hello there  ", UserMessage{"hello there"}},
      {"", Retry{}},
      {"   \t ", Retry{}},
      {"EXIT", Exit{}},
      {"Quit", Exit{}},
      {"exit ", Exit{}},
      {"exit now", UserMessage{"exit now"}},
      {"  /help", UserMessage{"/help"}},
      // Slash words are case-sensitive and must match whole.
      {"/exit", Exit{}},
      {"/quit", Exit{}},
      {"/exit now", UserMessage{"/exit now"}},
      {"/T", UserMessage{"/T"}},
      {"/Help", UserMessage{"/Help"}},
      {"/status", UserMessage{"/status"}},
      {"/doctor", UserMessage{"/doctor"}},
      {"/", UserMessage{"/"}},
      {"/clear  ", Clear{}},
      {"/new", NewSession{}},
      {"/compact", Compact{}},
      {"/r", ToggleFullToolOutput{}},
      // Themes.
      {"/t", ToggleTheme{}},
      {"/t DARK", SelectTheme{"dark"}},
      {"/t  light", SelectTheme{"light"}},
      {"/t ansi", SelectTheme{"ansi"}},
      // Extensions and modes keep their rest as typed.
      {"/extension  FOO=1 server --x", AddExtension{" FOO=1 server --x"}},
      {"/builtin developer, memory", AddBuiltin{"developer, memory"}},
      {"/extension", UserMessage{"/extension"}},
      {"/builtin", UserMessage{"/builtin"}},
      {"/mode  auto", GoToMode{" auto"}},
      {"/mode", UserMessage{"/mode"}},
      // Prompt listings.
      {"/prompts", ListPrompts{}},
      {"/prompts --extension", ListPrompts{}},
      {"/prompts --extension dev", ListPrompts{"dev"}},
      {"/prompts x --extension dev --extension other", ListPrompts{"dev"}},
      {"/prompts 'unclosed", ListPrompts{}},
      {"/prompts # --extension dev", ListPrompts{}},
      // One prompt.
      {"/prompt", prompt("", false)},
      {"/prompt --info", prompt("--info", true)},
      {"/prompt review --info", prompt("review", true)},
      {"/prompt p a=1 a=2 b c=x=y", prompt("p", false, {{"a", "2"}, {"c", "x=y"}})},
      {"/prompt p =v --info", prompt("p", true, {{"", "v"}})},
      {"/prompt 'my prompt' k='v w'", prompt("my prompt", false, {{"k", "v w"}})},
      {"/prompt p k=\"a \\\"b\\\"\"", prompt("p", false, {{"k", "a \"b\""}})},
      {"/prompt p k=1 \"unclosed", prompt("", false)},
      // Model switches.
      {"/model", SwitchModel{}},
      {"/model   ", SwitchModel{}},
      {"/model --provider", SwitchModel{"", std::nullopt}},
      {"/model --provider openai", SwitchModel{"openai", std::nullopt}},
      {"/model --provider openai gpt  4", SwitchModel{"openai", "gpt 4"}},
      {"/model gpt 4", SwitchModel{std::nullopt, "gpt 4"}},
      {"/model  --providerx", SwitchModel{std::nullopt, "--providerx"}},
      {"/modelx", UserMessage{"/modelx"}},
      // Skills.
      {"/skills", ListSkills{}},
      {"/skills   ", ListSkills{}},
      {"/skills a  b", UseSkills{{"a", "b"}}},
      // The editor.
      {"/edit", EditPrompt{}},
      {"/edit   ", EditPrompt{}},
      {"/edit  fix this ", EditPrompt{"fix this"}},
      {"/editor", UserMessage{"/editor"}},
      {"/summarize now", UserMessage{"/summarize now"}},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.line);
    EXPECT_EQ(got, c.expected) << "line '" << c.line << "' gave " << describe(got) << ", expected "
                               << describe(c.expected);
  }
  EXPECT_EQ(out.str(), "") << "only help, unknown themes and /summarize print";
}

// The name is lower-cased before it is looked up, which is why "Purple" comes back as "purple" in
// the message.
TEST_F(ParseLine, AnUnknownThemePrintsTheChoicesAndReadsAgain) {
  EXPECT_EQ(parse("/t Purple"), InputResult{Retry{}});
  EXPECT_EQ(out.str(), "Theme Unavailable: purple Available themes are: light, dark, ansi\n");
}

TEST_F(ParseLine, SummarizeIsCompactWithARenameNote) {
  EXPECT_EQ(parse("/summarize"), InputResult{Compact{}});
  EXPECT_EQ(out.str(), "⚠️  Note: /summarize has been renamed to /compact and will be removed in a future release.\n");
}

TEST_F(ParseLine, HelpPrintsTheCommandListAndReadsAgain) {
  EXPECT_EQ(parse("/?", "k"), InputResult{Retry{}});
  const std::string help = out.str();
  EXPECT_EQ(help, help_text("k"));
  EXPECT_TRUE(help.starts_with("Available commands:\n/exit or /quit - Exit the session\n"));
  EXPECT_NE(help.find("/mode <name> - Set the zelvo mode to use (auto, approve, smart_approve, chat)\n"),
            std::string::npos);
  // The agent's commands without a line of their own come right before /status, in table order.
  EXPECT_NE(help.find("information.\n"
                      "/doctor - Check that your Zelvo setup is working\n"
                      "/goal - Set a goal the agent must satisfy before finishing, or clear with /goal off\n"
                      "/grind - Set a goal the agent pursues relentlessly until max_turns, or clear with /grind off\n"
                      "/status - Show session status"),
            std::string::npos)
      << help;
  // The parser accepts /prompts, but the help has no line of this form for it.
  EXPECT_EQ(help.find("/prompts - List"), std::string::npos);
  EXPECT_NE(help.find("\nCtrl+K - Add a newline (configurable via ZELVO_CLI_NEWLINE_KEY)\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with(
      "approval\nEditor Input:\n  /edit opens your configured editor for composing prompts.\n"
      "  Use '/edit some text' to pre-fill the editor with initial text.\n"
      "  Previous conversation is included as markdown headings for context.\n"
      "  Configure editor: zelvo configure set zelvo_prompt_editor \"vim\"\n"
      "  Falls back to $VISUAL or $EDITOR if zelvo_prompt_editor is not set.\n"
      "  When zelvo_prompt_editor is set, the editor is used for every prompt by default.\n"
      "  To use inline prompts with on-demand /edit: zelvo configure set zelvo_prompt_editor_always false\n"));
  // A key that is no letter is shown as it is.
  EXPECT_NE(help_text("]").find("\nCtrl+] - Add a newline"), std::string::npos);
}

// The result is optional: a list of words, or no value if the text cannot be split. An empty list
// is a success.
TEST(ShellWords, QuotesEscapesAndComments) {
  using Words = std::optional<std::vector<std::string>>;
  // Quoted and bare pieces that touch form one word: 'b c' followed by d gives "b cd". Inside
  // double quotes a backslash is dropped before $ but kept before q; outside quotes it makes the
  // blank in "g h" part of the word.
  EXPECT_EQ(zelvo_common::split_shell_words("a 'b c'd \"e\\$f\\q\" g\\ h", zelvo_common::ShellComments::On),
            (Words{{"a", "b cd", "e$f\\q", "g h"}}));
  // A # starts a comment at the beginning of a word, not inside "a#b". The comment ends at the
  // line break, so c is still read.
  EXPECT_EQ(zelvo_common::split_shell_words("a#b # rest\nc", zelvo_common::ShellComments::On), (Words{{"a#b", "c"}}));
  EXPECT_EQ(zelvo_common::split_shell_words("\"a\\\nb\" c\\\nd", zelvo_common::ShellComments::On), (Words{{"ab", "cd"}}));
  EXPECT_EQ(zelvo_common::split_shell_words("'' x", zelvo_common::ShellComments::On), (Words{{"", "x"}}));
  EXPECT_EQ(zelvo_common::split_shell_words("  \t\n", zelvo_common::ShellComments::On), (Words{std::vector<std::string>{}}));
  // An open quote, or a backslash with nothing after it, gives no list at all, even where the word
  // "a" was already complete.
  EXPECT_EQ(zelvo_common::split_shell_words("a 'open", zelvo_common::ShellComments::On), std::nullopt);
  EXPECT_EQ(zelvo_common::split_shell_words("a \"open", zelvo_common::ShellComments::On), std::nullopt);
  EXPECT_EQ(zelvo_common::split_shell_words("a\\", zelvo_common::ShellComments::On), std::nullopt);
}

// The second argument is the number shown after the #. No value means that the paste gets no
// placeholder.
TEST(PastePlaceholder, LinesAndLongSingleLines) {
  EXPECT_EQ(paste_placeholder("a\nb\nc", 1), "[Pasted 3 lines #1]");
  // Trailing line breaks do not count as lines.
  EXPECT_EQ(paste_placeholder("a\nb\n\n", 2), "[Pasted 2 lines #2]");
  // A single line stays text below 400 characters, the trailing break counted.
  EXPECT_EQ(paste_placeholder(std::string(398, 'x') + "\n", 1), std::nullopt);
  EXPECT_EQ(paste_placeholder(std::string(399, 'x') + "\n", 1), "[Pasted 400 chars #1]");
  // Characters, not bytes.
  std::string wide;
  // In UTF-8 each é takes two bytes, so 399 of them are 798 bytes; a count of bytes would already
  // be over the limit.
  for (int i = 0; i < 399; ++i) wide += "é";
  EXPECT_EQ(paste_placeholder(wide, 1), std::nullopt);
  EXPECT_EQ(paste_placeholder(wide + "é", 3), "[Pasted 400 chars #3]");
}

// register_paste returns what goes into the line, either a placeholder or the text itself. The
// entries keep what expand_placeholders later puts back.
TEST(PasteRegistryTest, PastesAreNumberedAndExpandedOnSubmit) {
  PasteRegistry registry;
  // \r\n and a lone \r both become one \n before the lines are counted and the text is stored.
  EXPECT_EQ(register_paste(registry, "one\r\ntwo\rthree"), "[Pasted 3 lines #1]");
  // A short paste takes no number and leaves no entry, so the next placeholder is #2 and the
  // registry ends up with two entries.
  EXPECT_EQ(register_paste(registry, "short"), "short");
  EXPECT_EQ(register_paste(registry, "x\ny"), "[Pasted 2 lines #2]");
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].second, "one\ntwo\nthree");

  const std::string line = "see [Pasted 2 lines #2] and [Pasted 3 lines #1] and [Pasted 3 lines #1]!";
  EXPECT_EQ(expand_placeholders(line, registry.entries), "see x\ny and one\ntwo\nthree and one\ntwo\nthree!");
  // An edited placeholder is no longer found.
  EXPECT_EQ(expand_placeholders("[Pasted 3 lines 1]", registry.entries), "[Pasted 3 lines 1]");
  EXPECT_EQ(expand_placeholders("plain", {}), "plain");
}

// Both keys match at the [ of "<[ab]>". With "[ab]" listed first, the whole of it is replaced;
// with "[a" first, the shorter key wins and "b]" is left over. The order of the list decides, not
// the length.
TEST(PasteRegistryTest, OnATieTheFirstRegisteredEntryWins) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"[ab]", "first"}, {"[a", "second"}};
  EXPECT_EQ(expand_placeholders("<[ab]>", entries), "<first>");
  const std::vector<std::pair<std::string, std::string>> reversed = {{"[a", "second"}, {"[ab]", "first"}};
  EXPECT_EQ(expand_placeholders("<[ab]>", reversed), "<secondb]>");
}

// The first argument is the editor command, the second the setting that overrides it. An empty
// command counts as none. A true answer does not open an editor by itself: without a command,
// read_input still goes to the line editor.
TEST(PromptEditorChoice, AlwaysDecidesElseAnEditorCommandDoes) {
  EXPECT_TRUE(use_prompt_editor(std::nullopt, true));
  EXPECT_FALSE(use_prompt_editor(std::string("vim"), false));
  EXPECT_TRUE(use_prompt_editor(std::string("vim"), std::nullopt));
  EXPECT_FALSE(use_prompt_editor(std::string(""), std::nullopt));
  EXPECT_FALSE(use_prompt_editor(std::nullopt, std::nullopt));
}

// One input read with stand-ins that record what was asked of them.
class ReadInput : public ::testing::Test {
 protected:
  ReadInput() {
    steps.prompt_editor_command = [this] { return editor; };
    steps.prompt_editor_always = [this] { return always; };
    steps.compose = [this](const std::string& command,
                           const std::vector<std::string>& lines) -> std::expected<ComposedPrompt, CliError> {
      composed_with.push_back(command);
      composed_lines = lines;
      if (compose_error) return std::unexpected(CliError(*compose_error));
      return composed;
    };
    steps.read_line = [this]() -> std::expected<ReadLineResult, CliError> {
      ++reads;
      if (read_error) return std::unexpected(CliError(*read_error));
      return line;
    };
    steps.add_history = [this](const std::string& entry) -> std::expected<void, CliError> {
      if (history_fails) return std::unexpected(CliError("history is full"));
      history.push_back(entry);
      return {};
    };
  }

  std::expected<InputResult, CliError> read(std::optional<std::vector<std::string>> lines = std::nullopt) {
    return read_input(steps, lines, output::plain_console(out, err));
  }

  InputSteps steps;
  std::optional<std::string> editor;
  std::optional<bool> always;
  ComposedPrompt composed;
  std::optional<std::string> compose_error;
  std::vector<std::string> composed_with;
  std::vector<std::string> composed_lines;
  ReadLineResult line;
  std::optional<std::string> read_error;
  int reads = 0;
  bool history_fails = false;
  std::vector<std::string> history;
  std::ostringstream out;
  std::ostringstream err;
};

// A non-empty editor text ends the read on its own, so reads stays 0. It is still put into the
// history like a typed line.
TEST_F(ReadInput, AnEditorTextIsSentAsItIsWithoutSlashParsing) {
  editor = "vim";
  composed = {"/clear the cache", true};
  auto result = read(std::vector<std::string>{"## User", "hi"});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, InputResult{UserMessage{"/clear the cache"}});
  EXPECT_EQ(composed_with, std::vector<std::string>{"vim"});
  EXPECT_EQ(composed_lines, (std::vector<std::string>{"## User", "hi"}));
  EXPECT_EQ(history, std::vector<std::string>{"/clear the cache"});
  EXPECT_EQ(reads, 0);
}

// The sources are asked in order: compose once, which gives nothing, then the line editor. Its
// line does go through the parser, so "/new" becomes NewSession.
TEST_F(ReadInput, AnEmptyEditorTextFallsBackToTheLineEditor) {
  editor = "vim";
  composed = {"", false};
  line = {LineOutcome::Line, "/new"};
  auto result = read();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, InputResult{NewSession{}});
  EXPECT_EQ(composed_with.size(), 1u);
  EXPECT_TRUE(composed_lines.empty());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(history, std::vector<std::string>{"/new"});
}

TEST_F(ReadInput, AlwaysWithoutAnEditorCommandUsesTheLineEditor) {
  always = true;
  line = {LineOutcome::Line, "hi"};
  ASSERT_TRUE(read());
  EXPECT_TRUE(composed_with.empty());
  EXPECT_EQ(reads, 1);
}

TEST_F(ReadInput, AlwaysFalseKeepsTheLineEditorEvenWithAnEditor) {
  editor = "vim";
  always = false;
  line = {LineOutcome::Line, "hi"};
  ASSERT_TRUE(read());
  EXPECT_TRUE(composed_with.empty());
}

// An error is not treated like an empty text: the line editor is not asked in its place.
TEST_F(ReadInput, AFailingEditorEndsTheReadWithItsError) {
  editor = "vim";
  compose_error = "Editor exited with non-zero status: 1";
  auto result = read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Editor exited with non-zero status: 1");
  EXPECT_EQ(reads, 0);
}

TEST_F(ReadInput, TheLineAsReadGoesIntoTheHistoryUntrimmed) {
  line = {LineOutcome::Line, "  look here "};
  auto result = read();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, InputResult{UserMessage{"look here"}});
  EXPECT_EQ(history, std::vector<std::string>{"  look here "});
}

TEST_F(ReadInput, ABlankLineIsNotRemembered) {
  line = {LineOutcome::Line, "   "};
  auto result = read();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, InputResult{Retry{}});
  EXPECT_TRUE(history.empty());
}

// These outcomes are judged before the text is: an empty line from an ordinary read would give
// Retry, not Exit.
TEST_F(ReadInput, EndOfInputAndInterruptExit) {
  for (const auto outcome : {LineOutcome::EndOfInput, LineOutcome::Interrupted}) {
    line = {outcome, ""};
    auto result = read();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, InputResult{Exit{}});
  }
  EXPECT_TRUE(history.empty());
}

TEST_F(ReadInput, ReadAndHistoryFailuresAreErrors) {
  read_error = "input/output error";
  auto failed_read = read();
  ASSERT_FALSE(failed_read);
  EXPECT_EQ(failed_read.error().message, "input/output error");

  // The read has to succeed again, or the call would fail before it reaches the history.
  read_error.reset();
  history_fails = true;
  line = {LineOutcome::Line, "hi"};
  auto failed_history = read();
  // The line itself was read, yet its result is lost: the history error is returned instead.
  ASSERT_FALSE(failed_history);
  EXPECT_EQ(failed_history.error().message, "history is full");
}

}  // namespace
}  // namespace zelvo_cli

namespace zelvo_cli {
namespace {

// The second argument tells whether the line is empty. With text, Ctrl+C clears it and sets the
// hint back to Ready. On an empty line the first press arms the exit, and a second one while armed
// interrupts.
TEST(CtrlC, ClearsALineArmsTheExitAndThenEndsTheRead) {
  SharedCompletionCache cache;
  // Starting from a state other than Ready lets the check after the first call prove that the hint
  // was changed.
  cache.cache.hint = HintState::Interrupted;
  EXPECT_EQ(on_ctrl_c(cache, false), CtrlCAction::ClearBuffer);
  EXPECT_EQ(cache.cache.hint, HintState::Ready);
  EXPECT_EQ(on_ctrl_c(cache, true), CtrlCAction::ArmExit);
  EXPECT_EQ(cache.cache.hint, HintState::ExitArmed);
  // Text typed after arming: Ctrl+C clears it and disarms.
  EXPECT_EQ(on_ctrl_c(cache, false), CtrlCAction::ClearBuffer);
  EXPECT_EQ(cache.cache.hint, HintState::Ready);
  EXPECT_EQ(on_ctrl_c(cache, true), CtrlCAction::ArmExit);
  // The armed state lives in the hint, so the same call now gives a different answer than the one
  // before it.
  EXPECT_EQ(on_ctrl_c(cache, true), CtrlCAction::Interrupt);
  EXPECT_EQ(cache.cache.hint, HintState::ExitArmed);
}

}  // namespace
}  // namespace zelvo_cli
