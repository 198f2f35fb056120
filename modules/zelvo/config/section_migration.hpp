#pragma once

// Where the structured sections of config.yaml are brought up to their current layout when the
// primary file is loaded for a change.

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config {

// Rewrites older layouts of the sections in `values` (the primary file's mapping) in place and
// tells whether anything changed; a change is saved at once by the loader. The platform
// extensions are brought up to date first, then the older provider keys are moved into
// `providers` and `active_provider`.
bool migrate_config_sections(zelvo_common::YamlNode& values);

}  // namespace zelvo::config
