#pragma once

// One entry of the `extensions` map of config.yaml: the on/off flag `enabled` beside the keys of
// one extension configuration, all at the same level.

#include <expected>
#include <string>

#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::config {

struct ExtensionEntry {
  ExtensionConfig config;
  bool enabled = false;
  bool operator==(const ExtensionEntry&) const = default;
};

// Reads one value of the map. Null counts as an empty mapping; `enabled` must be a boolean and
// appear once, and an entry without it is refused before the configuration is read; every other
// key goes to the configuration, and one whose value holds a YAML tag fails the entry. Tags on the
// entry itself, on its keys and on `enabled` are looked through.
std::expected<ExtensionEntry, std::string> read_extension_entry(const zelvo_common::YamlNode& value);

// `enabled` first, then the configuration's written form.
zelvo_common::YamlNode serialize_extension_entry(const ExtensionEntry& entry);
void write_json(zelvo_common::JsonWriter& w, const ExtensionEntry& entry);

}  // namespace zelvo::config
