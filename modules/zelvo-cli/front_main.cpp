// The program the user runs. Help, version, usage errors and completion scripts are answered here
// from the command tree alone, so that they start at once; every other command line is handed
// unchanged to the agent program beside this one (`zelvo-agent`), which links the whole agent and
// parses the line again.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/args/completion.hpp"
#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/tree/command_tree.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"

namespace {

constexpr const char* kAgentProgram = "zelvo-agent";

std::filesystem::path agent_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kAgentProgram;
  return self.parent_path() / kAgentProgram;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto root = zelvo_cli::cli_command();
  auto parsed = zelvo_cli::args::parse(root, arguments);
  if (const auto* outcome = std::get_if<zelvo_cli::args::Outcome>(&parsed)) {
    auto& stream = outcome->stream == zelvo_cli::args::OutputStream::Stdout ? std::cout : std::cerr;
    stream << outcome->text;
    stream.flush();
    return outcome->exit_status;
  }
  const auto& matches = std::get<zelvo_cli::args::Matches>(parsed);
  if (matches.subcommand_name() == "completion") {
    const auto* completion = matches.subcommand_matches();
    const auto shell = completion->get_one<zelvo_cli::CompletionShell>("shell");
    const auto bin_name = completion->get_one<std::string>("bin_name").value_or("zelvo");
    std::cout << zelvo_cli::args::generate_completion(
        zelvo_cli::completion_generator_shell(shell.value_or(zelvo_cli::CompletionShell::Bash)), root, bin_name);
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
  const auto agent = agent_program();
  ::execv(agent.c_str(), argv);
  std::cerr << "Error: Failed to start " << agent.string() << ": " << std::strerror(errno) << '\n';
  return 1;
}
