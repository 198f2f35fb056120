#pragma once

// The slash commands a session offers its client: the commands the agent answers itself, then
// those found for the session's working directory. The setup notifications send them as an
// available_commands_update.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo/agents/builtin_commands.hpp"

namespace zelvo::acp {

enum class CommandKind : std::uint8_t { Builtin, Recipe, Skill };

struct AvailableCommandEntry {
  std::string name;
  std::string description;
  // The file a recipe command runs.
  std::optional<std::string> source_path;
  // Shown to the user as the command's argument hint.
  std::optional<std::string> input_hint;
  CommandKind kind = CommandKind::Builtin;
  bool operator==(const AvailableCommandEntry&) const = default;
};

using agents::BuiltinCommand;
using agents::kBuiltinCommands;

// The built-in commands, then the commands found from `working_dir` (the process's current
// directory when none). Never fails: a source that cannot be read contributes nothing.
//
// This build lists the built-in commands only: neither skill discovery nor the recipe commands of
// the configuration are reachable from the ACP server yet (a warning says so once per process).
std::vector<AvailableCommandEntry> list_available_commands(const std::optional<std::filesystem::path>& working_dir);

// The protocol's record of one command: name and description copied, the hint as unstructured
// input, and `_meta` {"commandType": "Builtin" | "Recipe" | "Skill", "sourcePath": ...}, the path
// only when the entry has one.
zelvo_acp::AvailableCommand available_command_from_entry(const AvailableCommandEntry& entry);

}  // namespace zelvo::acp
