/*
 * Assembles the JSON Schema object for a parameter record, with its members in the order they are
 * assigned.
 */
#include "zelvo-mcp/tool_schema.hpp"

#include <utility>

namespace zelvo_mcp {

nlohmann::ordered_json record_schema(std::string_view title, nlohmann::ordered_json properties,
                                     nlohmann::ordered_json required) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["$schema"] = kJsonSchemaDialect;
  schema["title"] = title;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // An empty array and a null value both count as empty, so either leaves the member out.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace zelvo_mcp
