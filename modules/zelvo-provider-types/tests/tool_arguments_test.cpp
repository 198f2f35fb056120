/*
 * Checks how the argument text of a tool call becomes a JSON value, and what is reported when it
 * does not. parse_tool_arguments returns a value or nothing, and tool_arguments_error returns
 * nothing or a message for the same kinds of text. The smaller helpers that close open brackets,
 * escape control characters and judge truncation are then checked on their own, followed by the
 * tree form of the repair, which keeps repeated keys.
 */
#include "zelvo-provider-types/formats/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTruncated =
    "The model's response was truncated \u2014 it hit the output token limit while generating this tool call. Try "
    "increasing max_tokens for this provider or breaking the task into smaller steps.";
constexpr std::string_view kMalformed =
    "The model produced malformed tool arguments. Try resending your message or breaking the task into smaller "
    "steps.";

// Values are compared by their dump, so layout in the input is ignored while member order still
// counts. Empty text reads as an empty object, but text of spaces alone is refused.
TEST(ToolArguments, ReadsWhatModelsSendAndRefusesWhatIsCutOff) {
  const struct {
    std::string text;
    std::optional<std::string> value;  // the dump of the value read, or none
  } cases[] = {
      {"", "{}"},
      {"   ", std::nullopt},
      {R"({"a":1})", R"({"a":1})"},
      {"[1,2]", "[1,2]"},
      {R"("{\"a\":1}")", R"({"a":1})"},                           // one layer of string encoding
      {R"("\"{\\\"a\\\":1}\"")", R"({"a":1})"},                  // two layers
      {R"("[1]")", R"("[1]")"},                                   // a string holding an array stays a string
      {R"("7")", R"("7")"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"```JSON {\"a\":1}```", R"({"a":1})"},
      {"```\n{\"a\":1}\n```", R"({"a":1})"},
      {"```Json\n{\"a\":1}\n```", std::nullopt},
      {"```python\n{\"a\":1}\n```", std::nullopt},
      {"```json\n{\"a\":1}", std::nullopt},                       // opened, never closed
      {"<args>{\"a\":1}</args>", R"({"a":1})"},
      {"< tool_call id=\"7\">\n{\"a\":1}\n</tool_call>  ", R"({"a":1})"},
      {"<args>{\"a\":1}</other>", std::nullopt},
      {"<args>{\"a\":1}</args> and more", std::nullopt},
      {"{\"text\":\"line one\nline two\"}", R"({"text":"line one\nline two"})"},  // a raw line break, escaped
      {"{\n  \"a\": \"x\ty\"\n}", std::nullopt},                   // pretty-printed with a raw tab: not readable
      {R"({"a":"cut off)", std::nullopt},
      {R"({"a":[1,2)", std::nullopt},
      {R"({"a":)", std::nullopt},
      {R"({"a":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = parse_tool_arguments(c.text);
    EXPECT_EQ(read ? std::optional(read->dump()) : std::nullopt, c.value) << c.text;
  }

  // Four layers: the outermost string comes back.
  Json four = Json::object({{"a", 1}}).dump();
  // The starting value is a string holding the object, so its dump has one layer of encoding.
  // Three rounds add three more, and the dump passed to the parser has four, beyond the depth it
  // unwraps.
  for (int i = 0; i < 3; ++i) four = four.dump();
  EXPECT_TRUE(parse_tool_arguments(four.dump())->is_string());
}

// Surrounding whitespace is dropped before counting, so three spaces report 0 characters. An extra
// closing brace is reported as truncation, just like a missing one.
TEST(ToolArguments, TheErrorSaysWhetherTheCallWasCutOff) {
  EXPECT_EQ(tool_arguments_error(""), std::nullopt);
  EXPECT_EQ(tool_arguments_error("[1]"), std::nullopt);
  EXPECT_EQ(tool_arguments_error("   "), std::string(kMalformed) + "\nReceived 0 characters; cut off at: ");
  EXPECT_EQ(tool_arguments_error("{\"a\":\"x\n  "), std::string(kTruncated) + "\nReceived 7 characters; cut off at: {\"a\":\"x");
  EXPECT_EQ(tool_arguments_error(R"({"a":1}})"), std::string(kTruncated) + "\nReceived 8 characters; cut off at: {\"a\":1}}");
  EXPECT_EQ(tool_arguments_error("not json"), std::string(kMalformed) + "\nReceived 8 characters; cut off at: not json");

  // Characters, not bytes, are counted and quoted; 80 are quoted whole, 81 lose their first.
  const std::string eighty = "{\"k\":\"" + std::string(73, 'x') + "\u00e9";
  // Six characters of opening, 73 of x and one accented letter make 80 characters, but that letter
  // takes two bytes in UTF-8.
  ASSERT_EQ(eighty.size(), 81U);  // 80 characters
  EXPECT_TRUE(tool_arguments_error(eighty)->ends_with("Received 80 characters; cut off at: " + eighty));
  const std::string eighty_one = "{" + eighty;
  EXPECT_TRUE(tool_arguments_error(eighty_one)->ends_with("Received 81 characters; cut off at: \u2026" + eighty));
}

TEST(ToolArguments, RepairClosesAndEscapes) {
  EXPECT_EQ(close_open_json(R"({"a":["x)"), R"({"a":["x"]})");
  // The dangling backslash is doubled first; otherwise it would escape the added quote and the
  // string would stay open.
  EXPECT_EQ(close_open_json(R"({"a":"x\)"), R"({"a":"x\\"})");
  // Nothing is left open here, so the text comes back unchanged, trailing comma included.
  EXPECT_EQ(close_open_json(R"({"a":1,})"), R"({"a":1,})");
  EXPECT_EQ(escape_control_chars(std::string("a\x01\b\t\n\f\rz")), R"(a\u0001\b\t\n\f\rz)");
  EXPECT_EQ(repair_json("{\"a\":\"x\ny").value().dump(), R"({"a":"x\ny"})");
  EXPECT_FALSE(repair_json("{,}").has_value());
  EXPECT_FALSE(looks_truncated("{\"a\":\"}\"}  "));
  EXPECT_TRUE(looks_truncated("]"));
  EXPECT_FALSE(looks_truncated("  "));
}

TEST(RepairJsonTree, SameRepairsKeepingRepeatedMembersApart) {
  // The input needs both repairs: a raw line break inside a string and a missing closing brace.
  const auto tree = repair_json_tree("{\"a\": 1, \"a\": \"two\nlines\"");
  ASSERT_TRUE(tree) << tree.error();
  const auto members = tree->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].value.as_string(), "two\nlines");
  EXPECT_FALSE(repair_json_tree("{,}"));
  EXPECT_EQ(repair_json_tree("{,}").error(), repair_json("{,}").error());
}

}  // namespace
}  // namespace zelvo_provider_types
