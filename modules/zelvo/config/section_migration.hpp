#pragma once

// Where the structured sections of config.yaml are brought up to their current layout when the
// primary file is loaded for a change.

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config {

// Rewrites older layouts of the sections in `values` (the primary file's mapping) in place and
// tells whether anything changed; a change is saved at once by the loader. No section has an
// older layout yet, so nothing changes.
bool migrate_config_sections(zelvo_common::YamlNode& values);

}  // namespace zelvo::config
