// The agent program.

#include <iostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/cli_main.hpp"
#include "zelvo-cli/program_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = zelvo_cli::parse_command_line(arguments);
  if (const auto* outcome = std::get_if<zelvo_cli::args::Outcome>(&parsed)) {
    return zelvo_cli::print_outcome(*outcome, std::cout, std::cerr);
  }
  auto matches = std::get<zelvo_cli::args::Matches>(std::move(parsed));
  return zelvo_cli::run_program(
      [&matches] { return zelvo_cli::cli_main(std::move(matches), std::cout, std::cerr); }, std::cerr);
}
