/*
 * Checks the waiting texts and the spinner that shows them. The phrase tests put bounds on the
 * list's count, words and bytes, then check that a chosen message is the fixed word or a list
 * entry, followed by the interrupt hint. The spinner test hands the indicator the write end of a
 * pipe and reads back what it painted, so it needs no real terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-common/text.hpp"

using namespace zelvo_cli::output;

namespace {

constexpr std::string_view kPlainHint = "...  (Ctrl+C to interrupt)";

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  // Reads until read() returns 0 or -1. The tests call this while the write end is still open, so
  // end of file does not come; the read end has to be non-blocking, so that an empty pipe gives -1
  // instead of hanging the test.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(ThinkingPhrases, AreShortDistinctActivities) {
  const auto phrases = thinking_phrases();
  ASSERT_EQ(phrases.size(), 208u);
  std::set<std::string_view> distinct(phrases.begin(), phrases.end());
  EXPECT_EQ(distinct.size(), phrases.size());
  for (const auto phrase : phrases) {
    const auto words = zelvo_common::split_whitespace(phrase);
    EXPECT_GE(words.size(), 2u) << phrase;
    EXPECT_LE(words.size(), 4u) << phrase;
    EXPECT_GE(phrase.size(), 13u) << phrase;
    EXPECT_LE(phrase.size(), 34u) << phrase;
    EXPECT_TRUE(words.front().ends_with("ing")) << phrase;
  }
}

TEST(ThinkingMessage, ThinkingWhenOffElseAPhrase) {
  std::mt19937 random(7);
  EXPECT_EQ(thinking_message(false, Painter(false), random), "Thinking" + std::string(kPlainHint));
  EXPECT_EQ(thinking_message(false, Painter(true), random), "Thinking...  \x1b[2m(Ctrl+C to interrupt)\x1b[0m");
  const auto phrases = thinking_phrases();
  // True and unset both pick from the list; an explicit false gave the fixed word above. The hint
  // is cut off by its length so that the rest can be looked up as a whole entry.
  for (const std::optional<bool> setting : {std::optional<bool>(true), std::optional<bool>()}) {
    const std::string message = thinking_message(setting, Painter(false), random);
    ASSERT_TRUE(message.ends_with(kPlainHint)) << message;
    const std::string phrase = message.substr(0, message.size() - kPlainHint.size());
    EXPECT_NE(std::find(phrases.begin(), phrases.end(), phrase), phrases.end()) << phrase;
  }
}

TEST(ThinkingIndicator, NothingWithoutATerminalAndOneSpinnerWithOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  {
    ThinkingIndicator redirected(fds[1], false, Painter(false));
    redirected.show(true);
    redirected.set_message("ignored");
    redirected.hide();
    EXPECT_FALSE(redirected.running());
    EXPECT_EQ(drain(fds[0]), "");
  }
  {
    ThinkingIndicator terminal(fds[1], true, Painter(false));
    terminal.hide();
    EXPECT_EQ(drain(fds[0]), "") << "hiding nothing prints nothing";
    terminal.show(false);
    terminal.show(false);
    EXPECT_TRUE(terminal.running());
    terminal.set_message("Reading files");
    terminal.hide();
    EXPECT_FALSE(terminal.running());
    const std::string painted = drain(fds[0]);
    EXPECT_NE(painted.find(" Thinking...  (Ctrl+C to interrupt)"), std::string::npos) << painted;
    EXPECT_NE(painted.find(" Reading files"), std::string::npos) << painted;
    // The last bytes written are a carriage return and the erase-line sequence, which leave the
    // row blank.
    EXPECT_TRUE(painted.ends_with("\r\x1b[2K")) << painted;
    terminal.hide();
    EXPECT_EQ(drain(fds[0]), "");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
