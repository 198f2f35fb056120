// Whole turns against the filesystem server started as a configured stdio extension: the model's
// calls go through approval to the real server, the files change on disk, and a tool the session
// was not offered never reaches it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/core/turn_harness.hpp"
#include "testing/mcp_test_servers.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace servers = zelvo_testing::mcp_servers;
using Json = nlohmann::ordered_json;
using turn_testing::result_text;
using zelvo::test_support::ScriptedReply;
using zelvo::test_support::text_delta;
using zelvo::test_support::tool_call_delta;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FilesystemTurnTest : public turn_testing::TurnHarness {
 protected:
  FilesystemTurnTest() {
    // Extensions are started the way the program starts them.
    services->extension_starter = {};
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "first line\n";
  }

  config::ExtensionConfig filesystem_extension(std::vector<std::string> available_tools = {}) const {
    return config::ExtensionConfig(config::ExtensionConfig::Stdio{
        .name = "filesystem",
        .description = "files of the test folder",
        .cmd = servers::kNode,
        .args = {servers::kFilesystemEntry, folder.string()},
        .timeout = 60,
        // Also the root the client offers, which the server takes as its allowed folder.
        .cwd = folder.string(),
        .available_tools = std::move(available_tools),
    });
  }

  std::filesystem::path folder = std::filesystem::weakly_canonical(sandbox.root() / "work");
};

TEST_F(FilesystemTurnTest, ApprovedReadAndWriteCallsReachTheServerAndChangeTheFolder) {
  const auto id = new_session(config::ZelvoMode::Approve, {filesystem_extension()});
  const auto notes = (folder / "notes.txt").string();
  const auto written = (folder / "written.txt").string();
  provider->push(ScriptedReply{{tool_call_delta("call-read", "filesystem__read_file", Json{{"path", notes}})},
                               std::nullopt,
                               false});
  provider->push(ScriptedReply{
      {tool_call_delta("call-write", "filesystem__write_file", Json{{"path", written}, {"content", "made by zelvo"}})},
      std::nullopt,
      false});
  provider->push(ScriptedReply{{text_delta("done", "reply-3")}, std::nullopt, false});

  auto outcome = run_turn(id, "copy a note", answer_with(id, pt::Permission::AllowOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  // The model was offered the server's tools under the extension's prefix.
  const auto offered = first_offered_tools();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "filesystem__read_file"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "filesystem__write_file"), offered.end());

  // Both calls needed the user in this mode, both ran, and the model heard the file's text.
  const auto asked = outcome.confirmations();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].id, "call-read");
  EXPECT_EQ(asked[1].id, "call-write");
  EXPECT_EQ(read_file(written), "made by zelvo");
  const auto answers = stored_answers(id);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "call-read: first line\n");
  EXPECT_TRUE(answers[1].starts_with("call-write: ")) << answers[1];
  EXPECT_EQ(answers[1].find("error"), std::string::npos) << answers[1];
  EXPECT_EQ(pt::concat_text(stored(id).back()), "done");
}

TEST_F(FilesystemTurnTest, ADeclinedWriteLeavesTheFolderAlone) {
  const auto id = new_session(config::ZelvoMode::Approve, {filesystem_extension()});
  const auto target = (folder / "refused.txt").string();
  provider->push(ScriptedReply{
      {tool_call_delta("call-write", "filesystem__write_file", Json{{"path", target}, {"content", "x"}})},
      std::nullopt,
      false});
  provider->push_text("fine");
  auto outcome = run_turn(id, "write it", answer_with(id, pt::Permission::DenyOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(stored_answers(id), (std::vector<std::string>{"call-write: " + std::string(kDeclinedText)}));
}

// The session offers only read_file: a call of the server's move_file, which the model was never
// offered, is refused without reaching the server.
TEST_F(FilesystemTurnTest, AToolTheSessionWasNotOfferedNeverRuns) {
  const auto id = new_session(config::ZelvoMode::Auto, {filesystem_extension({"read_file"})});
  const auto from = (folder / "notes.txt").string();
  const auto to = (folder / "moved.txt").string();
  provider->push(ScriptedReply{
      {tool_call_delta("call-move", "filesystem__move_file", Json{{"source", from}, {"destination", to}})},
      std::nullopt,
      false});
  provider->push_text("could not");
  auto outcome = run_turn(id, "move it", answer_with(id, pt::Permission::AllowOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;

  const auto calls = provider->calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& tool : calls.front().tools) EXPECT_NE(tool.name, "filesystem__move_file");
  EXPECT_TRUE(std::filesystem::exists(from));
  EXPECT_FALSE(std::filesystem::exists(to));
  EXPECT_EQ(stored_answers(id),
            (std::vector<std::string>{"call-move: Tool 'filesystem__move_file' is not available."}));
}

// A configured server that cannot start leaves the turn working with the other extensions.
TEST_F(FilesystemTurnTest, AServerThatCannotStartDoesNotStopTheTurn) {
  auto broken = config::ExtensionConfig(config::ExtensionConfig::Stdio{
      .name = "broken", .cmd = servers::kNode, .args = {"--eval", "process.exit(3)"}, .timeout = 10});
  const auto id = new_session(config::ZelvoMode::Auto, {broken, filesystem_extension()});
  const auto notes = (folder / "notes.txt").string();
  provider->push(ScriptedReply{{tool_call_delta("call-read", "filesystem__read_file", Json{{"path", notes}})},
                               std::nullopt,
                               false});
  provider->push_text("read it");
  auto outcome = run_turn(id, "read", answer_with(id, pt::Permission::AllowOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  EXPECT_EQ(stored_answers(id), (std::vector<std::string>{"call-read: first line\n"}));
}

}  // namespace
}  // namespace zelvo::agents
