#include "zelvo/config/slash_commands.hpp"

#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::config {

using zelvo_common::JsonNode;
using zelvo_common::ReadResult;
using zelvo_common::YamlNode;

ReadResult<SlashCommandMapping> SlashCommandMapping::read(const JsonNode& node) {
  ZELVO_TRY(auto fields, zelvo_common::Fields::scan_mapping(node, {"command", "recipe_path"}, "struct SlashCommandMapping"));
  SlashCommandMapping out;
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& v) {
    return zelvo_common::assign(slot == 0 ? out.command : out.recipe_path, v, zelvo_common::read_string);
  }));
  ZELVO_CHECK(fields.check_required({0, 1}));
  return out;
}

std::expected<SlashCommandMapping, std::string> SlashCommandMapping::from_yaml(const YamlNode& value) {
  return zelvo_common::read_record_from_yaml(value, &SlashCommandMapping::read);
}

std::expected<std::vector<SlashCommandMapping>, std::string> read_slash_commands(const YamlNode& value) {
  return zelvo_common::read_record_list_from_yaml<SlashCommandMapping>(value, &SlashCommandMapping::read);
}

void write_json(zelvo_common::JsonWriter& w, const SlashCommandMapping& mapping) {
  w.begin_object();
  w.member("command", mapping.command);
  w.member("recipe_path", mapping.recipe_path);
  w.end_object();
}

YamlNode slash_commands_to_yaml(std::span<const SlashCommandMapping> mappings) {
  YamlNode::Sequence items;
  items.reserve(mappings.size());
  for (const auto& m : mappings) items.push_back(zelvo_common::to_yaml_value(m));
  return YamlNode::sequence(std::move(items));
}

}  // namespace zelvo::config
