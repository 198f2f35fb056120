#include "zelvo/config/extension_entry.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::config {

using zelvo_common::YamlEntry;
using zelvo_common::YamlNode;

namespace {

// A YAML value in the words of a read error; null is "unit value" in YAML.
std::string describe(const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::Null:
      return "unit value";
    case YamlNode::Kind::Tagged:
      return "enum";
    default: {
      auto node = zelvo_common::yaml_to_json_node(value);
      return node ? zelvo_common::describe_unexpected(*node) : std::string("value");
    }
  }
}

}  // namespace

std::expected<ExtensionEntry, std::string> read_extension_entry(const YamlNode& value) {
  if (!value.is_null() && !value.is_mapping()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ExtensionEntry", describe(value)));
  }
  std::optional<bool> enabled;
  std::vector<YamlEntry> fields;
  if (value.is_mapping()) {
    fields.reserve(value.as_mapping().size());
    for (const auto& e : value.as_mapping()) {
      if (!e.key.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected field identifier", describe(e.key)));
      }
      if (e.key.as_string() != "enabled") {
        fields.push_back(e);
        continue;
      }
      if (enabled) return std::unexpected("duplicate field `enabled`");
      if (e.value.kind() != YamlNode::Kind::Bool) {
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe(e.value)));
      }
      enabled = e.value.as_bool();
    }
  }
  if (!enabled) return std::unexpected("missing field `enabled`");
  auto config = ExtensionConfig::from_entry_fields(fields);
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
