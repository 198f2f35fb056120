#pragma once

// Shell completion scripts generated from a command tree: subcommand names, option names and
// the accepted words of value sets, per command, in definition order. Hidden commands and
// arguments are never offered, but the scripts follow the words typed into hidden commands
// and through aliases.

#include <string>
#include <string_view>

#include "zelvo-cli/args/command.hpp"

namespace zelvo_cli::args {

enum class CompletionShell { Bash, Elvish, Fish, Powershell, Nushell, Zsh };

// The script (for Nushell a module) that completes the command word `bin_name`.
std::string generate_completion(CompletionShell shell, const Command& root,
                                std::string_view bin_name);

}  // namespace zelvo_cli::args
