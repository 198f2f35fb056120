/*
 * Converts tool permission levels to and from their names, using the position in one table of
 * names as the number of the enumerator.
 */
#include "zelvo/config/tool_permission_level.hpp"

#include <array>

namespace zelvo::config {
namespace {

// Must stay in the order of the enumerators: index 1 is both "ask_before" and AskBefore.
constexpr std::array<std::string_view, 3> kLevelNames = {"always_allow", "ask_before", "never_allow"};

}  // namespace

std::string_view serialize_tool_permission_level(ToolPermissionLevel level) {
  // The level must be a declared enumerator, as the index is not checked.
  return kLevelNames[static_cast<std::size_t>(level)];
}

std::expected<ToolPermissionLevel, std::string> parse_tool_permission_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) return static_cast<ToolPermissionLevel>(i);
  }
  return std::unexpected(zelvo_common::unknown_variant_message(text, kLevelNames));
}

zelvo_common::ReadResult<ToolPermissionLevel> read_tool_permission_level(const zelvo_common::JsonNode& node) {
  // Yields an index below the table's size, so the cast gives a declared level.
  auto index = zelvo_common::read_unit_variant(node, kLevelNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ToolPermissionLevel>(*index);
}

std::expected<ToolPermissionLevel, std::string> deserialize_tool_permission_level(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_tool_permission_level);
}

}  // namespace zelvo::config
