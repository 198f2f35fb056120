#pragma once

// The standing permission of one tool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo::config {

// In rank order. A lookup that finds no decision is a separate outcome (an empty optional), not
// a fourth level.
enum class ToolPermissionLevel : std::uint8_t {
  AlwaysAllow,  // the tool runs without asking
  AskBefore,    // the user is asked before the tool runs
  NeverAllow,   // the tool is not run
};

// "always_allow", "ask_before", "never_allow".
std::string_view serialize_tool_permission_level(ToolPermissionLevel level);

// Exactly one of the three names (case-sensitive, untrimmed, no aliases); otherwise
// "unknown variant `x`, expected one of `always_allow`, `ask_before`, `never_allow`".
std::expected<ToolPermissionLevel, std::string> parse_tool_permission_level(std::string_view text);

// A name as a JSON string, or an object whose one member is a name with the value null.
zelvo_common::ReadResult<ToolPermissionLevel> read_tool_permission_level(const zelvo_common::JsonNode& node);
std::expected<ToolPermissionLevel, std::string> deserialize_tool_permission_level(const nlohmann::ordered_json& value);

}  // namespace zelvo::config
