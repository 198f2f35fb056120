#pragma once

// YAML text from a value of the YAML tree, for the files the agent writes back (configuration,
// secrets, permissions). What it writes reads back through `parse_yaml` as the same value.

#include <expected>
#include <string>

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo_common {

// Block style: one entry per line, nested collections indented. Empty sequences and mappings are
// written in flow form ("[]", "{}"); text that would read back as a number, boolean or null is
// double-quoted. Fails when text is not valid UTF-8 ("text is not valid UTF-8"), or with the
// emitter's message when it refuses a value.
std::expected<std::string, std::string> write_yaml(const YamlNode& value);

}  // namespace zelvo_common
