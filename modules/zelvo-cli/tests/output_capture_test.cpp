/*
 * Checks that captured output lands in the right stream, first for nested captures and then for a
 * restored session history. A capture holds for its scope, and its end brings back the one around
 * it. The history test combines a capture with a console of its own, so text that bypasses the
 * console can be seen.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zelvo-cli/commands/session_start.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-provider-types/message.hpp"

using namespace zelvo_cli;

TEST(OutputCapture, AnInnerCaptureGivesTheOuterOneBack) {
  std::ostringstream outer_out, outer_err, inner_out;
  const output::OutputCapture outer(outer_out, outer_err);
  {
    // Given one stream, it takes standard output alone, and standard error keeps going to the
    // outer capture.
    const output::OutputCapture inner(inner_out);
    output::write_stdout("inner ");
    output::write_stderr("error ");  // only standard output is taken by the inner capture
  }
  output::write_stdout("outer");
  EXPECT_EQ(inner_out.str(), "inner ");
  EXPECT_EQ(outer_out.str(), "outer");
  EXPECT_EQ(outer_err.str(), "error ");
}

// The history is gathered and written to the console at once, in order, and none of it goes
// around the console to standard output.
TEST(SessionHistory, TheRestoredMessagesReachTheConsoleInOrder) {
  std::ostringstream stdout_seen, stderr_seen, console_out, console_err;
  // Must stay empty on standard output: it would catch whatever is written there directly instead
  // of through the console.
  const output::OutputCapture capture(stdout_seen, stderr_seen);
  const auto console = output::plain_console(console_out, console_err);
  std::vector<zelvo_provider_types::Message> messages = {
      zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), "first question"),
      zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), "the **answer**"),
      zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), "second question"),
  };
  show_session_history(console, messages, false);
  const std::string text = console_out.str();
  EXPECT_NE(text.find("3 messages restored"), std::string::npos) << text;
  const auto first = text.find("first question");
  const auto answer = text.find("the **answer**");
  const auto second = text.find("second question");
  // A missing text gives npos, the largest value, which could satisfy the order checks below, so
  // presence is required first.
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(answer, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, answer);
  EXPECT_LT(answer, second);
  EXPECT_EQ(stdout_seen.str(), "");
}
