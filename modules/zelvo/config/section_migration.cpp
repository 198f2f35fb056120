#include "zelvo/config/section_migration.hpp"

#include "zelvo/config/extensions_section.hpp"

namespace zelvo::config {

bool migrate_config_sections(zelvo_common::YamlNode& values) { return sync_platform_extensions(values); }

}  // namespace zelvo::config
