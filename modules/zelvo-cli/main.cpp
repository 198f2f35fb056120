// The agent program.

#include <csignal>
#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/cli_main.hpp"
#include "zelvo-cli/program_entry.hpp"

int main(int argc, char** argv) {
  // A reader that goes away (`zelvo session list | head`) makes writes fail with EPIPE instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = zelvo_cli::parse_command_line(arguments);
  if (const auto* outcome = std::get_if<zelvo_cli::args::Outcome>(&parsed)) {
    return zelvo_cli::print_outcome(*outcome, std::cout, std::cerr);
  }
  auto cli = std::get<zelvo_cli::Cli>(std::move(parsed));
  return zelvo_cli::run_program([&cli] { return zelvo_cli::cli_main(std::move(cli)); }, std::cerr);
}
