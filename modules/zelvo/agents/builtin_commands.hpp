#pragma once

// The slash commands the agent's reply machine answers itself, in the order they are listed: the
// terminal's help and completion and the commands a protocol client is offered read them.

#include <array>
#include <string_view>

namespace zelvo::agents {

struct BuiltinCommand {
  std::string_view name;
  std::string_view description;
};

inline constexpr std::array<BuiltinCommand, 9> kBuiltinCommands = {{
    {"prompts", "List available prompts, optionally filtered by extension"},
    {"prompt", "Execute a prompt or show its info with --info"},
    {"compact", "Compact the conversation history"},
    {"clear", "Clear the conversation history"},
    {"skills", "List installed skills and other available sources"},
    {"doctor", "Check that your Zelvo setup is working"},
    {"goal", "Set a goal the agent must satisfy before finishing, or clear with /goal off"},
    {"grind", "Set a goal the agent pursues relentlessly until max_turns, or clear with /grind off"},
    {"status", "Show session status: model, provider, mode, and token usage"},
}};

}  // namespace zelvo::agents
