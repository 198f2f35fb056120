// `zelvo session --resume --edit` when the edit does not come back: the stored conversation
// stays as it was and the loop never starts.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-cli/commands/session_start.hpp"
#include "zelvo-cli/tests/cli_harness.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo_cli {
namespace {

namespace pt = zelvo_provider_types;
namespace session = zelvo::session;
using zelvo_testing::run_async;

// Runs the real session start against a sandboxed store, with a shell script standing in for the
// user's editor, so each way an edit can go wrong is chosen by the script's text.
class SessionEditTest : public test_support::CliHarness {
 protected:
  // An editor command that runs `body` as a shell script on the file ("$1").
  std::string editor(const std::string& body) {
    // One fixed name, so a second call overwrites the first script and only the latest command is
    // meaningful. The temporary stream closes at the end of its statement, which puts the text on
    // disk before the shell reads it.
    const auto script = sandbox.root() / "edit.sh";
    std::ofstream(script) << body;
    return "/bin/sh '" + script.string() + "'";
  }

  std::string stored_session() {
    const std::string id = new_session(zelvo::config::ZelvoMode::Auto);
    // Both texts go in as user messages; the test compares the stored conversation only with
    // itself, so the roles do not matter.
    for (const char* text : {"first question", "first answer"}) {
      auto added = run_async(session::add_message(*store, id, pt::with_text(pt::new_user_message(), text)));
      EXPECT_TRUE(added.has_value());
    }
    return id;
  }

  CliResult edit(const std::string& id) {
    commands::Session start;
    start.identifier = Identifier{.session_id = id};
    start.resume = true;
    start.edit = true;
    return run_on_io(run_session_start(std::move(start), context()));
  }
};

TEST_F(SessionEditTest, FailedOrInvalidEditLeavesTheStoredConversationAsItWas) {
  const std::string id = stored_session();
  const auto before = stored(id);
  ASSERT_EQ(before.size(), 2u);
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 4\n", "failed to launch editor"},
      {"printf -- '- [unclosed\\n' > \"$1\"\n", "invalid YAML — session unchanged"},
      {"printf 'not a list\\n' > \"$1\"\n", "invalid YAML — session unchanged"},
  };
  // The cases share one session, so damage done by an earlier script would also show in the later
  // ones.
  for (const auto& c : cases) {
    const std::string command = editor(c.script);
    platform::ScopedEnv configured("ZELVO_PROMPT_EDITOR", command);
    auto result = edit(id);
    ASSERT_FALSE(result.has_value()) << c.script;
    // A prefix match: rfind from position 0 can only find the text at the very start, which leaves
    // the detail after it free.
    EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << result.error().message;
    EXPECT_EQ(stored(id), before) << c.script;
  }
}

}  // namespace
}  // namespace zelvo_cli
