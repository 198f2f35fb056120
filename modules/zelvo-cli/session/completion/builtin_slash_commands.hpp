#pragma once

// The slash commands the agent answers itself, in the order the agent lists them. The terminal's
// help text and command completion read them.

#include "zelvo/agents/builtin_commands.hpp"

namespace zelvo_cli {

using BuiltinSlashCommand = zelvo::agents::BuiltinCommand;
inline constexpr const auto& kBuiltinSlashCommands = zelvo::agents::kBuiltinCommands;

}  // namespace zelvo_cli
