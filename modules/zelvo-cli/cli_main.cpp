#include "zelvo-cli/cli_main.hpp"

#include <ostream>
#include <utility>

#include "zelvo-cli/args/completion.hpp"
#include "zelvo-cli/command_tree.hpp"
#include "zelvo-cli/program_entry.hpp"
#include "zelvo-cli/value_parsers.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo_cli {

namespace {

args::CompletionShell generator_shell(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::Bash: return args::CompletionShell::Bash;
    case CompletionShell::Elvish: return args::CompletionShell::Elvish;
    case CompletionShell::Fish: return args::CompletionShell::Fish;
    case CompletionShell::Powershell: return args::CompletionShell::Powershell;
    case CompletionShell::Nu: return args::CompletionShell::Nushell;
    case CompletionShell::Zsh: return args::CompletionShell::Zsh;
  }
  return args::CompletionShell::Bash;
}

CliResult completion_command(const args::Matches& matches, std::ostream& out) {
  const auto shell = matches.get_one<CompletionShell>("shell");
  const auto bin_name = matches.get_one<std::string>("bin_name").value_or("zelvo");
  out << args::generate_completion(generator_shell(shell.value_or(CompletionShell::Bash)), cli_command(), bin_name);
  out.flush();
  return {};
}

}  // namespace

std::string command_label(const args::Matches& matches) {
  const auto& name = matches.subcommand_name();
  return name ? *name : std::string("default_session");
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& argv) {
  auto parsed = args::parse(cli_command(), argv);
  if (auto* outcome = std::get_if<args::Outcome>(&parsed)) return std::move(*outcome);
  return std::get<args::Matches>(std::move(parsed));
}

boost::asio::awaitable<CliResult> dispatch(args::Matches matches, std::ostream& out, std::ostream&) {
  const auto label = command_label(matches);
  zelvo_common::log_target("zelvo_cli::cli")->info("CLI command executed");
  if (label == "completion") co_return completion_command(*matches.subcommand_matches(), out);
  if (label == "default_session") {
    co_return std::unexpected(CliError("starting a chat session is not available in this build"));
  }
  co_return std::unexpected(CliError("the `" + label + "` command is not available in this build"));
}

int print_outcome(const args::Outcome& outcome, std::ostream& out, std::ostream& err) {
  auto& stream = outcome.stream == args::OutputStream::Stdout ? out : err;
  stream << outcome.text;
  stream.flush();
  return outcome.exit_status;
}

boost::asio::awaitable<CliResult> cli_main(args::Matches matches, std::ostream& out, std::ostream& err) {
  // The set-up creates directories and opens the log file: that waits on the disk, so it runs on
  // the blocking threads.
  auto set_up = [&err] { set_up_logging_or_warn(err); };
  co_await zelvo_common::run_blocking(std::move(set_up));
  auto result = co_await dispatch(std::move(matches), out, err);
  co_return result;
}

}  // namespace zelvo_cli
