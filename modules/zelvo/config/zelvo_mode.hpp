#pragma once

// The approval mode of the agent.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/config/config_error.hpp"

namespace zelvo::config {

class Config;

// In rank order. Where no valid mode is configured, callers go on with Auto.
enum class ZelvoMode : std::uint8_t {
  Auto,          // tool calls run without asking
  Approve,       // every tool call asks first
  SmartApprove,  // only calls not judged read-only ask first
  Chat,          // no tool call runs
};

// "auto", "approve", "smart_approve", "chat".
std::string_view serialize_zelvo_mode(ZelvoMode mode);

// Exactly one of the four names (case-sensitive, untrimmed, no aliases); otherwise
// "unknown variant `x`, expected one of `auto`, `approve`, `smart_approve`, `chat`".
std::expected<ZelvoMode, std::string> parse_zelvo_mode(std::string_view text);

// A name as a JSON string, or an object whose one member is a name with the value null.
zelvo_common::ReadResult<ZelvoMode> read_zelvo_mode(const zelvo_common::JsonNode& node);
std::expected<ZelvoMode, std::string> deserialize_zelvo_mode(const nlohmann::ordered_json& value);

// The configured ZELVO_MODE: NotFound when it is set nowhere, DeserializeError when it names no
// mode.
std::expected<ZelvoMode, ConfigError> get_zelvo_mode(const Config& config);
std::expected<ZelvoMode, ConfigError> get_zelvo_mode();

}  // namespace zelvo::config
