/*
 * Runs the same question-and-answer prompts over string streams, pipes and a pseudo-terminal.
 * Stream tests script the answers in advance and compare the text written, including the repeated
 * question after a refused answer. On a terminal the prompt switches line editing off and handles
 * the keys itself, so those tests ask on a second thread, wait for the switch, type, and join
 * before looking at the result. Interrupt and end of input come back as errors, not as answers.
 */
#include "platform/terminal_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using platform::PromptItem;

namespace {

// Value, label and hint. The prompts show the label, with the hint in parentheses if there is one,
// and return the value.
std::vector<PromptItem> three_items() {
  return {{"alpha-value", "Alpha", ""}, {"beta-value", "Beta", "second"}, {"gamma-value", "Gamma", ""}};
}

// Scripted answers on one stream, what the prompts wrote on another.
struct Scripted {
  explicit Scripted(std::string answers) : in(std::move(answers)) {}
  std::istringstream in;
  std::ostringstream out;
  // Declared after both streams because members are initialised in that order and this one is
  // built from them.
  std::shared_ptr<platform::TerminalPrompts> prompts = platform::stream_prompts(in, out);
};

}  // namespace

TEST(StreamPrompts, SelectListsTheItemsAndAsksAgainUntilANumberFits) {
  // Three misfits, then a fit: no number, below 1, above 3, and a 2 whose blanks are ignored. The
  // list is printed once; the question is repeated.
  Scripted s("x\n0\n4\n 2 \n");
  auto chosen = s.prompts->select("Pick one", three_items());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, "beta-value");
  const std::string retry = "Please enter a number from 1 to 3.\nChoose 1-3: ";
  EXPECT_EQ(s.out.str(), "Pick one\n  1) Alpha\n  2) Beta  (second)\n  3) Gamma\nChoose 1-3: " + retry + retry + retry);
}

TEST(StreamPrompts, SelectWithDefaultTakesThePresetItemForAnEmptyAnswer) {
  struct Case {
    std::string answers;
    // Counts from 0, while the prompt shows numbers from 1: 2 appears as [3].
    std::size_t initial;
    std::string chosen;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"\n", 2, "gamma-value", "Choose 1-3 [3]: "},
      {"  \n", 0, "alpha-value", "Choose 1-3 [1]: "},
      {"2\n", 2, "beta-value", "Choose 1-3 [3]: "},
      // A preset beyond the items presets nothing: the empty answer is asked for again.
      {"\n1\n", 3, "alpha-value", "Choose 1-3: Please enter a number from 1 to 3.\nChoose 1-3: "},
  };
  for (const auto& c : cases) {
    Scripted s(c.answers);
    auto chosen = s.prompts->select_with_default("Pick one", three_items(), c.initial);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, c.chosen) << c.answers;
    EXPECT_EQ(s.out.str(), "Pick one\n  1) Alpha\n  2) Beta  (second)\n  3) Gamma\n" + c.asked) << c.answers;
  }
}

TEST(StreamPrompts, SelectWithoutItemsFailsWithoutReading) {
  Scripted s("1\n");
  auto chosen = s.prompts->select("Pick one", {});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(s.out.str(), "");
  std::string rest;
  // The scripted answer is still in the stream, which shows that the prompt took nothing.
  std::getline(s.in, rest);
  EXPECT_EQ(rest, "1");
}

TEST(StreamPrompts, MultiselectGivesTheChosenValuesInItemOrder) {
  struct Case {
    std::string answer;
    std::vector<std::string> values;
  };
  // Repeated numbers count once and empty pieces between commas are skipped, so " 2 , 2,,3" means
  // 2 and 3. An empty line is a valid choice of nothing, unlike in select(). One bad piece refuses
  // the whole line: "1 x" does not choose 1.
  const std::vector<Case> cases = {
      {"3 1\n", {"alpha-value", "gamma-value"}},
      {"1,3\n", {"alpha-value", "gamma-value"}},
      {" 2 , 2,,3\n", {"beta-value", "gamma-value"}},
      {"\n", {}},
      {"   \n", {}},
      {"1 x\n5\n2\n", {"beta-value"}},  // two refused answers, then one that fits
  };
  for (const auto& c : cases) {
    Scripted s(c.answer);
    auto chosen = s.prompts->multiselect("Pick any", three_items());
    ASSERT_TRUE(chosen) << c.answer << ": " << chosen.error();
    EXPECT_EQ(*chosen, c.values) << c.answer;
  }
  Scripted refused("1 x\n2\n");
  ASSERT_TRUE(refused.prompts->multiselect("Pick any", three_items()));
  EXPECT_NE(refused.out.str().find("Please enter numbers from 1 to 3, separated by blanks or commas.\n"),
            std::string::npos);
}

TEST(StreamPrompts, ConfirmReadsYesAndNoAndTakesTheInitialAnswerForAnEmptyLine) {
  struct Case {
    std::string answer;
    bool initial;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"\n", false, false}, {"\n", true, true},      {"y\n", false, true},        {"YES\n", false, true},
      {"n\n", true, false}, {" No \n", true, false}, {"maybe\ny\n", false, true},
  };
  for (const auto& c : cases) {
    Scripted s(c.answer);
    auto answer = s.prompts->confirm("Go on?", c.initial);
    ASSERT_TRUE(answer) << c.answer << ": " << answer.error();
    EXPECT_EQ(*answer, c.expected) << c.answer;
  }
  Scripted s("maybe\nn\n");
  ASSERT_TRUE(s.prompts->confirm("Go on?", false));
  // The capital letter marks the answer an empty line gives: N for an initial false.
  EXPECT_EQ(s.out.str(), "Go on? [y/N] Please answer y or n.\nGo on? [y/N] ");
}

TEST(StreamPrompts, InputGivesTheLineWithoutItsLineBreak) {
  Scripted s("  spaced words \r\nnext\n");
  auto first = s.prompts->input("Name:");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "  spaced words ");
  auto second = s.prompts->input("Name:");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "next");
  EXPECT_EQ(s.out.str(), "Name: Name: ");
}

TEST(StreamPrompts, InterruptAndEndOfInputAreErrors) {
  // Byte 3 is what Ctrl+C sends. It ends the prompt, so the fitting 1 on the next line is not
  // used.
  Scripted interrupted("\x03\n1\n");
  auto chosen = interrupted.prompts->select("Pick one", three_items());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), platform::kPromptInterrupted);

  // No input at all is not an empty line, so the initial answer is not taken.
  Scripted ended("");
  auto answer = ended.prompts->confirm("Go on?", true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), platform::kPromptEndOfInput);

  // The question is asked again after the refusal, and the end of input then stops the loop.
  Scripted ended_after_bad("nope\n");
  auto many = ended_after_bad.prompts->multiselect("Pick any", three_items());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), platform::kPromptEndOfInput);
}

TEST(FdPrompts, ReadsOneLineAtATimeFromAPipe) {
  int answers[2];
  int shown[2];
  ASSERT_EQ(::pipe(answers), 0);
  ASSERT_EQ(::pipe(shown), 0);
  // Three lines for three prompts: what follows a line break must remain for the next call, and
  // the end of input completes the unterminated "last".
  const std::string script = "2\nhello there\r\nlast";
  ASSERT_EQ(::write(answers[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(answers[1]);

  auto prompts = platform::fd_prompts(answers[0], shown[1]);
  auto chosen = prompts->select("Pick one", three_items());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, "beta-value");
  auto text = prompts->input("Say:");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello there");
  auto unterminated = prompts->input("Say:");
  ASSERT_TRUE(unterminated) << unterminated.error();
  EXPECT_EQ(*unterminated, "last");
  auto ended = prompts->confirm("Again?", false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), platform::kPromptEndOfInput);

  ::close(shown[1]);
  // The write end is closed by now; otherwise the read loop would wait for more and not see the
  // end.
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(shown[0], buffer, sizeof buffer)) > 0;)
    written.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(written, "Pick one\n  1) Alpha\n  2) Beta  (second)\n  3) Gamma\nChoose 1-3: Say: Say: Again? [y/N] ");
  ::close(answers[0]);
  ::close(shown[0]);
}

TEST(FdPrompts, AWriteFailureIsTheOperatingSystemsError) {
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  // A descriptor open for reading only cannot take the question.
  auto prompts = platform::fd_prompts(answers[0], answers[0]);
  auto answer = prompts->confirm("Go on?", true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::error_code(EBADF, std::system_category()).message());
  ::close(answers[0]);
  ::close(answers[1]);
}

namespace {

// A pseudo-terminal: the prompt works on the terminal side, the test types on the other.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The terminal side is opened after these calls succeed. An early return leaves terminal_ at
    // -1, so ok() is false and the tests skip.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name != nullptr) terminal_ = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && terminal_ >= 0; }
  int terminal() const { return terminal_; }

  bool line_discipline_on() const {
    termios t{};
    ::tcgetattr(terminal_, &t);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
  }
  // Waits (at most five seconds) until the prompt has switched the terminal's own editing off.
  bool wait_for_raw_mode() const {
    for (int i = 0; i < 500; ++i) {
      termios t{};
      if (::tcgetattr(terminal_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }
  // What the terminal side has shown so far.
  std::string shown() const {
    std::string out;
    char buffer[512];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // A read would block while the terminal side is open and quiet, so 100 ms of silence counts
      // as the end of the output.
      if (::poll(&p, 1, 100) <= 0) break;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
};

}  // namespace

TEST(FdPrompts, OnATerminalEditsTheLineItselfAndRestoresTheTerminal) {
  PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(pty.line_discipline_on());
  auto prompts = platform::fd_prompts(pty.terminal(), pty.terminal());

  // Starts as an error, so that a prompt that stored nothing is told apart from an answer.
  std::expected<std::string, std::string> answer = std::unexpected(std::string("not asked"));
  std::thread asking([&] { answer = prompts->input("Name:"); });
  // Keys typed earlier would go to the terminal's own line editing, which would act on Ctrl+U and
  // backspace itself.
  ASSERT_TRUE(pty.wait_for_raw_mode());
  // An arrow key is dropped, backspace takes back one whole character (a two-byte one here),
  // Ctrl+U the whole line.
  pty.type(
      "junk\x15"
      "ab\x1b[Dc\xc3\xa9\x7f"
      "d\r");
  asking.join();
  ASSERT_TRUE(answer) << answer.error();
  // Ctrl+U clears junk; then come ab, the dropped arrow, c, a character that backspace takes back,
  // and d. Had the arrow moved the cursor, the result would be acdb.
  EXPECT_EQ(answer.value(), "abcd");
  EXPECT_TRUE(pty.line_discipline_on());
  const std::string shown = pty.shown();
  EXPECT_NE(shown.find("Name: "), std::string::npos) << shown;
  // A single back, blank, back wipes the two-byte character, since it takes up one column.
  EXPECT_NE(shown.find("c\xc3\xa9\b \bd"), std::string::npos) << shown;
}

TEST(FdPrompts, CtrlCOnATerminalInterruptsThePromptNotTheProcess) {
  PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  auto prompts = platform::fd_prompts(pty.terminal(), pty.terminal());

  std::expected<bool, std::string> answer = std::unexpected(std::string("not asked"));
  std::thread asking([&] { answer = prompts->confirm("Delete?", false); });
  ASSERT_TRUE(pty.wait_for_raw_mode());
  // With ISIG off, Ctrl+C arrives as a byte and raises no signal; the unfinished ye does not count
  // as an answer.
  pty.type("ye\x03");
  asking.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), platform::kPromptInterrupted);
  EXPECT_TRUE(pty.line_discipline_on());

  std::expected<std::vector<std::string>, std::string> ended = std::unexpected(std::string("not asked"));
  std::thread again([&] { ended = prompts->multiselect("Pick any", three_items()); });
  ASSERT_TRUE(pty.wait_for_raw_mode());
  pty.type("\x04");  // Ctrl+D on an empty line
  again.join();
  ASSERT_FALSE(ended);
  // An empty line would have been a valid empty choice, so Ctrl+D has to be told apart from Enter.
  EXPECT_EQ(ended.error(), platform::kPromptEndOfInput);
  EXPECT_TRUE(pty.line_discipline_on());
}
