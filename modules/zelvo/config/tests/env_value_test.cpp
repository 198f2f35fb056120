/*
 * Checks how the raw text of an environment value is turned into a typed value. Rows of one table
 * give a text, the kind its parsed tree must have and the JSON the plain parse must print. A
 * single loop sends each text through both parse_env_value_tree and parse_env_value, so the two
 * are held to the same reading.
 */
#include <gtest/gtest.h>

#include "zelvo/config/env_value.hpp"

using namespace zelvo::config;
using Kind = zelvo_common::JsonNode::Kind;

TEST(EnvValue, JsonThenBooleanNumberOrText) {
  struct Case {
    const char* text;
    Kind kind;
    const char* json;
  };
  const Case cases[] = {
      {"true", Kind::Bool, "true"},
      {"TRUE", Kind::Bool, "true"},
      {" true ", Kind::Bool, "true"},        // JSON allows the spaces
      {"\tFalse\n", Kind::Bool, "false"},    // not JSON; trimmed and compared in lower case
      {"yes", Kind::String, "\"yes\""},
      {"007", Kind::UInt, "7"},              // JSON refuses leading zeros
      {"+5", Kind::UInt, "5"},
      {"-007", Kind::Int, "-7"},
      {"42", Kind::UInt, "42"},
      {"-3", Kind::Int, "-3"},
      {"1e3", Kind::Float, "1000.0"},
      {"+1.5e2", Kind::Float, "150.0"},
      {"+9223372036854775808", Kind::Float, "9.223372036854776e+18"},  // beyond a signed integer
      {"nan", Kind::String, "\"nan\""},
      {"inf", Kind::String, "\"inf\""},
      {"-Infinity", Kind::String, "\"-Infinity\""},
      {"1e400", Kind::String, "\"1e400\""},
      {"null", Kind::Null, "null"},
      {"", Kind::String, "\"\""},
      {" 1H ", Kind::String, "\" 1H \""},    // text stays untrimmed
      {"+-5", Kind::String, "\"+-5\""},
      {"[1, \"a\"]", Kind::Array, "[1,\"a\"]"},
      {R"({"b": 1, "a": 2})", Kind::Object, R"({"b":1,"a":2})"},
      {"{not json", Kind::String, "\"{not json\""},
  };
  for (const auto& c : cases) {
    auto tree = parse_env_value_tree(c.text);
    EXPECT_EQ(tree.kind(), c.kind) << c.text;
    // The printed JSON catches what the kind can't: "1e3" has to stay the float 1000.0 rather than
    // become 1000, and " 1H " has to keep its spaces.
    EXPECT_EQ(parse_env_value(c.text).dump(), c.json) << c.text;
  }
}
