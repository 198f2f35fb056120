/*
 * Takes a command line from its arguments to the result of the chosen command. Parsing gives
 * either a typed record or an outcome to print. For a record, cli_main sets up logging and the
 * store, gathers the process-wide objects in a CommandContext and awaits dispatch, which selects
 * the command's body. Failures travel back up as CliError values.
 */
#include "zelvo-cli/cli_main.hpp"

#include <unistd.h>

#include <iostream>
#include <ostream>
#include <utility>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/args/completion.hpp"
#include "zelvo-cli/cli/session_identifier.hpp"
#include "zelvo-cli/cli/usage_events.hpp"
#include "zelvo-cli/tree/command_tree.hpp"
#include "zelvo-cli/commands/acp_command.hpp"
#include "zelvo-cli/commands/serve_command.hpp"
#include "zelvo-cli/commands/info_command.hpp"
#include "zelvo-cli/commands/run_command.hpp"
#include "zelvo-cli/commands/session_command.hpp"
#include "zelvo-cli/commands/session_start.hpp"
#include "zelvo-cli/commands/term_command.hpp"
#include "zelvo-cli/program_entry.hpp"
#include "zelvo-cli/session/chat_loop.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-http/curl_library.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo_cli {

namespace {

CliResult completion_command(const commands::Completion& completion, std::ostream& out) {
  out << args::generate_completion(completion_generator_shell(completion.shell), cli_command(), completion.bin_name);
  out.flush();
  return {};
}

CliError not_available(std::string_view what) {
  return CliError("the `" + std::string(what) + "` command is not available in this build");
}

// No command word: a chat in a new session, or the configuration wizard on a first run.
boost::asio::awaitable<CliResult> default_session(const CommandContext& context) {
  // Tested before a session is made, so that a first run adds no session to the store.
  if (!context.config.config_file_exists()) {
    co_return std::unexpected(CliError("the configuration wizard (`zelvo configure`) is not available in this build"));
  }
  const auto mode = configured_zelvo_mode(context.config);
  // With no identifier and both flags false, this always goes on to create a session, named "CLI
  // Session".
  auto session_id = co_await resolve_session_identifier(*context.store, std::nullopt, false, false, mode);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  // The id is dereferenced below, so an empty optional has to leave here; it counts as success.
  if (!*session_id) co_return CliResult{};
  SessionBuilderConfig setup;
  setup.session_id = std::move(*session_id);
  setup.output_format = "text";
  setup.interactive = true;
  auto built = co_await build_session(std::move(setup), context.builder());
  if (!built) {
    // An error with an exit status has already been printed and must go back unchanged, because
    // with_context would drop the status. Errors other than missing configuration also keep their
    // own message.
    if (built.error().exit_status || !is_missing_config_error(built.error().message))
      co_return std::unexpected(std::move(built.error()));
    co_return std::unexpected(with_context(std::move(built.error()),
                                           "setting up a provider (`zelvo configure`) is not available in this build"));
  }
  auto result = co_await interactive(*built, std::nullopt, context.console);
  co_return result;
}

// Runs the chat loop with "/doctor" as its opening text. The setup asks for no stored session, and
// unlike default_session it neither requires a configuration file nor adds context to a build
// error.
boost::asio::awaitable<CliResult> doctor_command(const CommandContext& context) {
  SessionBuilderConfig setup;
  setup.interactive = true;
  setup.no_session = true;
  auto built = co_await build_cli_session(std::move(setup), context.builder());
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto result = co_await interactive(*built, std::string("/doctor"), context.console);
  co_return result;
}

}  // namespace

std::string command_label(const Cli& cli) {
  return cli.command ? std::string(cli_command_name(*cli.command)) : std::string("default_session");
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& argv) {
  const auto root = cli_command();
  auto parsed = args::parse(root, argv);
  if (auto* outcome = std::get_if<args::Outcome>(&parsed)) return std::move(*outcome);
  // Parsing has two stages: the first matches the words against the command tree, the second turns
  // the matches into typed records. Either can reject the input.
  auto extracted = extract_cli(std::get<args::Matches>(parsed));
  if (!extracted) {
    const std::vector<std::string> path{root.name()};
    // A failed extraction is turned into the same kind of outcome as a failed parse, so the caller
    // handles both alike. The path given for the message holds only the root command.
    return args::usage_error(root, path, extracted.error().kind, extracted.error().message);
  }
  return std::move(*extracted);
}

int print_outcome(const args::Outcome& outcome, std::ostream& out, std::ostream& err) {
  auto& stream = outcome.stream == args::OutputStream::Stdout ? out : err;
  stream << outcome.text;
  stream.flush();
  return outcome.exit_status;
}

boost::asio::awaitable<CliResult> dispatch(Cli cli, const CommandContext& context) {
  // Logged before the command runs, so one that fails is counted too. The label has to be read
  // while cli still holds its command, which is moved out further down.
  log_usage_event("zelvo_cli::cli", "CLI command executed",
                  {{"monotonic_counter.zelvo.cli_commands", "1"}, {"command", command_label(cli)}});
  // The commands that talk to a model load the HTTP library while they set up.
  const auto* chosen = cli.command ? &*cli.command : nullptr;
  // These pointers refer into cli and are used only up to the move below. A session command with a
  // subcommand is left out of the early loading.
  const auto* session_command = chosen ? std::get_if<commands::Session>(chosen) : nullptr;
  if (!chosen || std::holds_alternative<commands::Run>(*chosen) || (session_command && !session_command->subcommand)) {
    zelvo_http::preload_curl_library();
  }
  if (!cli.command) {
    auto result = co_await default_session(context);
    co_return result;
  }
  // The record moves into a local of this coroutine, so the pointers that get_if returns stay
  // valid while a command's body is awaited.
  CliCommand command = std::move(*cli.command);
  if (auto* completion = std::get_if<commands::Completion>(&command)) {
    co_return completion_command(*completion, context.console.out);
  }
  if (auto* info = std::get_if<commands::Info>(&command)) {
    auto result = co_await info_command(*info, context.config, context.console);
    co_return result;
  }
  if (auto* session = std::get_if<commands::Session>(&command)) {
    // With a subcommand, the command works on stored sessions and gets a smaller context of store,
    // output streams and prompts. Without one it starts a session and needs the full context.
    if (session->subcommand) {
      SessionCommandContext routines{context.store, context.console.out, context.console.err, context.prompts};
      auto result = co_await run_session_command(std::move(*session->subcommand), routines);
      co_return result;
    }
    auto result = co_await run_session_start(std::move(*session), context);
    co_return result;
  }
  if (auto* run = std::get_if<commands::Run>(&command)) {
    auto result = co_await run_command(std::move(*run), context);
    co_return result;
  }
  if (auto* term = std::get_if<commands::Term>(&command)) {
    auto result = co_await run_term_command(std::move(term->subcommand), context);
    co_return result;
  }
  if (auto* acp = std::get_if<commands::Acp>(&command)) {
    auto result = co_await acp_command(std::move(*acp));
    co_return result;
  }
  if (auto* serve = std::get_if<commands::Serve>(&command)) {
    auto result = co_await serve_command(std::move(*serve));
    co_return result;
  }
  if (std::holds_alternative<commands::Doctor>(command)) {
    auto result = co_await doctor_command(context);
    co_return result;
  }
  // A command that has no branch above ends up here with an error, so a new one compiles without a
  // branch but can't run until it gets one.
  co_return std::unexpected(not_available(cli_command_name(command)));
}

boost::asio::awaitable<CliResult> cli_main(Cli cli) {
  // The set-up creates directories and opens the log file: that waits on the disk, so it runs on
  // the blocking threads.
  auto set_up = [] { set_up_logging_or_warn(std::cerr); };
  // Awaited before the store is opened and before dispatch writes its first usage event, so
  // logging is set up by then.
  co_await zelvo_common::run_blocking(std::move(set_up));
  auto store = zelvo::session::shared_session_store();
  if (!store) co_return std::unexpected(CliError(store.error().display()));
  // The context lives in this coroutine's frame and the commands receive it by reference, so it
  // must stay alive until dispatch has finished. The values are positional and have to keep this
  // order. The last one tells whether standard output is a terminal.
  CommandContext context{zelvo::config::Config::global(),
                         output::process_console(),
                         platform::terminal_prompts(),
                         std::cin,
                         std::move(*store),
                         {},
                         ::isatty(STDOUT_FILENO) == 1};
  auto result = co_await dispatch(std::move(cli), context);
  co_return result;
}

}  // namespace zelvo_cli
