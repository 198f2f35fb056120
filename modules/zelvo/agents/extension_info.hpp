#pragma once

// What the model is told about one running extension.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvo::agents {

struct ExtensionInfo {
  std::string name;
  std::string instructions;  // as the extension's server gave them; may be empty
  bool has_resources = false;

  bool operator==(const ExtensionInfo&) const = default;
};

// The value prompt templates see: {"name", "instructions", "has_resources"}, in this order.
nlohmann::ordered_json to_template_value(const ExtensionInfo& info);

}  // namespace zelvo::agents
