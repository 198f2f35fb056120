#pragma once

// The `slash_commands` value of config.yaml: a list that binds slash commands to recipe files.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config {

inline constexpr std::string_view kSlashCommandsKey = "slash_commands";

struct SlashCommandMapping {
  std::string command;      // the slash command's name
  std::string recipe_path;  // the recipe file the command runs
  bool operator==(const SlashCommandMapping&) const = default;

  // A tree made from a parsed YAML value (yaml_to_record_tree): a mapping with both members as
  // YAML strings; null reads as an empty mapping and so fails on `command`; unknown members are
  // skipped.
  static zelvo_common::ReadResult<SlashCommandMapping> read(const zelvo_common::JsonNode& node);
  // The same from the YAML value, tags looked through at every level.
  static std::expected<SlashCommandMapping, std::string> from_yaml(const zelvo_common::YamlNode& value);
};

// The whole list: null reads as no mappings; the first element that does not read fails the list.
std::expected<std::vector<SlashCommandMapping>, std::string> read_slash_commands(const zelvo_common::YamlNode& value);

// "command", then "recipe_path".
void write_json(zelvo_common::JsonWriter& w, const SlashCommandMapping& mapping);
// The list as the YAML sequence stored under `slash_commands`.
zelvo_common::YamlNode slash_commands_to_yaml(std::span<const SlashCommandMapping> mappings);

}  // namespace zelvo::config
