/*
 * Runs the two section migrations over one mapping and merges their answers.
 */
#include "zelvo/config/section_migration.hpp"

#include "zelvo/config/extensions_section.hpp"
#include "zelvo/config/providers_section.hpp"

namespace zelvo::config {

bool migrate_config_sections(zelvo_common::YamlNode& values) {
  bool changed = sync_platform_extensions(values);
  // The call stands left of ||, so it runs even when `changed` is already true.
  return migrate_provider_layout(values) || changed;
}

}  // namespace zelvo::config
