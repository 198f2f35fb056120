/*
 * Picks the first message of a headless run from the sources on the command line and wraps it as a
 * RunOutcome. Sources are tried in a fixed order and the first one present decides, so a failed
 * read ends the call instead of falling back to the next source. Reads go through run_blocking
 * while the coroutine waits, and both failures and results come back as values for the caller to
 * act on.
 */
#include "zelvo-cli/cli/run_input.hpp"

#include <filesystem>
#include <istream>
#include <ostream>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_cli {

namespace {

using Outcome = std::expected<RunOutcome, CliError>;

constexpr std::string_view kNoSourceMessage =
    "Error: Must provide either --instructions (-i), --text (-t), or --recipe. Use -i - for stdin.";
constexpr std::string_view kInstructionFileMessage =
    "Instruction file not found \u2014 did you mean to use zelvo run --text?";
constexpr std::string_view kStdinFailedMessage = "Failed to read from stdin";
constexpr std::string_view kRecipesUnavailable = "running recipes from the command line is not available in this build";

// All of the stream as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_all_text(std::istream& in) {
  std::string text;
  // A short final read sets the fail state but still delivers bytes, so gcount() keeps the tail:
  // 100,000 bytes arrive as 65,536 and then 34,464. The read after that delivers 0 and ends the
  // loop.
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  // Normal end of input also sets failbit, so only bad() signals a read error here. UTF-8 is
  // checked on the joined text because a character may straddle two chunks. Empty input yields an
  // empty string, not none.
  if (in.bad() || !zelvo_common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Prints and flushes first, then returns the exit request as an error; callers must co_return it
// to stop the run.
Outcome fail_and_exit(const output::Console& console, std::string_view text) {
  console.err << text << '\n';
  console.err.flush();
  return std::unexpected(process_exit(1));
}

Outcome run_of(std::string contents, std::optional<std::string> system_prompt) {
  return RunOutcome{RunInput{std::move(contents), std::move(system_prompt), std::nullopt}};
}

}  // namespace

boost::asio::awaitable<std::expected<RunOutcome, CliError>> resolve_run_input(InputOptions options,
                                                                              [[maybe_unused]] bool quiet,
                                                                              const output::Console& console,
                                                                              std::istream& stdin_stream) {
  if (options.instructions) {
    if (*options.instructions == kStdinInstructions) {
      // Captures the stream by reference, so the caller must keep it alive until the awaitable
      // completes.
      auto read = [&stdin_stream] { return read_all_text(stdin_stream); };
      auto text = co_await zelvo_common::run_blocking(std::move(read));
      if (!text) co_return fail_and_exit(console, kStdinFailedMessage);
      co_return run_of(std::move(*text), std::move(options.system));
    }
    // The --system text goes with standard input and --text only, never with a file.
    auto read = [path = std::filesystem::path(*options.instructions)] { return zelvo_common::read_utf8_file(path); };
    auto text = co_await zelvo_common::run_blocking(std::move(read));
    if (!text) {
      // The hint comes first, then the reader's own message, which carries the actual cause.
      console.err << kInstructionFileMessage << '\n' << text.error().message << '\n';
      console.err.flush();
      co_return std::unexpected(process_exit(1));
    }
    co_return run_of(std::move(*text), std::nullopt);
  }
  // Tests presence, not content: an empty text still counts as a source.
  if (options.input_text) co_return run_of(std::move(*options.input_text), std::move(options.system));
  // Recipe lookup, explanation and rendering come with the recipe commands; until then every
  // recipe form is refused rather than run without its recipe.
  if (options.recipe) co_return std::unexpected(CliError(std::string(kRecipesUnavailable)));
  co_return fail_and_exit(console, kNoSourceMessage);
}

}  // namespace zelvo_cli
