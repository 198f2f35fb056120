#pragma once

// Shared by the section readers' log lines. Internal to the module.

#include <string>

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config::detail {

// A value as one line of flow-style YAML, for log fields that must show what was found.
std::string debug_form(const zelvo_common::YamlNode& value);

}  // namespace zelvo::config::detail
