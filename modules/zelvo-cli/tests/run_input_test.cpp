/*
 * Checks how command options and standard input become either a run or an error. Each test fills
 * an InputOptions and sends it through resolve, which drives resolve_run_input to its end over two
 * string streams and hands back the outcome with everything printed. Two kinds of failure are told
 * apart: one carries exit status 1 and has already printed its lines to err, the other carries
 * only a message and leaves both the exit status and err empty.
 */
#include "zelvo-cli/cli/run_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <istream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSource =
    "Error: Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.\n";
// First of the two lines printed for an instruction file that can't be used. It is the same for a
// missing file, a folder and a file with bad bytes; the second line names the cause.
constexpr std::string_view kFileNotFound = "Instruction file not found — did you mean to use zelvo run --text?\n";

struct Resolved {
  std::expected<RunOutcome, CliError> outcome;
  std::string out;
  std::string err;
};

// The stream stays with the caller, so a test can look at its position afterwards. The console
// writes into local string streams, whose text is copied out once the run has finished.
Resolved resolve(InputOptions options, std::istream& in, bool quiet = false) {
  std::ostringstream out;
  std::ostringstream err;
  auto console = output::plain_console(out, err);
  auto outcome = zelvo_testing::run_async(resolve_run_input(std::move(options), quiet, console, in));
  return Resolved{std::move(outcome), out.str(), err.str()};
}

// Wraps plain text in a stream and forwards to the overload above. Without a second argument,
// standard input is empty.
Resolved resolve(InputOptions options, std::string stdin_text = "") {
  std::istringstream in(std::move(stdin_text));
  return resolve(std::move(options), in);
}

// A standard input whose reading fails part-way.
class FailingInput : public std::streambuf {
 protected:
  // The stream calls this when its buffer is used up. The first call exposes the four bytes of
  // "part", the second throws, so a reader gets some data before the failure. The read functions
  // of std::istream catch the exception and set badbit, which differs from a normal end of input.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(data_, data_, data_ + 4);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = {'p', 'a', 'r', 't'};
  bool served_ = false;
};

InputOptions instructions(std::string value, std::optional<std::string> system = std::nullopt) {
  InputOptions options;
  options.instructions = std::move(value);
  options.system = std::move(system);
  return options;
}

InputOptions text(std::string value, std::optional<std::string> system = std::nullopt) {
  InputOptions options;
  options.input_text = std::move(value);
  options.system = std::move(system);
  return options;
}

// In the expected RunInput the first field is the text to run and the second the system prompt.
// The prompt is kept for standard input and --text, but dropped for an instruction file. Empty
// text is still a run, not a missing source.
TEST(ResolveRunInput, EachSourceGivesItsRun) {
  zelvo_testing::TempDir dir;
  const auto file = dir.write("task.md", "Summarise the notes.\nThen stop.\n");
  const auto empty_file = dir.write("empty.md", "");
  struct Case {
    const char* name;
    InputOptions options;
    std::string stdin_text;
    RunInput expected;
  };
  const std::vector<Case> cases{
      {"an empty standard input", instructions("-"), "", {"", std::nullopt, std::nullopt}},
      {"standard input with --system", instructions("-", "Be brief."), "héllo\nworld",
       {"héllo\nworld", "Be brief.", std::nullopt}},
      {"an instruction file ignores --system", instructions(file.string(), "Be brief."), "unused",
       {"Summarise the notes.\nThen stop.\n", std::nullopt, std::nullopt}},
      {"an empty instruction file", instructions(empty_file.string()), "", {"", std::nullopt, std::nullopt}},
      {"--text with --system", text("Fix the build", "Be brief."), "", {"Fix the build", "Be brief.", std::nullopt}},
      {"--text alone", text("Fix the build"), "", {"Fix the build", std::nullopt, std::nullopt}},
      {"an empty --text", text(""), "", {"", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.options, c.stdin_text);
    // The message after << is evaluated only when the assertion fails, so error() is never called
    // on an outcome that holds a value.
    ASSERT_TRUE(resolved.outcome.has_value()) << c.name << ": " << resolved.outcome.error().message;
    ASSERT_TRUE(resolved.outcome->run.has_value()) << c.name;
    EXPECT_EQ(*resolved.outcome->run, c.expected) << c.name;
    EXPECT_EQ(resolved.out, "") << c.name;
    EXPECT_EQ(resolved.err, "") << c.name;
  }
}

TEST(ResolveRunInput, InstructionsComeBeforeTextAndLeaveStandardInputAlone) {
  InputOptions options = instructions("-");
  // Both sources are set; the "-" wins and the --text value is ignored.
  options.input_text = "from --text";
  auto resolved = resolve(options, "from stdin");
  ASSERT_TRUE(resolved.outcome.has_value());
  ASSERT_TRUE(resolved.outcome->run.has_value());
  EXPECT_EQ(resolved.outcome->run->contents, "from stdin");

  std::istringstream in("untouched");
  auto with_text = resolve(text("words"), in);
  ASSERT_TRUE(with_text.outcome.has_value());
  // Position 0 shows that nothing was consumed. A stream in a failed state would give -1 here.
  EXPECT_EQ(in.tellg(), 0);
}

TEST(ResolveRunInput, AnUnreadableInstructionFileEndsTheProcess) {
  zelvo_testing::TempDir dir;
  // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows it, so the file exists
  // and opens yet isn't valid text.
  const auto not_utf8 = dir.write("latin1.txt", "caf\xe9\n");
  fs::create_directories(dir.path() / "folder");
  struct Case {
    fs::path path;
    std::string second_line;
  };
  const std::vector<Case> cases{
      {dir.path() / "missing.md", "No such file or directory"},
      {not_utf8, "stream did not contain valid UTF-8"},
      {dir.path() / "folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(instructions(c.path.string(), "Be brief."));
    ASSERT_FALSE(resolved.outcome.has_value()) << c.path;
    EXPECT_EQ(resolved.outcome.error().exit_status, 1) << c.path;
    EXPECT_EQ(resolved.err, std::string(kFileNotFound) + c.second_line + "\n") << c.path;
    EXPECT_EQ(resolved.out, "") << c.path;
  }
}

TEST(ResolveRunInput, UnreadableStandardInputEndsTheProcess) {
  {
    // Here the same byte is the last one, so the sequence is cut off by the end of input.
    auto resolved = resolve(instructions("-"), "caf\xe9");
    ASSERT_FALSE(resolved.outcome.has_value());
    EXPECT_EQ(resolved.outcome.error().exit_status, 1);
    EXPECT_EQ(resolved.err, "Failed to read from stdin\n");
  }
  {
    // Must be declared before the stream, which keeps only a pointer to it and has to be destroyed
    // first.
    FailingInput buffer;
    std::istream in(&buffer);
    auto resolved = resolve(instructions("-", "Be brief."), in);
    ASSERT_FALSE(resolved.outcome.has_value());
    EXPECT_EQ(resolved.outcome.error().exit_status, 1);
    EXPECT_EQ(resolved.err, "Failed to read from stdin\n");
    EXPECT_EQ(resolved.out, "");
  }
}

// A system prompt and parameters only accompany a source; neither counts as one.
TEST(ResolveRunInput, NoSourceEndsTheProcess) {
  InputOptions options;
  options.system = "Be brief.";
  options.params = {{"topic", "cats"}};
  auto resolved = resolve(options, "standard input is not read");
  ASSERT_FALSE(resolved.outcome.has_value());
  EXPECT_EQ(resolved.outcome.error().exit_status, 1);
  EXPECT_EQ(resolved.err, kNoSource);
  EXPECT_EQ(resolved.out, "");
}

TEST(ResolveRunInput, RecipesAreRefusedInEveryForm) {
  // Each pair is (explain, render_recipe), covering all four combinations, so neither flag opens a
  // way round the refusal.
  const std::pair<bool, bool> forms[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& [explain, render] : forms) {
    InputOptions options;
    options.recipe = "recipes/daily.yaml";
    options.params = {{"topic", "cats"}};
    options.explain = explain;
    options.render_recipe = render;
    auto resolved = resolve(options);
    ASSERT_FALSE(resolved.outcome.has_value());
    EXPECT_EQ(resolved.outcome.error(),
              CliError("running recipes from the command line is not available in this build"));
    // With no exit status and nothing on err, the message in the error is the only report of this
    // failure.
    EXPECT_FALSE(resolved.outcome.error().exit_status.has_value());
    EXPECT_EQ(resolved.err, "");
  }
}

}  // namespace
}  // namespace zelvo_cli
