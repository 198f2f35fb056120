/*
 * Converts the approval mode between its enum value and its name by position in one shared table,
 * which serializing, parsing and the JSON reader all use; the configuration getters go through
 * that same reader.
 */
#include "zelvo/config/zelvo_mode.hpp"

#include <array>

#include "zelvo/config/config.hpp"

namespace zelvo::config {
namespace {

// Indexed by the enum's numeric value, so the order must match ZelvoMode. A mode added without a
// name at its own index would make serializing read past the end.
constexpr std::array<std::string_view, 4> kModeNames = {"auto", "approve", "smart_approve", "chat"};

}  // namespace

std::string_view serialize_zelvo_mode(ZelvoMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::expected<ZelvoMode, std::string> parse_zelvo_mode(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<ZelvoMode>(i);
  }
  return std::unexpected(zelvo_common::unknown_variant_message(text, kModeNames));
}

zelvo_common::ReadResult<ZelvoMode> read_zelvo_mode(const zelvo_common::JsonNode& node) {
  // The index found in the table is itself the enum value, so "smart_approve" at index 2 gives
  // SmartApprove.
  auto index = zelvo_common::read_unit_variant(node, kModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ZelvoMode>(*index);
}

std::expected<ZelvoMode, std::string> deserialize_zelvo_mode(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_zelvo_mode);
}

std::expected<ZelvoMode, ConfigError> get_zelvo_mode(const Config& config) {
  return config.get_param_as("ZELVO_MODE", read_zelvo_mode);
}

std::expected<ZelvoMode, ConfigError> get_zelvo_mode() { return get_zelvo_mode(Config::global()); }

}  // namespace zelvo::config
