/*
 * Checks how parts of the system prompt are built from the loaded extensions and from the
 * directories that tool calls touch. Tool arguments are turned into a list of pending directories,
 * and a hint search then drains that list into keyed sections holding the hint files found below
 * the project root. The plain tests call these functions directly and compare whole strings, so a
 * change in wording or blank lines shows up. The fixture tests run complete turns against a
 * scripted provider and read back the prompt and tools it received, which covers the path from one
 * tool call to the next model request.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/core/turn_harness.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/tool_prompt_sections.hpp"

namespace zelvo::agents {
namespace {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

TEST(TouchedDirectories, PathsAndPathLikeWordsOfCommands) {
  struct Case {
    ordered_json arguments;
    std::vector<fs::path> dirs;
  };
  const Case cases[] = {
      {{{"path", "src/app/main.py"}}, {"/w/src/app"}},
      {{{"path", "/etc/hosts"}}, {"/etc"}},
      {{{"command", "cat 'docs/read me.md' -n --x=y/z make"}}, {"/w/docs"}},
      {{{"command", "python tool.py"}}, {"/w"}},
      {{{"command", "echo 'open"}}, {}},
      {{{"path", 7}, {"command", 3}}, {}},
      {{{"path", "a/b.txt"}, {"command", "ls lib/x"}}, {"/w/a", "/w/lib"}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> pending;
    collect_touched_directories(pending, c.arguments, "/w");
    EXPECT_EQ(pending, c.dirs) << c.arguments.dump();
  }
  // The result runs from the deepest directory upwards and leaves out the root itself. The
  // comparison goes by whole path components: /wx/y starts with the text /w but is not below it.
  EXPECT_EQ(dirs_below_root("/w", "/w/src/app"), (std::vector<fs::path>{"/w/src/app", "/w/src"}));
  EXPECT_TRUE(dirs_below_root("/w", "/w").empty());
  EXPECT_TRUE(dirs_below_root("/w", "/other/x").empty());
  EXPECT_TRUE(dirs_below_root("/w", "/wx/y").empty());
}

TEST(SubdirectoryHints, EachTouchedDirectoryGetsTheHintsOnTheWayDown) {
  zelvo_testing::TempDir dir;
  dir.write("repo/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("repo/AGENTS.md", "project hints, read elsewhere\n");
  dir.write("repo/src/AGENTS.md", "src rules");
  dir.write("repo/src/notes.md", "imported note");
  dir.write("repo/src/app/AGENTS.md", "app rules, see @../notes.md");
  dir.write("repo/src/app/main.py", "print()\n");
  dir.write("repo/lib/.zelvohints", "lib rules");
  dir.write("repo/empty/x.txt", "");
  // The expected keys and headings are built from this resolved path, so a symbolic link in the
  // temporary directory's own path cannot make them differ.
  const fs::path root = fs::canonical(dir.path() / "repo");

  HintSearch search;
  search.names = {".zelvohints", "AGENTS.md"};
  // One src/app entry is a duplicate, the root's own hints belong elsewhere, empty has no hint
  // file, missing does not exist and dir.path() lies above the root. That leaves src/app and lib,
  // in the order they were queued.
  search.pending = {root / "src" / "app", root / "src" / "app", root, root / "empty", root / "missing",
                    dir.path(), root / "lib"};
  const auto sections = subdirectory_hint_sections(search, root);
  ASSERT_EQ(sections.size(), 2U);
  EXPECT_EQ(sections[0].key, "subdir_hints:" + (root / "src" / "app").string());
  // Hints are joined from the outer directory inwards, so the more specific app rules come last.
  // The @../notes.md reference resolves against the directory of the file that names it and is
  // replaced by the framed content.
  EXPECT_EQ(sections[0].text, "### Subdirectory Hints (" + (root / "src" / "app").string() +
                                  ")\nsrc rules\napp rules, see --- Content from ../notes.md ---\nimported note\n"
                                  "--- End of ../notes.md ---");
  EXPECT_EQ(sections[1].text, "### Subdirectory Hints (" + (root / "lib").string() + ")\nlib rules");
  // Entries that gave no section are drained too, so they are not searched again on a later call.
  EXPECT_TRUE(search.pending.empty());

  // Only the configured names count.
  HintSearch only_lib;
  only_lib.names = {".zelvohints"};
  // src and src/app hold only AGENTS.md, so with that name left out of the search just lib yields
  // a section.
  only_lib.pending = {root / "src" / "app", root / "lib"};
  const auto lib = subdirectory_hint_sections(only_lib, root);
  ASSERT_EQ(lib.size(), 1U);
  EXPECT_EQ(lib[0].key, "subdir_hints:" + (root / "lib").string());
}

TEST(ExtensionsSection, TextsWithAndWithoutToolDeferral) {
  const std::vector<ExtensionInfo> infos{{"developer", "Use the shell.", true}, {"memo", "", false}};
  const std::string intro(kExtensionsIntroduction);
  EXPECT_EQ(intro.size(), 360U);
  EXPECT_EQ(extensions_section_text(infos, false),
            "# Extensions\n\n" + intro +
                " Each of these extensions provides tools that are in your tool specification.\n\n## developer\n\n"
                "developer supports resources.\n\n### Instructions\nUse the shell.\n\n## memo");
  // The 14 is the length of the heading with its two line breaks, and the final 2 covers the blank
  // line after the introduction. With deferral on, the sentence about the tool specification must
  // not follow there.
  EXPECT_EQ(extensions_section_text(infos, true).substr(0, 14 + intro.size() + 2), "# Extensions\n\n" + intro + "\n\n");
  // The names go in unsorted and come out in alphabetical order, which keeps the text independent
  // of the order of the input.
  EXPECT_EQ(mcp_tools_section_text({"b__x", "a__y"}),
            "MCP tools available to enable: a__y, b__x. Call enable_tools with exact tool_names before using them. "
            "Their schemas become available on your next response. Enabling does not execute a tool.");
  EXPECT_TRUE(mcp_tools_section_text({}).starts_with("MCP tools available to enable: . Call"));
}

class ExtensionsPromptTest : public turn_testing::TurnHarness {};

TEST_F(ExtensionsPromptTest, TheModelReadsEachExtensionsInstructionsAndTheHintsOfTouchedDirectories) {
  zelvo_mcp::InitializeResult info;
  // The placeholder appears twice so that replacing just the first occurrence would fail the check
  // below.
  info.instructions = "Work in {{WORKING_DIR}}, never outside {{WORKING_DIR}}.";
  info.capabilities.resources.emplace();
  workbench->info = info;
  const auto id = new_session(config::ZelvoMode::Auto);
  // The session works in this directory, so the relative pkg/mod.py of the tool call points into
  // project/pkg. The test writes no mod.py, which means the hints cannot depend on that file being
  // read.
  const fs::path project = sandbox.root() / "project";
  fs::create_directories(project / "pkg");
  { std::ofstream(project / "pkg" / "AGENTS.md") << "pkg hints"; }
  provider->push(zelvo::test_support::ScriptedReply{
      {zelvo::test_support::tool_call_delta("c1", "workbench__read_file", ordered_json{{"path", "pkg/mod.py"}})},
      std::nullopt,
      false});
  provider->push_text("done");
  auto outcome = run_turn(id, "look", nullptr);
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2U);
  const std::string dir = project.string();
  for (const auto& call : calls) {
    EXPECT_NE(call.system_prompt.find("# Extensions\n\n"), std::string::npos);
    EXPECT_NE(call.system_prompt.find("## workbench\n\nworkbench supports resources.\n\n### Instructions\nWork in " +
                                      dir + ", never outside " + dir + "."),
              std::string::npos)
        << call.system_prompt;
  }
  // The hints of the directory the tool call touched reach the second call only.
  const std::string hints = "### Subdirectory Hints (" + fs::canonical(project / "pkg").string() + ")\npkg hints";
  // The heading carries the canonical path, unlike the instructions, which show the working
  // directory as project.string() spells it.
  EXPECT_EQ(calls[0].system_prompt.find(hints), std::string::npos);
  EXPECT_NE(calls[1].system_prompt.find(hints), std::string::npos);
}

TEST_F(ExtensionsPromptTest, OfferedToolSchemasAreNormalised) {
  pt::mcp::Tool pick;
  pick.name = "pick";
  pick.input_schema = ordered_json::parse(R"({"type": "object", "properties": {"mode": {"oneOf": [
      {"type": "string", "const": "fast"}, {"type": "string", "const": "safe"}]}}})");
  // The client is replaced before the session is created, so the session offers the tool with the
  // oneOf schema.
  workbench = std::make_shared<test_support::FakeClient>(std::vector<pt::mcp::Tool>{pick});
  const auto id = new_session(config::ZelvoMode::Auto);
  provider->push_text("ok");
  auto outcome = run_turn(id, "hello", nullptr);
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& offered = calls[0].tools;
  // The offered name has the extension's name in front, so a search for plain pick would find
  // nothing. The assertion after it must stay ahead of the dereference of found.
  const auto found = std::ranges::find(offered, std::string("workbench__pick"), &pt::mcp::Tool::name);
  ASSERT_NE(found, offered.end());
  const auto& mode = found->input_schema.at("properties").at("mode");
  EXPECT_FALSE(mode.contains("oneOf")) << mode.dump();
  EXPECT_EQ(mode.at("type"), "string");
  // Two string constants under oneOf collapse into one string type with an enum that keeps their
  // order.
  EXPECT_EQ(mode.at("enum"), ordered_json::array({"fast", "safe"}));
}

}  // namespace
}  // namespace zelvo::agents
