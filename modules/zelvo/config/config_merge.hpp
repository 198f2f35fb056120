#pragma once

// How the configuration files fold into one view. Later files win; inside the "extensions" and
// "providers" sections an entry given by several files is merged field by field, so a user file
// that only switches an extension off keeps the fields a machine-wide file set.

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config {

// Merges one file's mapping into the accumulated mapping, entry by entry in the file's order.
// "extensions" and "providers" are overlaid with merge_section_entries when both values
// (tags looked through) are mappings; every other entry is inserted whole (replacing in place,
// or appended). Both must be mappings.
void merge_config_layer(zelvo_common::YamlNode& accumulated, zelvo_common::YamlNode layer);

// Overlays a later file's section entries on the accumulated ones: an entry present in both as
// mappings takes the later entry's fields over its own (one level deep); any other entry is
// replaced whole or appended. Both must be mappings.
void merge_section_entries(zelvo_common::YamlNode& accumulated, zelvo_common::YamlNode later);

}  // namespace zelvo::config
