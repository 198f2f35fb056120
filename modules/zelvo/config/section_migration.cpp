#include "zelvo/config/section_migration.hpp"

namespace zelvo::config {

bool migrate_config_sections(zelvo_common::YamlNode& /*values*/) { return false; }

}  // namespace zelvo::config
