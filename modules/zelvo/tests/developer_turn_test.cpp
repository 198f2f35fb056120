// Whole turns with the program's own developer and todo extensions, started the way the program
// starts them: the model runs a shell command and edits a file through approval, and the files
// and the stored session show what happened.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/core/turn_harness.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using zelvo::test_support::ScriptedReply;
using zelvo_testing::read_file;
using zelvo::test_support::text_delta;
using zelvo::test_support::tool_call_delta;


// Both tests run in Approve mode, where a tool call waits for a confirmation that the test
// answers. The scripted provider stands in for the model, while the tools really act on a
// directory inside the sandbox.
class DeveloperTurnTest : public turn_testing::TurnHarness {
 protected:
  DeveloperTurnTest() {
    install_platform_extensions();
    // Clears the starter that the turn services hold, so no replacement from the harness starts
    // the extensions.
    services->extension_starter = {};
    std::filesystem::create_directories(project);
  }

  std::vector<config::ExtensionConfig> extensions() const {
    return {config::ExtensionConfig(config::ExtensionConfig::Platform{.name = "developer"}),
            config::ExtensionConfig(config::ExtensionConfig::Platform{.name = "todo"})};
  }

  // Initialised before the constructor body runs, so the directory can be created there. The base
  // class has already built the sandbox by then.
  std::filesystem::path project = sandbox.root() / "project";
};

TEST_F(DeveloperTurnTest, ApprovedShellAndEditCallsChangeTheProject) {
  const auto id = new_session(config::ZelvoMode::Approve, extensions());
  // Scripted replies are used up in the order they are pushed: the shell call, the edit call, then
  // the closing text. The turn needs one for each time it goes back to the model.
  provider->push(ScriptedReply{
      {tool_call_delta("call-shell", "shell", Json{{"command", "printf 'alpha\\nbeta\\n' > list.txt && wc -l < list.txt"}})},
      std::nullopt,
      false});
  // Depends on the shell call before it: only after that command has run does list.txt exist and
  // hold a "beta" to replace.
  provider->push(ScriptedReply{
      {tool_call_delta("call-edit", "edit", Json{{"path", "list.txt"}, {"before", "beta"}, {"after", "gamma"}})},
      std::nullopt,
      false});
  provider->push(ScriptedReply{{text_delta("done", "reply-3")}, std::nullopt, false});

  auto outcome = run_turn(id, "make a list", answer_with(id, pt::Permission::AllowOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  // The developer's tools keep their own names; the todo tool carries its extension's key.
  const auto offered = first_offered_tools();
  // Checks presence only, so further tools or another order do not fail the test.
  for (const char* name : {"shell", "write", "edit", "tree", "read_image", "todo__todo_write"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;

  const auto asked = outcome.confirmations();
  // Must stop the test on a mismatch, because the next lines index both elements.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].id, "call-shell");
  EXPECT_EQ(asked[1].id, "call-edit");

  EXPECT_EQ(read_file(project / "list.txt"), "alpha\ngamma\n");
  // printf writes two newlines, so wc -l answers 2. The edit swaps one line for one line, hence
  // the equal counts.
  EXPECT_EQ(stored_answers(id), (std::vector<std::string>{"call-shell: 2",
                                                          "call-edit: Edited list.txt (1 lines -> 1 lines)"}));
  EXPECT_EQ(pt::concat_text(stored(id).back()), "done");
}

TEST_F(DeveloperTurnTest, ADeclinedShellCallRunsNothing) {
  const auto id = new_session(config::ZelvoMode::Approve, extensions());
  provider->push(ScriptedReply{
      {tool_call_delta("call-shell", "shell", Json{{"command", "touch refused.txt"}})}, std::nullopt, false});
  // A refusal does not end the turn: the call is answered with the declined text, and the model
  // then gives this second reply.
  provider->push_text("fine");
  auto outcome = run_turn(id, "touch it", answer_with(id, pt::Permission::DenyOnce));
  ASSERT_FALSE(outcome.start_error) << outcome.start_error->message;
  // The command would have created this file, so its absence shows that the shell never ran.
  EXPECT_FALSE(std::filesystem::exists(project / "refused.txt"));
  EXPECT_EQ(stored_answers(id), (std::vector<std::string>{"call-shell: " + std::string(kDeclinedText)}));
}

}  // namespace
}  // namespace zelvo::agents
