/*
 * Tests the choice of the shell and the rule that keeps short output whole but cuts long output to
 * a tail and saves all of it in a file. limit_shell_output applies that rule to a complete text,
 * and its results are checked against a tail computed here. ShellText applies it to a text that
 * arrives in pieces, so the later tests use limit_shell_output as their reference and also watch
 * how much stays in memory. One table of limit cases serves both. A ShellText is appended to first
 * and finished once, and a failed write shows up in that last step.
 */
#include "zelvo/agents/platform_extensions/developer/shell_output.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo::developer {
namespace {

using zelvo_testing::read_file;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;

// Builds numbered lines so that each can be recognised in a tail: a count of 2 with a final line
// feed gives "x0\nx1\n". That final line feed counts as one more, empty line under the limit rule.
std::string lines_of(std::size_t count, bool final_line_feed, std::string_view body = "x") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += std::string(body) + std::to_string(i);
  }
  if (final_line_feed) out += '\n';
  return out;
}

TEST(ShellProgram, KindFollowsTheStemOfTheProgram) {
  struct Case {
    std::optional<std::string> value;
    std::string program;
    std::string kind;
  };
  // The expected default depends on the machine: bash where it can be executed, otherwise sh.
  const std::string default_program = platform::is_executable_file("/bin/bash") ? "/bin/bash" : "/bin/sh";
  const std::string default_kind = std::filesystem::path(default_program).stem().string();
  // The kind is the file name without directory and extension, in lower case, while the program
  // keeps its spelling. An empty value is kept as the program but gives the default kind, unlike
  // an unset one, which replaces both.
  const Case cases[] = {
      {std::nullopt, default_program, default_kind},
      {"pwsh", "pwsh", "pwsh"},
      {"/opt/Shells/PowerShell.EXE", "/opt/Shells/PowerShell.EXE", "powershell"},
      {"/usr/bin/zsh", "/usr/bin/zsh", "zsh"},
      {"CMD.EXE", "CMD.EXE", "cmd"},
      {"", "", default_kind},
      {"\xff\xfe", default_program, default_kind},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that one value does not reach into the next.
    platform::ScopedEnv env("ZELVO_SHELL", c.value);
    EXPECT_EQ(shell_program(), c.program) << c.program;
    EXPECT_EQ(shell_kind(), c.kind) << c.program;
  }
}

TEST(ShellProgram, ArgumentsByKindCarryTheCommandUntrimmed) {
  // Spaces at both ends and a line feed inside: the command must arrive as one argument with all
  // of them.
  const std::string command = "  echo a\necho b  ";
  EXPECT_EQ(shell_arguments("bash", command), (std::vector<std::string>{"-c", command}));
  EXPECT_EQ(shell_arguments("cmd", command), (std::vector<std::string>{"/C", command}));
  for (const char* kind : {"powershell", "pwsh"}) {
    EXPECT_EQ(shell_arguments(kind, command),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", command}));
  }
}

TEST(SplitShellOutput, StreamsAndCombinedKeepArrivalOrder) {
  const std::vector<ShellOutputLine> lines = {
      {ShellOutputStream::Stdout, "a"}, {ShellOutputStream::Stderr, "b"}, {ShellOutputStream::Stdout, "c"}};
  auto split = split_shell_output(lines);
  EXPECT_EQ(split.stdout_text, "a\nc");
  EXPECT_EQ(split.stderr_text, "b");
  EXPECT_EQ(split.combined, "a\nb\nc");
  // No lines and a single empty line give the same empty text, because line feeds stand between
  // lines and not after them.
  auto none = split_shell_output({});
  EXPECT_EQ(none.combined, "");
  auto one_empty = split_shell_output({{ShellOutputStream::Stdout, ""}});
  EXPECT_EQ(one_empty.stdout_text, "");
  EXPECT_EQ(one_empty.combined, "");
}

// The message is empty where the text is not cut.
struct LimitCase {
  std::string name;
  std::string text;
  bool cut;
  std::string message;
};

std::vector<LimitCase> limit_cases() {
  std::string long_line(60000, 'y');
  // A cut 10,000 bytes from the end falls inside a three-byte character.
  std::string multibyte = std::string(49999, 'a') + "\xE2\x82\xAC" + std::string(9998, 'b');
  // Both limits allow their exact value. Lines are the pieces between line feeds, so 2000 lines
  // with a final line feed count as 2001 and 3000 bare line feeds as 3001. The 5000 long lines
  // pass both limits, and the message then names the line limit.
  return {
      {"2000 lines within limits", lines_of(2000, false), false, ""},
      {"2000 lines and a final line feed", lines_of(2000, true), true,
       "Output exceeded 2000 line limit (2001 lines total)."},
      {"exactly 50000 bytes", std::string(50000, 'z'), false, ""},
      {"50001 bytes", std::string(50001, 'z'), true, "Output exceeded 50000 byte limit (50001 bytes total)."},
      {"both limits: the line limit is named", lines_of(5000, false, std::string(30, 'q')), true,
       "Output exceeded 2000 line limit (5000 lines total)."},
      {"one long line", long_line, true, "Output exceeded 50000 byte limit (60000 bytes total)."},
      {"cut inside a character", multibyte, true, "Output exceeded 50000 byte limit (60000 bytes total)."},
      {"many empty lines", std::string(3000, '\n'), true, "Output exceeded 2000 line limit (3001 lines total)."},
  };
}

// What the tail of a cut text must be, computed independently of the code under test: the last
// 50 pieces, then the last 10,000 bytes of them moved forward to a character start.
std::string expected_tail(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto lf = text.find('\n', start);
    // The last piece runs to the end of the text and is empty when the text ends in a line feed,
    // so that empty piece is one of the 50.
    pieces.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::string joined;
  std::size_t first = pieces.size() > 50 ? pieces.size() - 50 : 0;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) joined += '\n';
    joined += pieces[i];
  }
  if (joined.size() > 10000) {
    // Bytes of the form 10xxxxxx continue a character. Skipping them moves the start forward, so
    // the tail can be shorter than 10,000 bytes but does not begin inside a character.
    std::size_t at = joined.size() - 10000;
    while (at < joined.size() && (static_cast<unsigned char>(joined[at]) & 0xC0) == 0x80) ++at;
    joined = joined.substr(at);
  }
  return joined;
}

TEST(LimitShellOutput, KeepsShortTextsAndCutsLongOnesToTheirTail) {
  TempDir dir;
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    auto limited = limit_shell_output(c.text, "stdout-3", dir.path());
    ASSERT_TRUE(limited.has_value()) << limited.error();
    if (!c.cut) {
      // An uncut text has neither a message nor a path.
      EXPECT_EQ(*limited, (LimitedOutput{c.text, std::nullopt, std::nullopt}));
      continue;
    }
    EXPECT_EQ(limited->limit_message, c.message);
    EXPECT_EQ(limited->saved_path, dir.path() / "stdout-3");
    // The cut cases share one file name, so this also shows that a save replaces what the case
    // before it left there.
    EXPECT_EQ(read_file(dir.path() / "stdout-3"), c.text);
    EXPECT_EQ(limited->text, expected_tail(c.text));
    EXPECT_LE(limited->text.size(), kTailBytes);
  }
}

TEST(LimitShellOutput, CutTextEndingInALineFeedKeeps49LinesAndTheLineFeed) {
  TempDir dir;
  auto limited = limit_shell_output(lines_of(2000, true), "output-0", dir.path());
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->text.back(), '\n');
  EXPECT_EQ(std::count(limited->text.begin(), limited->text.end(), '\n'), 49);
  // The 2001 pieces have indexes 0 to 2000, and the last 50 start at 1951: the lines x1951 to
  // x1999 and the empty piece. Joining 50 pieces takes 49 line feeds.
  EXPECT_TRUE(limited->text.starts_with("x1951\n"));
  // Three bytes of a character cut at its second byte: the cut moves forward past the character.
  auto multibyte = limit_shell_output(std::string(49999, 'a') + "\xE2\x82\xAC" + std::string(9998, 'b'), "o", dir.path());
  ASSERT_TRUE(multibyte.has_value());
  EXPECT_EQ(multibyte->text, std::string(9998, 'b'));
}

TEST(LimitShellOutput, AFailedSaveIsReported) {
  TempDir dir;
  // The directory does not exist and is not created, so the save fails and an error takes the
  // place of the cut text.
  auto limited = limit_shell_output(std::string(60000, 'a'), "stdout-0", dir.path() / "missing");
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().starts_with("Failed to write output buffer: ")) << limited.error();
  // Something must follow the fixed words, so that the reason is not lost.
  EXPECT_GT(limited.error().size(), std::string("Failed to write output buffer: ").size());
}

TEST(Utf8StreamDecoder, ReplacesIllFormedBytesAlsoAcrossPieces) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The UTF-8 form of the replacement character U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // One literal is split before "b" because a hexadecimal escape would otherwise take that letter
  // as a further digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b"},
      {"\xE2\x82\n", r + "\n"},          // a truncated sequence is one replacement
      {"\xC0\xAF", r + r},               // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},       // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"x\xF0\x9F\x98", "x" + r},        // cut off at the end of the stream
      {"\x80z", r + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelvo_common::to_valid_utf8(c.bytes), c.expected);
    // Every way of cutting the bytes in two gives the same text.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // A new decoder for each cut, since it carries an unfinished sequence from one call to the
      // next. The cuts at both ends make one piece empty, which must change nothing.
      Utf8StreamDecoder decoder;
      std::string out;
      decoder.decode(std::string_view(c.bytes).substr(0, cut), out);
      decoder.decode(std::string_view(c.bytes).substr(cut), out);
      // Resolves a sequence still waiting for more bytes. Without this call the replacement for a
      // text that breaks off inside a character would be missing.
      decoder.finish(out);
      EXPECT_EQ(out, c.expected) << "cut at " << cut;
    }
  }
}

// A text fed to ShellText in random pieces gives what limit_shell_output gives for the whole
// text: the same kept text, message and file, and keeps little of it in memory.
TEST(ShellText, MatchesTheLimitRuleWhateverThePieces) {
  TempDir dir;
  // A fixed seed, so the pieces come out the same each time the test runs and a failure can be
  // repeated.
  std::mt19937 random(7);
  auto cases = limit_cases();
  cases.push_back({"empty", "", false, ""});
  // The message is left empty because this test compares with the reference result and does not
  // read that field.
  cases.push_back({"mixed", lines_of(700, true, "\xE2\x82\xAC\xE2\x82\xAC") + std::string(70000, 'm') + "\nend", true, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved under another name than the ShellText uses below, so the two files do not overwrite
    // each other.
    auto expected = limit_shell_output(c.text, "reference", dir.path());
    ASSERT_TRUE(expected.has_value());
    ShellText text(dir.path());
    std::size_t most_retained = 0;
    // The lambda is called at once, and its closure lives until the whole expression ends. The
    // references it captured therefore stay valid while run_async drives the coroutine.
    run_async([&]() -> boost::asio::awaitable<void> {
      std::size_t at = 0;
      while (at < c.text.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9000)(random);
        // substr shortens the last piece by itself. Adding the full length afterwards may pass the
        // end of the text, which simply ends the loop.
        co_await text.append(std::string_view(c.text).substr(at, n));
        at += n;
        most_retained = std::max(most_retained, text.retained_bytes());
      }
    }());
    auto limited = run_async(text.finish("stdout-5"));
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(limited->text, expected->text);
    EXPECT_EQ(limited->limit_message, expected->limit_message);
    EXPECT_EQ(limited->saved_path.has_value(), expected->saved_path.has_value());
    if (limited->saved_path) {
      EXPECT_EQ(*limited->saved_path, dir.path() / "stdout-5");
      EXPECT_EQ(read_file(*limited->saved_path), c.text);
    }
    // The memory allowed is a fixed amount that does not grow with the text.
    EXPECT_LE(most_retained, kMaxOutputBytes + 640 * 1024);
  }
  // Nothing but the finished files is left behind.
  std::size_t partial = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    partial += entry.path().filename().string().starts_with("partial-");
  }
  EXPECT_EQ(partial, 0U);
}

TEST(ShellText, StaysBoundedForAHundredMegabytesWithoutALineFeed) {
  TempDir dir;
  ShellText text(dir.path());
  const std::string piece(8192, 'k');
  std::size_t most_retained = 0;
  // 12,800 pieces of 8,192 bytes make the 104,857,600 bytes named in the message below.
  constexpr std::size_t kPieces = 100 * 1024 * 1024 / 8192;
  run_async([&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < kPieces; ++i) {
      co_await text.append(piece);
      // Measured after each append, because the peak matters here and not what is left at the end.
      most_retained = std::max(most_retained, text.retained_bytes());
    }
  }());
  auto limited = run_async(text.finish("stdout-0"));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "stdout-0"), kPieces * 8192);
  EXPECT_EQ(limited->text, std::string(kTailBytes, 'k'));
  EXPECT_EQ(limited->limit_message, "Output exceeded 50000 byte limit (104857600 bytes total).");
  EXPECT_LT(most_retained, 640U * 1024);
}

TEST(ShellText, AppendFromCopiesRangesOfASpilledText) {
  TempDir dir;
  ShellText source(dir.path());
  ShellText copy(dir.path());
  std::string whole;
  // About 429 KB, far over the byte limit, so the source has written to its file and an early
  // range has left its memory.
  for (int i = 0; i < 40000; ++i) whole += "line " + std::to_string(i) + "\n";
  run_async([&]() -> boost::asio::awaitable<void> {
    co_await source.append(whole);
    // An old range (read back from the file) and a recent one (still in memory).
    co_await copy.append_from(source, 10, 300000);
    co_await copy.append_from(source, whole.size() - 100, 100);
  }());
  auto limited = run_async(copy.finish("output-1"));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(read_file(dir.path() / "output-1"), whole.substr(10, 300000) + whole.substr(whole.size() - 100));
}

TEST(ShellText, AFailedSpillIsReportedAtTheEnd) {
  TempDir dir;
  ShellText text(dir.path() / "gone");
  // The append does not report the failure; the error is kept and comes out of finish.
  run_async(text.append(std::string(60000, 'a')));
  auto limited = run_async(text.finish("stdout-0"));
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().starts_with("Failed to write output buffer: ")) << limited.error();
}

}  // namespace
}  // namespace zelvo::developer
