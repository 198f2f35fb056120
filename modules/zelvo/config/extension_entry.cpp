#include "zelvo/config/extension_entry.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::config {

using zelvo_common::JsonNode;
using zelvo_common::YamlNode;

namespace {

// A YAML value in the words of a read error; null is "unit value" in YAML.
std::string describe(const YamlNode& value) {
  if (value.is_null()) return "unit value";
  if (value.is_sequence()) return "sequence";
  if (value.is_mapping()) return "map";
  auto node = zelvo_common::yaml_to_json_node(value);
  return node ? zelvo_common::describe_unexpected(*node) : std::string("value");
}

// The configuration is told apart by its "type" only once all its keys are collected, and a value
// under a YAML tag of its own cannot be held back for that.
constexpr std::string_view kTaggedValue = "untagged and internally tagged enums do not support enum input";

bool holds_tag(const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::Tagged:
      return true;
    case YamlNode::Kind::Sequence:
      return std::ranges::any_of(value.as_sequence(), holds_tag);
    case YamlNode::Kind::Mapping:
      return std::ranges::any_of(value.as_mapping(),
                                 [](const zelvo_common::YamlEntry& e) { return holds_tag(e.key) || holds_tag(e.value); });
    default:
      return false;
  }
}

}  // namespace

std::expected<ExtensionEntry, std::string> read_extension_entry(const YamlNode& value) {
  const YamlNode& entry = value.untagged();
  if (!entry.is_null() && !entry.is_mapping()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ExtensionEntry", describe(entry)));
  }
  std::optional<bool> enabled;
  zelvo_common::JsonArena arena;
  std::vector<zelvo_common::JsonMember> fields;
  if (entry.is_mapping()) {
    fields.reserve(entry.as_mapping().size());
    for (const auto& e : entry.as_mapping()) {
      const YamlNode& key = e.key.untagged();
      if (!key.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected field identifier", describe(key)));
      }
      if (key.as_string() != "enabled") {
        if (holds_tag(e.value)) return std::unexpected(std::string(kTaggedValue));
        auto field = zelvo_common::yaml_to_record_tree(e.value, arena);
        if (!field) return std::unexpected(std::move(field.error().message));
        fields.push_back(zelvo_common::JsonMember{key.as_string(), 0, *field});
        continue;
      }
      if (enabled) return std::unexpected("duplicate field `enabled`");
      const YamlNode& flag = e.value.untagged();
      if (flag.kind() != YamlNode::Kind::Bool) {
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe(flag)));
      }
      enabled = flag.as_bool();
    }
  }
  // Checked before the configuration, so that an entry without the flag is refused as such
  // whatever else it holds.
  if (!enabled) return std::unexpected("missing field `enabled`");
  auto config = ExtensionConfig::from_entry_fields(JsonNode::object(fields));
  if (!config) return std::unexpected(std::move(config.error()));
  return ExtensionEntry{std::move(*config), *enabled};
}

void write_json(zelvo_common::JsonWriter& w, const ExtensionEntry& entry) {
  w.begin_object();
  w.member("enabled", entry.enabled);
  write_extension_config_members(w, entry.config);
  w.end_object();
}

YamlNode serialize_extension_entry(const ExtensionEntry& entry) { return zelvo_common::to_yaml_value(entry); }

}  // namespace zelvo::config
