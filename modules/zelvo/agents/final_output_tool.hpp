#pragma once

// The tool through which a recipe run with a response schema delivers its structured output:
// offered to the model as "recipe__final_output" with the schema as its input schema, it
// validates each call and keeps the last output that passed.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <expected>
#include <vector>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kFinalOutputTool = "recipe__final_output";

class FinalOutputTool {
 public:
  // `json_schema` is the recipe's response schema, a JSON object.
  explicit FinalOutputTool(nlohmann::ordered_json json_schema) : schema_(std::move(json_schema)) {}

  ToolDefinition tool_definition() const;
  std::string system_prompt_section() const;
  // Validates the call's arguments (null when it has none) and keeps them as the final output
  // when they pass; a failure is the call's error result, which the model gets to read.
  zelvo_mcp::CallToolOutcome execute(const zelvo_provider_types::mcp::CallToolRequestParams& call);

  // The compact JSON of the last output that passed; none before the first.
  const std::optional<std::string>& final_output() const { return final_output_; }
  const nlohmann::ordered_json& json_schema() const { return schema_; }

 private:
  nlohmann::ordered_json schema_;
  std::optional<std::string> final_output_;
};

// Every error of `value` against `schema`, in the validator's order; an error text when the
// schema does not compile.
std::expected<std::vector<std::string>, std::string> json_schema_errors(const nlohmann::ordered_json& schema,
                                                                        const nlohmann::ordered_json& value);

}  // namespace zelvo::agents
