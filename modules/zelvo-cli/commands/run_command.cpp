/*
 * Takes a run from its parsed options to a finished session. The input is resolved first and may
 * already end the command; then the session identifier is checked and resolved, the setup is
 * filled, and the session is built. From there control goes either to the interactive loop or to a
 * single headless turn, and the headless path alone logs a start event and end metrics here.
 */
#include "zelvo-cli/commands/run_command.hpp"

#include <chrono>
#include <ostream>
#include <utility>

#include "zelvo-cli/cli/run_input.hpp"
#include "zelvo-cli/cli/session_identifier.hpp"
#include "zelvo-cli/cli/usage_events.hpp"
#include "zelvo-cli/session/chat_loop.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> run_command(commands::Run run, const CommandContext& context) {
  const auto& console = context.console;
  auto input_or = co_await resolve_run_input(std::move(run.input_options), run.output_options.quiet, console,
                                             context.input);
  if (!input_or) co_return std::unexpected(std::move(input_or.error()));
  // An input result without a run means that there is nothing left to do, and the command ends as
  // a success.
  if (!input_or->run) co_return CliResult{};
  RunInput input = std::move(*input_or->run);

  // Comes before the store is asked for a session, so a refused combination of flags does not
  // reach it.
  if (auto refused = refuse_session_id_without_resume(run.identifier, run.run_behavior.resume, console))
    co_return std::unexpected(std::move(*refused));
  // Read from the configuration here because resolving the identifier below takes the mode as an
  // argument.
  const auto mode = configured_zelvo_mode(context.config);
  auto session_id = co_await resolve_session_identifier(*context.store, std::move(run.identifier),
                                                        run.run_behavior.resume, run.run_behavior.no_session, mode);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));

  const std::string session_type = input.recipe ? "recipe" : "run";
  SessionBuilderConfig setup;
  setup.session_id = std::move(*session_id);
  setup.resume = run.run_behavior.resume;
  setup.no_session = run.run_behavior.no_session;
  // The recipe and system prompt are copied, since input is still used after the session is built.
  setup.recipe = input.recipe;
  setup.additional_system_prompt = input.system_prompt;
  take_extension_options(setup, std::move(run.extension_options));
  setup.provider = std::move(run.model_options.provider);
  setup.model = std::move(run.model_options.model);
  setup.scheduled_job_id = std::move(run.run_behavior.scheduled_job_id);
  take_session_options(setup, run.session_options);
  setup.interactive = run.run_behavior.interactive;
  setup.quiet = run.output_options.quiet;
  setup.output_format = run.output_options.output_format;
  setup.stats = run.run_behavior.stats;

  auto built = co_await build_cli_session(std::move(setup), context.builder());
  if (!built) co_return std::unexpected(std::move(built.error()));
  CliSession session = std::move(*built);

  if (run.run_behavior.interactive) {
    // The contents may be absent here: the loop takes the optional as it is, while the headless
    // path below needs a text.
    auto result = co_await interactive(session, input.contents, console);
    co_return result;
  }
  if (!input.contents) co_return std::unexpected(CliError("no text provided for prompt in headless mode"));
  const auto start = std::chrono::steady_clock::now();
  log_usage_event("zelvo_cli::cli", "Headless session started",
                  {{"monotonic_counter.zelvo.session_starts", "1"},
                   {"session_type", session_type},
                   {"interactive", "false"}});
  // The result is kept instead of returned at once, so the end metrics are recorded for failed
  // turns as well, with the success flag taken from it.
  auto result = co_await headless(session, std::move(*input.contents), console);
  co_await record_session_end_metrics(start, session, session_type, result.has_value());
  co_return result;
}

}  // namespace zelvo_cli
