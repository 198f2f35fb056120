/*
 * Drives the developer extension through its public calls: the tool list, the server info and
 * call_tool. Each tool call passes through the fixture's helper, which supplies a session id and
 * an optional working directory and waits for the asynchronous result. Failures are expected
 * inside the tool result, as error text, and not as a failed call. The last test runs tree, write,
 * edit and shell in one temporary directory, where the edit depends on the file written just
 * before it.
 */
#include "zelvo/agents/platform_extensions/developer/developer_extension.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/mcp/tool_results.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/platform_extensions/developer/shell.hpp"

namespace zelvo::developer {
namespace {

using zelvo_testing::run_async;
using zelvo_testing::only_text;
using Json = nlohmann::ordered_json;
namespace mcp = zelvo_provider_types::mcp;


class DeveloperExtensionTest : public ::testing::Test {
 protected:
  // Without a working_dir the context carries none, which is enough for calls that fail before
  // they touch a file. The session id set here is the one the shell test reads back from the
  // environment.
  mcp::CallToolResult call(std::string name, std::optional<Json> arguments,
                           std::optional<std::filesystem::path> working_dir = std::nullopt) {
    zelvo_mcp::ToolCallContext context;
    context.session_id = "20261219_1";
    context.working_dir = std::move(working_dir);
    auto result = run_async(extension->call_tool(context, std::move(name), std::move(arguments), {}));
    EXPECT_TRUE(result) << "the call itself never fails";
    // EXPECT_TRUE does not stop the test, so a failed call yields an empty result here instead of
    // dereferencing a missing value.
    return result ? *result : mcp::CallToolResult{};
  }

  std::shared_ptr<DeveloperExtension> extension = *DeveloperExtension::create();
};

TEST_F(DeveloperExtensionTest, ListsTheFiveToolsInOrderWithTheirHintsAndSchemas) {
  // A cursor is passed on purpose: the full list still comes back with no next cursor, so there is
  // no paging to continue.
  const auto page = run_async(extension->list_tools("s", std::string("page-7"), {}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next_cursor, std::nullopt);
  const struct {
    const char* name;
    const char* title;
    bool read_only, destructive, idempotent, open_world;
    const char* schema_title;
    std::vector<std::string> required;
  } expected[] = {
      {"write", "Write", false, true, false, false, "FileWriteParams", {"path", "content"}},
      {"edit", "Edit", false, true, false, false, "FileEditParams", {"path", "before", "after"}},
      {"shell", "Shell", false, true, false, true, "ShellParams", {"command"}},
      {"tree", "Tree", true, false, true, false, "TreeParams", {"path"}},
      {"read_image", "Read Image", false, false, true, true, "ImageReadParams", {"source"}},
  };
  // The indexing below relies on this count, so a mismatch has to end the test here.
  ASSERT_EQ(page->tools.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& tool = page->tools[i];
    const auto& e = expected[i];
    EXPECT_EQ(tool.name, e.name);
    EXPECT_EQ(tool.title, std::nullopt) << "the title lives in the annotations only";
    ASSERT_TRUE(tool.annotations) << e.name;
    EXPECT_EQ(*tool.annotations, (mcp::ToolAnnotations{e.title, e.read_only, e.destructive, e.idempotent, e.open_world}))
        << e.name;
    EXPECT_EQ(tool.input_schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(tool.input_schema["title"], e.schema_title);
    EXPECT_EQ(tool.input_schema["type"], "object");
    EXPECT_EQ(tool.input_schema["required"].get<std::vector<std::string>>(), e.required) << e.name;
    // Both sides are booleans, so this demands an output schema for shell and also its absence for
    // the other four tools.
    EXPECT_EQ(tool.output_schema.has_value(), std::string(e.name) == "shell") << e.name;
  }
  const auto& tree = page->tools[3].input_schema["properties"]["depth"];
  // Comparing the dumped text also pins the order of the keys, because ordered_json writes them in
  // insertion order.
  EXPECT_EQ(tree.dump(), R"({"type":"integer","format":"uint32","minimum":0,"default":2})");
  const auto& crop = page->tools[4].input_schema["$defs"]["CropParams"];
  EXPECT_EQ(crop["required"].dump(), R"(["x","y","width","height"])");
  EXPECT_EQ(crop["properties"]["width"]["format"], "uint32");
  const auto& timeout = page->tools[2].input_schema["properties"]["timeout_secs"];
  // The null in the type lets a caller pass timeout_secs explicitly as null; the field is also
  // absent from the required list above.
  EXPECT_EQ(timeout["type"].dump(), R"(["integer","null"])");
  EXPECT_EQ(timeout["format"], "uint64");
}

TEST_F(DeveloperExtensionTest, TheShellDescriptionNamesTheShellThatRuns) {
  const struct {
    std::optional<const char*> setting;
    std::string kind;
  } cases[] = {{"/usr/bin/pwsh", "pwsh"}, {"/bin/zsh", "zsh"}, {"/opt/PowerShell.exe", "powershell"}};
  for (const auto& c : cases) {
    // The variable must be set before developer_tools() builds the description. The expected name
    // is the last path component in lower case without .exe, so /opt/PowerShell.exe becomes
    // powershell.
    platform::ScopedEnv shell("ZELVO_SHELL", *c.setting);
    const auto tools = developer_tools();
    const auto description = *tools[2].description;
    EXPECT_EQ(description, "Execute a shell command in the current dir. Commands run under `" + c.kind +
                               "` (set ZELVO_SHELL to override) - write command strings in that shell's syntax. "
                               "Returns an object with stdout and stderr as separate fields. The output of each "
                               "stream is limited to up to 2000 lines, and longer outputs will be saved to a "
                               "temporary file.");
  }
}

TEST_F(DeveloperExtensionTest, TheInstructionsAreElevenLinesEndingInALineFeed) {
  const auto info = extension->get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->server_info.name, "developer");
  EXPECT_EQ(info->server_info.title, "Developer");
  EXPECT_EQ(info->server_info.version, "1.0.0");
  const auto& text = *info->instructions;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_TRUE(text.ends_with("Test and verify as appropriate.\n"));
  EXPECT_NE(text.find("\n\nMake sure"), std::string::npos);
}

TEST_F(DeveloperExtensionTest, DispatcherFailuresAreErrorResults) {
  // Tool names are case sensitive, and the name is checked first: READ_IMAGE without arguments is
  // reported as unknown, not as missing arguments. The last two texts are only prefixes, as the
  // parser's own wording follows. There, -1 is below the range of an unsigned depth, and
  // 4294967296 is 2^32, one more than a uint32 width can hold.
  const struct {
    const char* name;
    std::optional<Json> arguments;
    std::string text;
  } cases[] = {
      {"Shell", Json{{"command", "true"}}, "Error: Unknown tool: Shell"},
      {"READ_IMAGE", std::nullopt, "Error: Unknown tool: READ_IMAGE"},
      {"read_image", std::nullopt, "Error: Missing arguments"},
      {"edit", Json{{"path", "a.txt"}}, "Error: Failed to parse arguments: missing field `before`"},
      {"tree", Json{{"path", "."}, {"depth", -1}}, "Error: Failed to parse arguments: "},
      {"read_image", Json{{"source", "a.png"}, {"crop", {{"x", 1}, {"y", 0}, {"width", 4294967296}, {"height", 1}}}},
       "Error: Failed to parse arguments: "},
  };
  for (const auto& c : cases) {
    const auto result = call(c.name, c.arguments);
    EXPECT_TRUE(only_text(result).starts_with(c.text)) << c.name << ": " << only_text(result);
    EXPECT_EQ(result.is_error, true) << c.name;
    EXPECT_EQ(result.structured_content, std::nullopt) << c.name;
  }

  // Shell is kept out of the table because its errors also fill the structured content, in line
  // with its being the one tool with an output schema.
  const auto shell = call("shell", std::nullopt);
  EXPECT_EQ(only_text(shell), "Error: Missing arguments");
  EXPECT_EQ(shell.is_error, true);
  ASSERT_TRUE(shell.structured_content);
  EXPECT_EQ((*shell.structured_content)["stderr"], "Error: Missing arguments");
}

TEST_F(DeveloperExtensionTest, ToolsResolveRelativePathsAgainstTheCallsWorkingDirectory) {
  zelvo_testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "src");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // tree counts the lines.
  std::ofstream(dir.path() / "src" / "main.c") << "int main() {\n  return 0;\n}\n";

  // Extra keys are ignored.
  const auto tree = call("tree", Json{{"path", "src"}, {"colour", true}}, dir.path());
  // The number in brackets is the line count of main.c: three line feeds, three lines.
  EXPECT_EQ(only_text(tree), "main.c  [3]\n");
  EXPECT_EQ(tree.is_error, false);

  const auto written = call("write", Json{{"path", "notes/todo.txt"}, {"content", "one\ntwo\n"}}, dir.path());
  EXPECT_EQ(only_text(written), "Created notes/todo.txt (2 lines)");
  const auto edited = call("edit", Json{{"path", "notes/todo.txt"}, {"before", "two"}, {"after", "2"}}, dir.path());
  // The counts are those of the before and after texts, not of the file, which has two lines.
  EXPECT_EQ(only_text(edited), "Edited notes/todo.txt (1 lines -> 1 lines)");
  std::ifstream in(dir.path() / "notes" / "todo.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\n2\n");

  const auto shell = call("shell", Json{{"command", "pwd; echo \"$AGENT_SESSION_ID\""}}, dir.path());
  // The first line shows that the command ran in the call's directory, the second that the session
  // id reached its environment. The expected text has no final line feed, although echo writes
  // one.
  EXPECT_EQ(only_text(shell), dir.path().string() + "\n20261219_1");
  EXPECT_EQ(shell.is_error, false);
}

}  // namespace
}  // namespace zelvo::developer
