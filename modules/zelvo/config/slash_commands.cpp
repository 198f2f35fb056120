/*
 * Reads and writes the list of slash commands by way of a single record description. Reading goes
 * from the YAML value through a JSON tree to the record, and the list reader applies the same
 * per-record function to its elements. Writing uses the description too, and the YAML list is
 * built from the records one by one.
 */
#include "zelvo/config/slash_commands.hpp"

#include "zelvo-common/record_table.hpp"
#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::config {

using zelvo_common::JsonNode;
using zelvo_common::ReadResult;
using zelvo_common::YamlNode;

// Found by the library's generic functions through its argument type. A member added to the struct
// has to be added here as well, or it is neither read nor written.
constexpr auto describe(zelvo_common::Described<SlashCommandMapping>) {
  using namespace zelvo_common::table;
  return record<SlashCommandMapping>("struct SlashCommandMapping", required("command", &SlashCommandMapping::command),
                                     required("recipe_path", &SlashCommandMapping::recipe_path));
}

ReadResult<SlashCommandMapping> SlashCommandMapping::read(const JsonNode& node) {
  return zelvo_common::read_described<SlashCommandMapping>(node, zelvo_common::Source::YamlValue);
}

std::expected<SlashCommandMapping, std::string> SlashCommandMapping::from_yaml(const YamlNode& value) {
  return zelvo_common::read_record_from_yaml(value, &SlashCommandMapping::read);
}

std::expected<std::vector<SlashCommandMapping>, std::string> read_slash_commands(const YamlNode& value) {
  return zelvo_common::read_record_list_from_yaml<SlashCommandMapping>(value, &SlashCommandMapping::read);
}

void write_json(zelvo_common::JsonWriter& w, const SlashCommandMapping& mapping) {
  zelvo_common::write_described(w, mapping);
}

YamlNode slash_commands_to_yaml(std::span<const SlashCommandMapping> mappings) {
  YamlNode::Sequence items;
  items.reserve(mappings.size());
  for (const auto& m : mappings) items.push_back(zelvo_common::to_yaml_value(m));
  return YamlNode::sequence(std::move(items));
}

}  // namespace zelvo::config
