/*
 * Checks the whole path of editing text in an external editor: choose the command, split it into
 * words, write a temporary file, run the editor on it, and read the result back. The same path
 * serves a prompt, cut out of a Markdown template, and a conversation written as YAML. Fake
 * editors are shell scripts that record, rewrite or delete the file, or fail. A sandbox redirects
 * the temporary directory, so tests can see that no file is left behind after success or failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-cli/session/editor/prompt_editor.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/config/config.hpp"

namespace editor = zelvo_cli::editor;
namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// Whether `name` is `prefix`, six ASCII letters or digits, then `suffix`. (The regex matchers of
// the test framework are not used: the POSIX regex functions they call are not glibc's in every
// binary that links the regex engine.)
bool is_temp_name(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // The exact length comes first: it keeps the loop in range and stops prefix and suffix from
  // overlapping. For "zelvo_prompt_" and ".md" it is 13 + 6 + 3 = 22.
  if (name.size() != prefix.size() + 6 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so tests that need to know it exists
// check that separately.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own for each test: the system's temporary directory points into it, so that
// the files the editor calls create can be seen and must be gone afterwards, and fake editors
// (shell scripts run by /bin/sh) are written beside it.
struct Sandbox {
  zelvo_testing::TempDir dir;
  // Built from dir, so it has to stay below it: members are initialised in the order of their
  // declaration.
  std::filesystem::path temp = dir.path() / "tmp";
  // Held by pointers because the variables are set in the constructor's body, once the folder
  // exists. They are also restored before the folder itself is removed.
  std::unique_ptr<platform::ScopedEnv> tmpdir;
  std::unique_ptr<platform::ScopedEnv> configured;

  Sandbox() {
    std::filesystem::create_directories(temp);
    tmpdir = std::make_unique<platform::ScopedEnv>("TMPDIR", temp.string());
    // Takes the editor setting out of the environment, so the one of the person running the tests
    // is not picked up.
    configured = std::make_unique<platform::ScopedEnv>(std::string(editor::kPromptEditorKey), std::nullopt);
  }

  // The editor command that runs `body` as a shell script; "$1" is the file to edit.
  std::string editor(const std::string& name, const std::string& body) const {
    const auto script = dir.write("bin/" + name + ".sh", body);
    // The quotes keep a path with spaces in one word. The file to edit is added after this command
    // when it runs, which is how the script gets it as its first argument.
    return "/bin/sh '" + script.string() + "'";
  }

  // An editor that copies what it was given to `seen`, notes the file's path in `seen.path`, and
  // then runs `then`.
  std::string recording_editor(const std::string& then = "") const {
    // Recording comes before the extra commands, so a script that then exits with an error has
    // still left its copy. printf adds no line break, so the path can be compared as it stands.
    return editor("record", "cp \"$1\" '" + seen().string() + "'\nprintf '%s' \"$1\" > '" + seen_path().string() +
                                "'\n" + then);
  }
  std::filesystem::path seen() const { return dir.path() / "seen"; }
  std::filesystem::path seen_path() const { return dir.path() / "seen.path"; }

  // An empty result after a call means that the editor functions removed what they had created.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) names.push_back(entry.path().filename());
    return names;
  }
};

// Text that the editor writes as the whole file: kept in a file of its own, so no quoting stands
// between the test and the bytes.
std::string writing_editor(const Sandbox& box, const std::string& name, const std::string& content) {
  const auto source = box.dir.write("content/" + name, content);
  // The redirection replaces the content of the existing file, so nothing of the template or the
  // old YAML remains.
  return box.editor(name, "cat '" + source.string() + "' > \"$1\"\n");
}

// Builds three messages that together hold many content kinds and optional fields, both filled and
// empty. The values are picked to be hard for a text format: non-ASCII letters, quotes, tabs,
// several lines, negative times and nested JSON. A new content kind should be added here, or the
// round trip test will not cover it.
std::vector<pt::Message> every_kind_of_message() {
  mcp::CallToolResult result;
  result.content.push_back(
      mcp::TextContent{"out \xC3\xA9\n\t\"q\"", std::nullopt, mcp::Annotations{std::vector{pt::Role::User}, 0.5, "t"}});
  result.content.push_back(mcp::ImageContent{"AAAA", "image/png", Json{{"m", 1}}, std::nullopt});
  result.content.push_back(mcp::EmbeddedResource{{"file:///a", "text/plain", "t", std::nullopt, std::nullopt}, {}, {}});
  result.content.push_back(mcp::ResourceLink{"file:///c", "c", "C", "d", "text/plain", 12, std::nullopt, std::nullopt});
  // A list inside an object, so the YAML has to nest both below a tool result.
  result.structured_content = Json{{"x", {1, 2}}};
  result.is_error = false;

  pt::Message user;
  user.id = "msg_1";
  user.role = pt::Role::User;
  user.created = 1700000000;
  user.content = {
      pt::text_item("plain"),
      // Texts that YAML would otherwise read as other values, and block text.
      pt::text_item("true"),
      pt::text_item("12"),
      pt::text_item("line one\nline two\n  indented: yes\n"),
      pt::text_item("# not a comment - [x]"),
      pt::MessageContent(mcp::TextContent{"caf\xC3\xA9", Json{{"k", "v"}}, mcp::Annotations{std::nullopt, 1.0, std::nullopt}}),
      pt::ImageContent{"AAAA", "image/png", std::nullopt, std::nullopt},
      pt::DocumentContent{"ZA==", "application/pdf", "doc.pdf"},
  };

  pt::Message assistant;
  // A missing id must come back as missing and not as an empty string, and the negative time below
  // must keep its sign.
  assistant.id = std::nullopt;
  assistant.role = pt::Role::Assistant;
  assistant.created = -5;
  assistant.content = {
      pt::ThinkingContent{"because \xE2\x80\x94 it reads", "sig"},
      pt::RedactedThinkingContent{"opaque=="},
      pt::ToolRequest{"r1", mcp::CallToolRequestParams{Json{{"k", 1}}, "shell", Json{{"cmd", "ls"}, {"n", {1, 2.5}}}},
                      Json{{"thoughtSignature", "sig"}}, Json("meta")},
      pt::ToolConfirmationRequest{"c7", "editor", Json{{"path", "a.txt"}, {"lines", {1, 2}}}, std::nullopt},
      pt::ActionRequired{pt::ToolConfirmationData{"c8", "editor", Json{{"path", "b"}}, "sure?"}},
      pt::ActionRequired{pt::ElicitationData{"e7", "which file?", Json{{"type", "object"}, {"required", {"path"}}}}},
      pt::ActionRequired{pt::ElicitationResponseData{"e7", Json{{"path", "x"}}, pt::ElicitationAction::Decline}},
      pt::ActionRequired{pt::ToolConfirmationResponseData{"c8", pt::Permission::AlwaysDeny}},
      pt::SystemNotificationContent{pt::SystemNotificationType::CreditsExhausted, "no credits",
                                    Json{{"top_up_url", "https://example.com/top-up"}}},
      pt::ErrorContent{pt::MessageErrorKind::ContextLengthExceeded, "too long"},
  };
  // The visibility flags differ between the messages, so a flag that is lost or swapped in the
  // YAML breaks the comparison.
  assistant.metadata.agent_visible = false;
  assistant.metadata.inference = pt::InferenceMetadata{"example-provider", "model-a", "model-a-1", std::nullopt};
  assistant.metadata.output_token_limit_reached = true;
  // Mixes set counts with two missing ones, since a missing count must not come back as zero.
  assistant.metadata.usage = pt::MessageUsage{10, 20, 30, std::nullopt, std::nullopt, 0.25, pt::CostSource::Estimated,
                                              1500, 40, false};
  assistant.metadata.operation_logs = {"compacted"};
  assistant.metadata.operations = std::map<std::string, Json>{{"entry_hook", Json{{"session_start", true}}}};

  pt::Message tool;
  tool.id = "msg_3";
  tool.role = pt::Role::User;
  tool.created = 1700000002;
  // Answers request r1 of the message before, and carries the result built at the top together
  // with an empty metadata object.
  tool.content = {pt::ToolResponse{"r1", result, Json::object()}};
  tool.metadata.user_visible = false;
  tool.metadata.turn_context = true;
  return {user, assistant, tool};
}

}  // namespace

// --- the prompt template ------------------------------------------------------------------------

TEST(PromptEditor, TemplateTextByteForByte) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> start;
    std::string expected;
  };
  // The fixed parts of the template, written out here rather than taken from the code under test,
  // so a changed heading is noticed.
  const std::string head = "# Pelloran Prompt Editor\n\n# Your prompt:\n\n";
  const std::string context = "# Recent conversation for context (newest first):\n\n";
  // The lines come in oldest first and are printed newest first: one, two, three turns into three,
  // two, one. An empty start text gives the same result as none, and a given one gets a line break
  // at its end. Without lines the conversation heading is left out as well.
  const Case cases[] = {
      {{}, std::nullopt, head},
      {{}, "", head},
      {{}, "fix the bug", head + "fix the bug\n"},
      {{}, "first line\nsecond line", head + "first line\nsecond line\n"},
      {{"User: only"}, std::nullopt, head + context + "User: only\n\n"},
      {{"User: one", "Assistant: two", "User: three"},
       "start",
       head + "start\n" + context + "User: three\nAssistant: two\nUser: one\n\n"},
      {{"User: a"}, "", head + context + "User: a\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editor::prompt_template(c.lines, c.start), c.expected) << c.expected;
  }
}

TEST(PromptEditor, EditorGetsTheTemplateInANewTemporaryFileThatIsDeletedAfterwards) {
  Sandbox box;
  const std::vector<std::string> lines = {"User: hello", "Assistant: hi there"};
  auto edited = editor::edit_prompt(box.recording_editor(), lines, std::string("draft"));
  ASSERT_THAT(edited, HasValue());
  // Compares the copy made while the editor ran, as the file itself is already deleted.
  EXPECT_EQ(read_file(box.seen()), editor::prompt_template(lines, std::string("draft")));

  const std::filesystem::path opened = read_file(box.seen_path());
  // Shows that the file was created where TMPDIR points, which the check for leftovers below
  // depends on.
  EXPECT_EQ(opened.parent_path(), box.temp);
  EXPECT_TRUE(is_temp_name(opened.filename().string(), "zelvo_prompt_", ".md")) << opened;
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());
}

// --- reading the prompt back ----------------------------------------------------------------------

TEST(PromptEditor, PromptCutFromTheEditedText) {
  struct Case {
    std::string text;
    std::string prompt;
  };
  const std::string lines_part = "# Recent conversation for context (newest first):\n\nUser: old\n\n";
  // The prompt is what stands between its heading and the conversation heading, with white space
  // removed at both ends. Blank lines inside it stay. If the prompt heading is missing, the
  // conversation heading does not cut either.
  const Case cases[] = {
      // Saved unchanged.
      {editor::prompt_template({"User: old"}, std::nullopt), ""},
      {editor::prompt_template({}, std::nullopt), ""},
      // Typed under the heading, with blank lines around it.
      {"# Pelloran Prompt Editor\n\n# Your prompt:\n\n\n  Write the tests.\n\nThen run them.\n\n\n" + lines_part,
       "Write the tests.\n\nThen run them."},
      // The conversation heading cuts also when shortened.
      {"# Your prompt:\nask # Recent conversation for context\nUser: old", "ask"},
      // Only the first prompt heading counts.
      {"# Your prompt:\none\n# Your prompt:\ntwo\n", "one\n# Your prompt:\ntwo"},
      // Without the prompt heading the whole file is the prompt, other template lines included.
      {"# Pelloran Prompt Editor\n\nall of it\n", "# Pelloran Prompt Editor\n\nall of it"},
      {"# Pelloran Prompt Editor\n\nmine\n" + lines_part,
       "# Pelloran Prompt Editor\n\nmine\n# Recent conversation for context (newest first):\n\nUser: old"},
      {"\xE3\x80\x80 wide space around \xE3\x80\x80\n", "wide space around"},
  };
  for (const auto& c : cases) {
    const auto got = editor::prompt_from_edited_text(c.text);
    EXPECT_EQ(got.text, c.prompt) << c.text;
    // The flag follows the trimmed text: a file with nothing but blank lines under the heading
    // counts as no text.
    EXPECT_EQ(got.has_text, !c.prompt.empty()) << c.text;
  }
}

TEST(PromptEditor, TextTypedInTheEditorComesBackWithoutTemplateOrConversation) {
  Sandbox box;
  // Puts lines under the prompt heading the way a user would type them.
  const std::string command =
      box.editor("type", "sed -i 's/^# Your prompt:$/# Your prompt:\\n\\n\\n  Refactor the parser.\\nKeep the API.\\n\\n/' \"$1\"\n");
  auto edited = editor::edit_prompt(command, {"User: earlier question", "Assistant: earlier answer"}, std::nullopt);
  ASSERT_THAT(edited, HasValue());
  // The added blank lines and the indent of the first line are gone, while the break between the
  // two lines is kept.
  EXPECT_EQ(*edited, (editor::EditedPrompt{"Refactor the parser.\nKeep the API.", true}));
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());
}

TEST(PromptEditor, SavingUnchangedGivesTheStartTextOrAnEmptyPrompt) {
  Sandbox box;
  // The shell command true succeeds without touching the file, which is the same as closing an
  // editor without changes.
  auto empty = editor::edit_prompt("true", {"User: earlier"}, std::nullopt);
  ASSERT_THAT(empty, HasValue());
  EXPECT_EQ(*empty, (editor::EditedPrompt{"", false}));

  // The start text comes back without its outer blank lines and indent, since it goes through the
  // same trimming as typed text.
  auto started = editor::edit_prompt("true", {"User: earlier"}, std::string("\n  step one\nstep two\n\n"));
  ASSERT_THAT(started, HasValue());
  EXPECT_EQ(*started, (editor::EditedPrompt{"step one\nstep two", true}));
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());
}

TEST(PromptEditor, DeletingThePromptHeadingReturnsWhatIsLeft) {
  Sandbox box;
  // Deletes only the heading line, so the blank lines before and after it end up next to each
  // other.
  const std::string command = box.editor("strip", "sed -i '/^# Your prompt:$/d' \"$1\"\n");
  auto edited = editor::edit_prompt(command, {}, std::string("keep me"));
  ASSERT_THAT(edited, HasValue());
  // With no heading to cut at, the title becomes part of the prompt too. Only the last line break
  // is trimmed.
  EXPECT_EQ(edited->text, "# Pelloran Prompt Editor\n\n\nkeep me");
}

TEST(PromptEditor, FailingEditorErrorComesBackAndTheFileIsDeleted) {
  Sandbox box;
  // The script records the file before it exits with 3, so the test can tell a failed editor from
  // one that was not started.
  auto failed = editor::edit_prompt(box.recording_editor("exit 3\n"), {"User: x"}, std::string("draft"));
  EXPECT_THAT(failed, ErrorIs("Editor exited with non-zero status: 3"));
  EXPECT_TRUE(std::filesystem::exists(box.seen()));
  // The temporary file goes away on the error path as well, and the draft in it is not returned.
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());

  // The editor removed the file: reading it back fails with the system's error.
  auto removed = editor::edit_prompt(box.editor("remove", "rm \"$1\"\n"), {}, std::nullopt);
  EXPECT_THAT(removed, ErrorIs(std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

TEST(PromptEditor, TemporaryDirectoryThatCannotBeWrittenIsAnError) {
  Sandbox box;
  // Overrides the sandbox's value until the end of the test. The editor command cannot fail, so
  // the error has to come from creating the file.
  platform::ScopedEnv missing("TMPDIR", (box.dir.path() / "missing").string());
  auto edited = editor::edit_prompt("true", {}, std::nullopt);
  EXPECT_THAT(edited, ErrorIs(std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

// --- choosing the editor --------------------------------------------------------------------------

TEST(PromptEditor, EditorResolutionOrder) {
  struct Case {
    std::string config_file;
    std::optional<std::string> setting_variable;
    std::optional<std::string> visual;
    std::optional<std::string> editor;
    std::optional<std::string> expected;
  };
  // The setting's variable comes first, then the configuration file, VISUAL and EDITOR. An empty
  // value counts as unset at each of these steps: with an empty setting and an empty VISUAL, "code
  // --wait" is taken from EDITOR.
  const Case cases[] = {
      {"ZELVO_PROMPT_EDITOR: nano -w\n", std::nullopt, "vis", "ed", "nano -w"},
      {"ZELVO_PROMPT_EDITOR: nano -w\n", "kak", "vis", "ed", "kak"},
      {"ZELVO_PROMPT_EDITOR: ''\n", std::nullopt, "vis", "ed", "vis"},
      {"", "", "vis", "ed", "vis"},
      {"", std::nullopt, "", "code --wait", "code --wait"},
      {"", std::nullopt, std::nullopt, "code --wait", "code --wait"},
      {"", std::nullopt, "", "", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A setting that does not read as text counts as unset.
      {"ZELVO_PROMPT_EDITOR: [1, 2]\n", std::nullopt, "vis", std::nullopt, "vis"},
  };
  for (const auto& c : cases) {
    zelvo_testing::TempDir dir;
    const auto file = dir.write("config.yaml", c.config_file);
    const zelvo::config::Config config(std::vector{file});
    // Set after the configuration was built and still seen, so the lookup happens when the editor
    // is asked for.
    platform::ScopedEnv setting(std::string(editor::kPromptEditorKey), c.setting_variable);
    platform::ScopedEnv visual("VISUAL", c.visual);
    platform::ScopedEnv fallback("EDITOR", c.editor);
    const std::string label = c.config_file + " | " + c.setting_variable.value_or("-") + " | " +
                              c.visual.value_or("-") + " | " + c.editor.value_or("-");
    // Without a choice this gives no value, so a caller can tell that nothing is configured, while
    // editor_command fills in vi.
    EXPECT_EQ(editor::configured_editor(config), c.expected) << label;
    EXPECT_EQ(editor::editor_command(config), c.expected.value_or("vi")) << label;
  }
}

// --- splitting and running the editor command ------------------------------------------------------

TEST(PromptEditor, EditorCommandWords) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // A command without quotes is split at white space and nothing more, so backslashes and # stay.
  // One quote anywhere switches to shell rules. In double quotes a backslash escapes a quote or a
  // dollar sign but stays before x, and before a line break both vanish. In single quotes it is
  // plain text. A # starts a comment only at the beginning of an unquoted word, so a#b is kept
  // whole.
  const Case cases[] = {
      {"vim", {"vim"}},
      {"  code   --wait\t", {"code", "--wait"}},
      {"   ", {}},
      {"\"/opt/My Editor/bin/edit\" --new-window -n", {"/opt/My Editor/bin/edit", "--new-window", "-n"}},
      {"'/opt/My Editor/edit' '' x", {"/opt/My Editor/edit", "", "x"}},
      // Once a quote stands anywhere, backslashes escape: an unquoted Windows path loses them.
      {"C:\\Tools\\edit.exe \"--flag\"", {"C:Toolsedit.exe", "--flag"}},
      {"C:\\Tools\\edit.exe --flag", {"C:\\Tools\\edit.exe", "--flag"}},
      {"ed \"a \\\"b\\\" \\$HOME \\x\"", {"ed", "a \"b\" $HOME \\x"}},
      {"ed 'c:\\dir' a\\ b", {"ed", "c:\\dir", "a b"}},
      {"ed \"line\\\ncontinued\"", {"ed", "linecontinued"}},
      {"ed 'x' # the rest is a comment \"", {"ed", "x"}},
      {"ed 'x' #one\nsecond", {"ed", "x", "second"}},
      {"ed a#b \"#c\" '#d'", {"ed", "a#b", "#c", "#d"}},
      {"ed #only", {"ed", "#only"}},
  };
  for (const auto& c : cases) {
    auto words = editor::editor_words(c.command);
    ASSERT_THAT(words, HasValue()) << c.command;
    EXPECT_EQ(*words, c.words) << c.command;
  }
  // Unclosed quotes are errors, and so is a backslash with nothing after it once quotes are in
  // use. The message repeats the whole command, so the user can find the setting that caused it.
  for (const std::string command : {"\"/opt/edit --wait", "ed 'x", "ed \"x\" \\", "ed \"a\\\""}) {
    EXPECT_THAT(editor::editor_words(command),
                ErrorIs("Invalid editor command: unmatched quotes in '" + command + "'"))
        << command;
  }
}

TEST(PromptEditor, EditorRunsWithItsArgumentsThenTheFileInTheCurrentDirectory) {
  Sandbox box;
  const auto out = box.dir.path() / "args";
  // The script writes one argument per line and then its working directory. The words after it
  // include a quoted pair and an empty string, which are the ones a plain split would lose.
  const std::string command =
      box.editor("args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\npwd >> '" +
                             out.string() + "'\n") +
      " --flag \"two words\" ''";
  const auto file = box.dir.write("target.md", "x");
  ASSERT_THAT(editor::run_editor(command, file), HasValue());
  // The empty argument shows as an empty line, and the file's path comes after the user's own
  // arguments.
  EXPECT_EQ(read_file(out),
            "--flag\ntwo words\n\n" + file.string() + "\n" + std::filesystem::current_path().string() + "\n");
}

TEST(PromptEditor, EditorFailures) {
  Sandbox box;
  const auto file = box.dir.write("target.md", "x");
  // Taken from the library instead of written out, because the wording belongs to the system.
  const std::string no_such_file = std::make_error_code(std::errc::no_such_file_or_directory).message();
  // A command that is only a comment leaves no words and counts as empty, but it needs the quotes
  // to be read that way. An exit status is reported up to 255, and death by a signal has its own
  // message. A missing program gives the system's error both for a full path and for a name to be
  // searched.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Empty editor command"},
      {" \t ", "Empty editor command"},
      {"# only a comment, \"quoted\"", "Empty editor command"},
      {"\"vim", "Invalid editor command: unmatched quotes in '\"vim'"},
      {"/bin/sh -c 'exit 2'", "Editor exited with non-zero status: 2"},
      {"/bin/sh -c 'exit 255'", "Editor exited with non-zero status: 255"},
      {"/bin/sh -c 'kill -KILL $$'", "Editor was terminated by signal 9"},
      {(box.dir.path() / "no-such-editor").string(), no_such_file},
      {"zelvo-editor-that-is-not-installed --wait", no_such_file},
  };
  for (const auto& [command, error] : cases) {
    EXPECT_THAT(editor::run_editor(command, file), ErrorIs(error)) << command;
  }
}

// The agent ignores the interrupt key while the editor runs, but the editor must not: it gets the
// default action, and the agent's own disposition is back afterwards.
TEST(PromptEditor, InterruptIsTheEditorsWhileItRuns) {
  Sandbox box;
  const auto file = box.dir.write("target.md", "x");
  // Passing a null action only reads the current disposition, so the test compares it without
  // changing it.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  // An ignored signal stays ignored in a program that is started, so the default has to be set
  // again for the editor. If it were not, the shell would survive its own signal, reach exit 0 and
  // the call would succeed.
  EXPECT_THAT(editor::run_editor("/bin/sh -c 'kill -INT $$; exit 0'", file),
              ErrorIs("Editor was terminated by signal " + std::to_string(SIGINT)));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// --- conversations as YAML -------------------------------------------------------------------------

TEST(PromptEditor, MessagesOfEveryContentKindSurviveTheYamlRoundTrip) {
  const auto messages = every_kind_of_message();
  auto yaml = editor::messages_to_yaml(messages);
  ASSERT_THAT(yaml, HasValue());
  // Fixes the order of the first fields, which people see when they edit the file.
  EXPECT_THAT(*yaml, ::testing::StartsWith("- id: msg_1\n  role: user\n  created: 1700000000\n  content:\n"));
  auto back = editor::messages_from_yaml(*yaml);
  ASSERT_THAT(back, HasValue());
  // Compares whole messages, so a field that is dropped on the way out or in makes the test fail.
  EXPECT_EQ(*back, messages);

  // The same through the editor, unchanged.
  Sandbox box;
  auto edited = editor::edit_messages_as_yaml(messages, box.recording_editor());
  ASSERT_THAT(edited, HasValue());
  EXPECT_EQ(*edited, messages);
  // The editor gets exactly the text of messages_to_yaml, with no heading or help lines around it.
  EXPECT_EQ(read_file(box.seen()), *yaml);
  const std::filesystem::path opened = read_file(box.seen_path());
  EXPECT_EQ(opened.parent_path(), box.temp);
  EXPECT_TRUE(is_temp_name(opened.filename().string(), ".tmp", ".yaml")) << opened;
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());

  // An empty conversation is valid and returns as an empty list. This differs from an empty file,
  // which is refused as invalid YAML.
  auto none = editor::edit_messages_as_yaml({}, "true");
  ASSERT_THAT(none, HasValue());
  EXPECT_THAT(*none, ::testing::IsEmpty());
}

TEST(PromptEditor, EditedYamlGivesTheEditedMessages) {
  Sandbox box;
  // Replaces the whole conversation with two messages, newest first, in mixed block and inline
  // style with the keys in another order.
  const std::string yaml =
      "# comments and a reordered, shortened conversation are fine\n"
      "- role: assistant\n"
      "  id: null\n"
      "  created: 20\n"
      "  content:\n"
      "  - type: text\n"
      "    text: |\n"
      "      second, now first\n"
      "      on two lines\n"
      "  metadata:\n"
      "    userVisible: true\n"
      "    agentVisible: false\n"
      "- id: kept\n"
      "  role: user\n"
      "  created: 10\n"
      "  content: []\n"
      "  metadata: {userVisible: false, agentVisible: true}\n";
  // The messages passed in serve to write the file. What comes back is built from the edited text
  // alone, so the three originals are gone.
  auto edited = editor::edit_messages_as_yaml(every_kind_of_message(), writing_editor(box, "edit.yaml", yaml));
  ASSERT_THAT(edited, HasValue());
  ASSERT_EQ(edited->size(), 2u);
  const auto& first = (*edited)[0];
  EXPECT_EQ(first.id, std::nullopt);
  EXPECT_EQ(first.role, pt::Role::Assistant);
  EXPECT_EQ(first.created, 20);
  // The YAML block style marked by | keeps the inner line break and one at the end, while the
  // indent is removed.
  EXPECT_EQ(first.content, std::vector<pt::MessageContent>{pt::text_item("second, now first\non two lines\n")});
  EXPECT_TRUE(first.metadata.user_visible);
  EXPECT_FALSE(first.metadata.agent_visible);
  const auto& second = (*edited)[1];
  EXPECT_EQ(second.id, "kept");
  EXPECT_EQ(second.created, 10);
  EXPECT_TRUE(second.content.empty());
  EXPECT_FALSE(second.metadata.user_visible);

  // A change made in place by the editor.
  const std::vector<pt::Message> original = {pt::with_text(pt::new_user_message(), "before the edit")};
  // GNU sed puts a new file in the place of the old one, so the result has to be read again by its
  // path and not through a file kept open.
  auto in_place = editor::edit_messages_as_yaml(original, box.editor("sed", "sed -i 's/before/after/' \"$1\"\n"));
  ASSERT_THAT(in_place, HasValue());
  ASSERT_EQ(in_place->size(), 1u);
  EXPECT_EQ(pt::concat_text((*in_place)[0]), "after the edit");
  EXPECT_EQ((*in_place)[0].created, original[0].created);
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());
}

TEST(PromptEditor, YamlThatDoesNotReadAsMessagesLeavesTheSessionUnchanged) {
  Sandbox box;
  // A correct beginning that lacks content and metadata, so the cases built on it can fail for
  // what they add or leave out.
  const std::string message_head = "- id: a\n  role: user\n  created: 1\n";
  // The cases go from broken syntax and wrong shapes to single bad fields: missing metadata, a
  // role given twice, unknown content types and roles, a time that is no number, and a byte that
  // is not valid UTF-8. In the case with two messages the first is fine, yet the whole edit is
  // refused.
  const std::string edits[] = {
      "- [unclosed\n",
      "- id: a\n  role: user\n   created: 1\n",
      "",
      "not a list\n",
      "id: a\nrole: user\n",
      "-\n",
      "- - id: a\n",
      message_head + "  content: []\n",
      message_head + "  content: []\n  metadata: {}\n  role: assistant\n",
      message_head + "  content: [{type: video}]\n  metadata: {}\n",
      message_head + "  content: []\n  metadata: {}\n- id: b\n  role: moderator\n  created: 2\n  content: []\n  metadata: {}\n",
      "- id: a\n  role: user\n  created: soon\n  content: []\n  metadata: {}\n",
      message_head + "  content:\n  - type: text\n    text: \"caf\xE9\"\n  metadata: {}\n",
  };
  int index = 0;
  for (const auto& text : edits) {
    // The counter gives each text and its script their own file names.
    const auto command = writing_editor(box, "bad" + std::to_string(index++) + ".yaml", text);
    auto edited = editor::edit_messages_as_yaml(every_kind_of_message(), command);
    ASSERT_FALSE(edited.has_value()) << text;
    EXPECT_EQ(edited.error().message, "invalid YAML — session unchanged") << text;
    // The message is the same for all cases, so the single cause is what tells the user where the
    // text went wrong.
    EXPECT_EQ(edited.error().causes.size(), 1u) << text;
    // Reading the text directly gives the same error, which shows that it comes from the parser
    // and not from running the editor.
    EXPECT_THAT(editor::messages_from_yaml(text), ErrorIs("invalid YAML — session unchanged")) << text;
  }
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());
}

TEST(PromptEditor, EditorFailureWhileEditingMessagesNamesTheEditor) {
  Sandbox box;
  const std::string command = "/bin/sh -c 'exit 1'";
  auto failed = editor::edit_messages_as_yaml(every_kind_of_message(), command);
  ASSERT_FALSE(failed.has_value());
  // The command is put between quotes as it was given, without escaping the ones inside it. A
  // non-zero exit is reported under the launch message too, with the detail as its cause.
  EXPECT_EQ(failed.error(), zelvo_cli::CliError("failed to launch editor '/bin/sh -c 'exit 1''",
                                                {"Editor exited with non-zero status: 1"}));
  EXPECT_THAT(box.temp_entries(), ::testing::IsEmpty());

  // A blank command that was passed in is an error of its own and does not fall back to the
  // configured editor.
  auto empty = editor::edit_messages_as_yaml(every_kind_of_message(), "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), zelvo_cli::CliError("failed to launch editor '  '", {"Empty editor command"}));
}

// Without a command given, the configured editor runs (the setting's variable wins over files).
TEST(PromptEditor, MessagesAreEditedInTheConfiguredEditor) {
  Sandbox box;
  // The path of the script holds for this test alone, and the sandbox's cleared setting returns
  // when the variable goes out of scope.
  platform::ScopedEnv setting(std::string(editor::kPromptEditorKey), box.recording_editor());
  const std::vector<pt::Message> original = {pt::with_text(pt::new_user_message(), "hello")};
  auto edited = editor::edit_messages_as_yaml(original);
  ASSERT_THAT(edited, HasValue());
  EXPECT_EQ(*edited, original);
  // An unchanged result could also come from an editor that did nothing, so the recorded copy is
  // the proof that the configured one ran.
  EXPECT_TRUE(std::filesystem::exists(box.seen()));
}
