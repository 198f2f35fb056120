// The agent program.

#include <iostream>
#include <string>
#include <vector>

#include "zelvo-cli/cli_main.hpp"
#include "zelvo-cli/program_entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return zelvo_cli::run_program([&arguments] { return zelvo_cli::cli_main(arguments, std::cout, std::cerr); },
                                std::cerr);
}
