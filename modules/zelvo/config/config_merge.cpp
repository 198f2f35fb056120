/*
 * Moves the nodes of one configuration layer into an accumulated YAML tree, so that later layers
 * overwrite earlier ones. merge_config_layer walks the top level and passes two of the sections
 * down to merge_section_entries, which works one level deeper. Both change the accumulated tree in
 * place and do nothing, without an error, when either argument is not a mapping.
 */
#include "zelvo/config/config_merge.hpp"

namespace zelvo::config {

using zelvo_common::YamlNode;

namespace {

YamlNode* find_entry(YamlNode& mapping, const YamlNode& key) {
  for (auto& e : mapping.as_mapping()) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool is_merged_section(const YamlNode& key) {
  return key.is_string() && (key.as_string() == "extensions" || key.as_string() == "providers");
}

}  // namespace

void merge_section_entries(YamlNode& accumulated, YamlNode later) {
  if (!accumulated.is_mapping() || !later.is_mapping()) return;
  for (auto& entry : later.as_mapping()) {
    YamlNode* existing = find_entry(accumulated, entry.key);
    if (existing == nullptr) {
      accumulated.as_mapping().push_back(std::move(entry));
    } else if (existing->untagged().is_mapping() && entry.value.untagged().is_mapping()) {
      // With {enabled: true, timeout: 5} accumulated and {enabled: false} later, only enabled
      // changes. A field that is itself a mapping is replaced whole.
      for (auto& field : entry.value.untagged().as_mapping()) {
        existing->untagged().insert(std::move(field.key), std::move(field.value));
      }
    } else {
      *existing = std::move(entry.value);
    }
  }
}

void merge_config_layer(YamlNode& accumulated, YamlNode layer) {
  if (!accumulated.is_mapping() || !layer.is_mapping()) return;
  for (auto& entry : layer.as_mapping()) {
    if (is_merged_section(entry.key)) {
      const auto& name = entry.key.as_string();
      if (accumulated.find(name) == nullptr) accumulated.insert(name, YamlNode::mapping());
      YamlNode& section = *accumulated.find(name);
      if (section.untagged().is_mapping() && entry.value.untagged().is_mapping()) {
        merge_section_entries(section.untagged(), std::move(entry.value.untagged()));
        continue;
      }
    }
    accumulated.insert(std::move(entry.key), std::move(entry.value));
  }
}

}  // namespace zelvo::config
