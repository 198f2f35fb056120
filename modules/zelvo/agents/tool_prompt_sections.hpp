#pragma once

// What the tool-execution step adds to the system prompt: the hint files of the directories the
// conversation's tool calls touched below the working directory, the "# Extensions" section with
// each running extension's instructions, and with tool deferral the tools the model may enable.

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo/agents/extension_info.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kExtensionsIntroduction =
    "Extensions provide additional tools and context from different data sources and applications.\n"
    "You can dynamically enable or disable extensions as needed to help complete tasks.\n\n"
    "Because you dynamically load extensions, your conversation history may refer to interactions with extensions "
    "that are not currently active. The currently active extensions are below.";

// The directories of one prompt's subdirectory hints, found fresh for every prompt.
struct HintSearch {
  std::vector<std::filesystem::path> pending;
  std::vector<std::string> names;
  std::set<std::filesystem::path> processed;
};

// Adds the directories one tool call's arguments name: the directory of its "path", and of every
// word of its "command" that looks like a path (no leading "-", holding a "/" or a ".").
void collect_touched_directories(std::vector<std::filesystem::path>& pending, const nlohmann::ordered_json& arguments,
                                 const std::filesystem::path& working_dir);

// `start` and its ancestors that lie strictly below `root`, nearest first.
std::vector<std::filesystem::path> dirs_below_root(const std::filesystem::path& root,
                                                   const std::filesystem::path& start);

// One section per pending directory below the working directory that has hints along the way
// down from the working directory; takes the pending directories. Reads the disk.
std::vector<SystemPromptSection> subdirectory_hint_sections(HintSearch& search,
                                                            const std::filesystem::path& working_dir);

// The "# Extensions" text of `extensions`, in their order.
std::string extensions_section_text(std::span<const ExtensionInfo> extensions, bool tool_deferral);

// The "mcp_tools" text: the names in byte order.
std::string mcp_tools_section_text(std::vector<std::string> names);

}  // namespace zelvo::agents
