/*
 * Checks a tool that collects a model's final answer as JSON and holds it to a schema. The tests
 * build a FinalOutputTool, pass it calls made by final_call, and compare both the returned result
 * or error and the output the tool holds afterwards. A valid call replaces the held output and a
 * refused one leaves it as it was, so the order of the calls within a test matters. The last test
 * goes straight to json_schema_errors, whose result holds a list of errors that is empty when the
 * value matches.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelvo/agents/final_output_tool.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

// Only the title is required, so {"title":"b"} passes, while {"count":-1} breaks two rules: the
// title is missing and the count is below 0. An ordered_json keeps its keys as written, and the
// tests that compare dumped text rely on that order.
const ordered_json kSchema = ordered_json::parse(R"({
  "type": "object",
  "properties": {"title": {"type": "string"}, "count": {"type": "integer", "minimum": 0}},
  "required": ["title"]
})");

// Passing std::nullopt makes a call without arguments, which is a different case from an empty
// object.
pt::mcp::CallToolRequestParams final_call(std::optional<ordered_json> arguments,
                                          std::string name = std::string(kFinalOutputTool)) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

TEST(FinalOutputTool, OffersTheSchemaAndTellsTheModelToUseIt) {
  const FinalOutputTool tool(kSchema);
  const auto definition = tool.tool_definition();
  EXPECT_EQ(definition.name, "recipe__final_output");
  EXPECT_EQ(definition.input_schema, kSchema);
  // The title and the four flags are matched by position, so a change in the order of the
  // annotation fields would alter what this checks without a compile error.
  EXPECT_EQ(definition.annotations, (pt::mcp::ToolAnnotations{"Final Output", false, false, true, false}));
  ASSERT_TRUE(definition.description);
  const std::string pretty = kSchema.dump(2);
  EXPECT_NE(definition.description->find("The expected JSON schema format is:\n\n" + pretty +
                                         "\n\nWhen validation fails, you'll receive:\n"),
            std::string::npos);
  EXPECT_TRUE(definition.description->ends_with("- The expected format\n"));
  // Proves that the text searched for above is spread over several lines, with two spaces at the
  // first level, and is not a one-line dump.
  EXPECT_NE(pretty.find("\n  \"properties\": {"), std::string::npos);
  const auto section = tool.system_prompt_section();
  EXPECT_TRUE(section.starts_with("# Final Output Instructions\n\nYou MUST use the `final_output` tool"));
  EXPECT_TRUE(section.ends_with("schema:\n\n" + pretty + "\n\n----\n"));
}

TEST(FinalOutputTool, KeepsTheLastValidOutput) {
  FinalOutputTool tool(kSchema);
  EXPECT_FALSE(tool.final_output().has_value());
  auto first = tool.execute(final_call(ordered_json{{"title", "a"}, {"count", 1}}));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->content.size(), 1U);
  EXPECT_EQ(std::get<pt::mcp::TextContent>(first->content[0]).text, "Final output successfully collected.");
  // The output is held as compact text with the keys in the order of the call: sorted keys would
  // put count before title.
  EXPECT_EQ(tool.final_output(), R"({"title":"a","count":1})");
  ASSERT_TRUE(tool.execute(final_call(ordered_json{{"title", "b"}})).has_value());
  EXPECT_EQ(tool.final_output(), R"({"title":"b"})");

  // A failing call leaves the last valid output, and tells the model what failed.
  auto wrong = tool.execute(final_call(ordered_json{{"count", -1}}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, -32602);
  EXPECT_TRUE(wrong.error().message.starts_with("Validation failed:\n")) << wrong.error().message;
  // The count of -1 breaks the schema too, but the message is only required to mention the missing
  // title.
  EXPECT_NE(wrong.error().message.find("title"), std::string::npos) << wrong.error().message;
  EXPECT_TRUE(wrong.error().message.ends_with("\n\nExpected format:\n" + kSchema.dump(2) +
                                              "\n\nPlease correct your output to match the expected JSON schema and "
                                              "try again."));
  EXPECT_EQ(tool.final_output(), R"({"title":"b"})");

  // No arguments are validated as null, which is not an object.
  auto none = tool.execute(final_call(std::nullopt));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, -32602);
  EXPECT_EQ(tool.final_output(), R"({"title":"b"})");
}

TEST(FinalOutputTool, RefusesOtherNamesAndSchemasThatDoNotCompile) {
  FinalOutputTool tool(kSchema);
  // The arguments would pass the schema, so the name alone causes the refusal. It has its own
  // code, -32600, where a failed validation gives -32602.
  auto other = tool.execute(final_call(ordered_json{{"title", "a"}}, "final_output"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, -32600);
  EXPECT_EQ(other.error().message, "Unknown tool: final_output");

  // This is valid JSON but not a valid schema, because minProperties must be a number. The
  // constructor accepts it, and the failure appears only when a call is executed.
  FinalOutputTool broken(ordered_json::parse(R"({"type": "object", "minProperties": "many"})"));
  auto failed = broken.execute(final_call(ordered_json::object()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, -32602);
  EXPECT_TRUE(failed.error().message.starts_with("Internal error: Failed to compile schema: ")) << failed.error().message;
  // A reference to another document is never fetched.
  FinalOutputTool remote(ordered_json::parse(R"({"$ref": "https://example.com/schema.json"})"));
  EXPECT_FALSE(remote.execute(final_call(ordered_json::object())).has_value());
}

TEST(FinalOutputTool, FollowsTheDeclaredDraft) {
  // Draft 4 writes an exclusive bound as a flag, draft 7 as a number.
  const auto draft4 = ordered_json::parse(
      R"({"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
          "properties": {"n": {"type": "number", "maximum": 5, "exclusiveMaximum": true}}})");
  // With the flag set, the maximum of 5 is itself excluded, so n = 5 must give an error. Read
  // without the flag, the same schema would let 5 through.
  auto errors = json_schema_errors(draft4, ordered_json{{"n", 5}});
  ASSERT_TRUE(errors.has_value()) << errors.error();
  EXPECT_FALSE(errors->empty());
  // No $schema is given here, and the number is the bound itself: 4 lies below it and passes, 5
  // equals it and fails.
  const auto draft7 = ordered_json::parse(R"({"type": "object", "properties": {"n": {"exclusiveMaximum": 5}}})");
  errors = json_schema_errors(draft7, ordered_json{{"n", 4}});
  ASSERT_TRUE(errors.has_value()) << errors.error();
  EXPECT_TRUE(errors->empty());
  errors = json_schema_errors(draft7, ordered_json{{"n", 5}});
  ASSERT_TRUE(errors.has_value());
  EXPECT_FALSE(errors->empty());
}

}  // namespace
}  // namespace zelvo::agents
