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
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> run_command(commands::Run run, const CommandContext& context) {
  const auto& console = context.console;
  auto input_or = co_await resolve_run_input(std::move(run.input_options), run.output_options.quiet, console,
                                             context.input);
  if (!input_or) co_return std::unexpected(std::move(input_or.error()));
  if (!input_or->run) co_return CliResult{};
  RunInput input = std::move(*input_or->run);

  if (run.identifier && run.identifier->session_id && !run.run_behavior.resume) {
    console.err << "Error: --session-id can only be used with --resume flag\n";
    console.err.flush();
    co_return std::unexpected(process_exit(1));
  }
  const auto mode = zelvo::config::get_zelvo_mode(context.config).value_or(zelvo::config::ZelvoMode::Auto);
  auto session_id = co_await resolve_session_identifier(*context.store, std::move(run.identifier),
                                                        run.run_behavior.resume, run.run_behavior.no_session, mode);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));

  const std::string session_type = input.recipe ? "recipe" : "run";
  SessionBuilderConfig setup;
  setup.session_id = std::move(*session_id);
  setup.resume = run.run_behavior.resume;
  setup.no_session = run.run_behavior.no_session;
  setup.recipe = input.recipe;
  setup.additional_system_prompt = input.system_prompt;
  setup.extensions = std::move(run.extension_options.extensions);
  setup.streamable_http_extensions = std::move(run.extension_options.streamable_http_extensions);
  setup.builtins = std::move(run.extension_options.builtins);
  setup.no_profile = run.extension_options.no_profile;
  setup.provider = std::move(run.model_options.provider);
  setup.model = std::move(run.model_options.model);
  setup.scheduled_job_id = std::move(run.run_behavior.scheduled_job_id);
  setup.container = std::move(run.session_options.container);
  setup.max_tool_repetitions = run.session_options.max_tool_repetitions;
  setup.max_turns = run.session_options.max_turns;
  setup.debug = run.session_options.debug;
  setup.interactive = run.run_behavior.interactive;
  setup.quiet = run.output_options.quiet;
  setup.output_format = run.output_options.output_format;
  setup.stats = run.run_behavior.stats;

  auto built = co_await build_cli_session(std::move(setup), context.builder());
  if (!built) co_return std::unexpected(std::move(built.error()));
  CliSession session = std::move(*built);

  if (run.run_behavior.interactive) {
    auto result = co_await interactive(session, input.contents, console);
    co_return result;
  }
  if (!input.contents) co_return std::unexpected(CliError("no text provided for prompt in headless mode"));
  const auto start = std::chrono::steady_clock::now();
  log_usage_event("zelvo_cli::cli", "Headless session started",
                  {{"monotonic_counter.zelvo.session_starts", "1"},
                   {"session_type", session_type},
                   {"interactive", "false"}});
  auto result = co_await headless(session, std::move(*input.contents), console);
  co_await record_session_end_metrics(start, session, session_type, result.has_value());
  co_return result;
}

}  // namespace zelvo_cli
