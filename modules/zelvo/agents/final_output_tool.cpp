/*
 * Offers a response schema to the model as a tool and checks what comes back against it.
 * tool_definition and system_prompt_section print the same schema_ that execute validates with, so
 * the model is shown the rules that are applied. json_schema_errors compiles the schema anew on
 * each call and keeps a schema that cannot be used apart from a value that does not fit. Only a
 * passing value changes the tool's state, final_output_.
 */
#include "zelvo/agents/final_output_tool.hpp"

// Has to come before the valijson headers, which read it on inclusion. It makes the library report
// a bad schema by throwing, and the catch blocks below rely on that.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

namespace {

constexpr std::int32_t kInvalidRequest = -32600;

// dump throws when a string in the schema is not valid UTF-8.
std::string pretty(const ordered_json& schema) { return schema.dump(2); }

// The draft a schema declares; the newest one the validator knows otherwise.
valijson::SchemaParser::Version declared_version(const nlohmann::json& schema) {
  if (schema.is_object()) {
    const auto found = schema.find("$schema");
    if (found != schema.end() && found->is_string()) {
      // A substring test, so the rest of the URI does not matter: one containing "draft-04" gives
      // kDraft4, while one naming draft-06 matches neither test and gives kDraft7.
      const auto& uri = found->get_ref<const std::string&>();
      if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
      if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

std::string error_text(const valijson::ValidationResults::Error& error) {
  std::string path;
  // The context parts are joined with no separator added; an error without context is just its
  // description.
  for (const auto& part : error.context) path += part;
  return path.empty() ? error.description : path + ": " + error.description;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> json_schema_errors(const ordered_json& schema,
                                                                        const ordered_json& value) {
  // Copies in the type the adapter works on. The key order is lost, which has no bearing on
  // validation.
  const nlohmann::json schema_document = schema;
  const nlohmann::json value_document = value;
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser(declared_version(schema_document));
    const valijson::adapters::NlohmannJsonAdapter adapter(schema_document);
    parser.populateSchema(adapter, compiled);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<std::string> errors;
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    const valijson::adapters::NlohmannJsonAdapter target(value_document);
    if (!validator.validate(compiled, target, &results)) {
      valijson::ValidationResults::Error error;
      while (results.popError(error)) errors.push_back(error_text(error));
      // A rejection must not come back as an empty vector, which execute takes as a pass.
      if (errors.empty()) errors.emplace_back("the value does not match the schema");
    }
  } catch (const std::exception& e) {
    // A throw during validation goes to the error side too, so an empty vector is left to mean
    // that the value passed.
    return std::unexpected(std::string(e.what()));
  }
  return errors;
}

ToolDefinition FinalOutputTool::tool_definition() const {
  ToolDefinition tool;
  tool.name = std::string(kFinalOutputTool);
  tool.description =
      "The final_output tool collects the final output for the user and provides validation for structured JSON "
      "final output against a predefined schema.\n\nThis final_output tool MUST be called with the final output for "
      "the user.\n\nPurpose:\n- Collects the final output for the user\n- Ensures that final outputs conform to the "
      "expected JSON structure\n- Provides clear validation feedback when outputs don't match the schema\n\nUsage:\n- "
      "Call the `final_output` tool with your JSON final output passed as the argument.\n- Call it on its own, in a "
      "reply with no other tool calls, after you have read the results of your other tool calls.\n\nThe expected "
      "JSON schema format is:\n\n" +
      pretty(schema_) + "\n\nWhen validation fails, you'll receive:\n- Specific validation errors\n- The expected format\n";
  // The schema goes out twice, as text in the description and here in structured form.
  tool.input_schema = schema_;
  tool.annotations = pt::mcp::ToolAnnotations{"Final Output", false, false, true, false};
  return tool;
}

std::string FinalOutputTool::system_prompt_section() const {
  return "# Final Output Instructions\n\nYou MUST use the `final_output` tool to collect the final output for the user "
         "rather than providing the output directly in your response.\nThe final output MUST be a valid JSON object "
         "that is provided to the `final_output` tool when called and it must match the following schema:\n\n" +
         pretty(schema_) + "\n\n----\n";
}

zelvo_mcp::CallToolOutcome FinalOutputTool::execute(const pt::mcp::CallToolRequestParams& call) {
  if (call.name != kFinalOutputTool) {
    return std::unexpected(zelvo_mcp::make_error(kInvalidRequest, "Unknown tool: " + call.name));
  }
  // A call without arguments is checked as null, so a schema of type "object" rejects it with an
  // ordinary validation message.
  const ordered_json output = call.arguments ? *call.arguments : ordered_json(nullptr);
  auto errors = json_schema_errors(schema_, output);
  if (!errors) {
    return std::unexpected(
        zelvo_mcp::make_error(zelvo_mcp::kInvalidParams, "Internal error: Failed to compile schema: " + errors.error()));
  }
  if (!errors->empty()) {
    // One error per line: errors "a" and "b" give the heading, then "a", then "b", then the
    // expected schema.
    std::string message = "Validation failed:\n";
    for (std::size_t i = 0; i < errors->size(); ++i) {
      if (i > 0) message += "\n";
      message += (*errors)[i];
    }
    std::string expected;
    // A failure to print the schema must not cost the model the error list, so it only replaces
    // the schema text.
    try {
      expected = pretty(schema_);
    } catch (const std::exception&) {
      expected = "Invalid schema";
    }
    message += "\n\nExpected format:\n" + expected +
               "\n\nPlease correct your output to match the expected JSON schema and try again.";
    return std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kInvalidParams, std::move(message)));
  }
  // A later passing call overwrites this, while a failed one leaves the earlier output in place.
  final_output_ = output.dump();
  return zelvo_mcp::text_tool_result("Final output successfully collected.", false);
}

}  // namespace zelvo::agents
