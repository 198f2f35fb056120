#pragma once

// Input and output schemas of the tools the program serves itself: JSON Schema (draft 2020-12)
// documents of a parameter record, built the same way for every in-process tool.

#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo_mcp {

inline constexpr std::string_view kJsonSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// {"$schema": dialect, "title", "type": "object", "properties", "required" (left out when empty)}.
nlohmann::ordered_json record_schema(std::string_view title, nlohmann::ordered_json properties,
                                     nlohmann::ordered_json required);

}  // namespace zelvo_mcp
