#pragma once

// Shared by the section readers' log lines. Internal to the module.

#include <string>

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config::detail {

// A value on one line (flow-style YAML, text quoted and escaped), for log fields that must show
// what was found without letting file contents forge log lines.
std::string debug_form(const zelvo_common::YamlNode& value);

}  // namespace zelvo::config::detail
