#pragma once

// The input of a headless `run`: the one source the command line names (an instruction file,
// standard input, a text or a recipe) turned into the first message and its extra system prompt.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo_cli {

// The value of --instructions that reads standard input.
inline constexpr std::string_view kStdinInstructions = "-";

struct RunInput {
  // The first user message; for a recipe run the recipe's prompt, which may be absent.
  std::optional<std::string> contents;
  // Extra system prompt for this run; never set with an instruction file or a recipe.
  std::optional<std::string> system_prompt;
  // A recipe run's recipe, loaded with its parameter values and sub-recipes.
  std::optional<zelvo::recipe::Recipe> recipe;

  bool operator==(const RunInput&) const = default;
};

// What `run` goes on with: the input of a run, or none when the request was only to explain or
// render a recipe and that is done (the command then ends successfully).
struct RunOutcome {
  std::optional<RunInput> run;

  bool operator==(const RunOutcome&) const = default;
};

// The run's input from the first source given, in the order instructions, text, recipe. An
// unreadable instruction file, unreadable standard input and no source at all print their
// message on `console.err` and fail with process_exit(1). Standard input (`stdin_stream`) is
// read whole on the blocking threads.
boost::asio::awaitable<std::expected<RunOutcome, CliError>> resolve_run_input(InputOptions options, bool quiet,
                                                                              const output::Console& console,
                                                                              std::istream& stdin_stream);

}  // namespace zelvo_cli
