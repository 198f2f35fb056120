#pragma once

// YAML text from values: the form in which configuration files are written back.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "zelvo-common/yaml_tree.hpp"

namespace zelvo_common {

// The value as a YAML document in block form: one mapping entry or sequence item per line, nested
// values indented two spaces below their key, entries in mapping order, tags kept. Text that
// would read back as another kind of value ("true", "12", "null", "") is quoted, so that
// parse_yaml gives the same value back. Fails for text that is not UTF-8, which no reader of the
// file would accept.
std::expected<std::string, std::string> to_yaml_text(const YamlNode& value);

// A JSON value as a YAML value; objects keep their member order. Fails only for binary values.
std::expected<YamlNode, std::string> yaml_from_json(const nlohmann::ordered_json& value);

}  // namespace zelvo_common
