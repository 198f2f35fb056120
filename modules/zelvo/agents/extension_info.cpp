/*
 * Copies an extension's description into an insertion-ordered JSON object, so the order of
 * assignments is the order templates see.
 */
#include "zelvo/agents/extension_info.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::agents {

nlohmann::ordered_json to_template_value(const ExtensionInfo& info) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["name"] = info.name;
  value["instructions"] = info.instructions;
  value["has_resources"] = info.has_resources;
  return value;
}

}  // namespace zelvo::agents
