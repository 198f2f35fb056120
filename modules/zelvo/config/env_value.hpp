#pragma once

// How the text of an environment variable becomes a configuration value.

#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"

namespace zelvo::config {

// The text as JSON when it parses as a JSON document; otherwise, trimmed, "true" or "false" in
// any letter case as a boolean, a decimal integer (optional sign) as a number, a finite decimal
// float as a number; otherwise the whole untrimmed text as a JSON string. Never fails.
nlohmann::ordered_json parse_env_value(std::string_view text);

// The same value as a tree of the reading layer.
zelvo_common::JsonDocument parse_env_value_tree(std::string_view text);

}  // namespace zelvo::config
