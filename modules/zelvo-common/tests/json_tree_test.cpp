#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/json_tree.hpp"

using zelvo_common::JsonNode;
using zelvo_common::parse_json_tree;
using zelvo_testing::HasValue;

TEST(JsonTree, KeepsRepeatedMembersAndOrder) {
  auto t = parse_json_tree(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(t);
  const auto& members = t->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  // The generic value keeps the first position and the last value of a repeated name.
  EXPECT_EQ(t->to_json().dump(), R"({"b":3,"a":2})");
}

TEST(JsonTree, NumbersKeepTheirKind) {
  auto t = parse_json_tree(R"([1, -1, 1.0, 18446744073709551615, 1e3])");
  ASSERT_TRUE(t);
  const auto& a = t->as_array();
  EXPECT_EQ(a[0].kind(), JsonNode::Kind::UInt);
  EXPECT_EQ(a[1].kind(), JsonNode::Kind::Int);
  EXPECT_EQ(a[2].kind(), JsonNode::Kind::Float);
  EXPECT_EQ(a[3].as_uint(), 18446744073709551615ull);
  EXPECT_EQ(a[4].kind(), JsonNode::Kind::Float);
}

TEST(JsonTree, RecordsEndOffsets) {
  std::string text = "{\"a\": \"xy\",\n \"b\": {}}";
  auto t = parse_json_tree(text);
  ASSERT_TRUE(t);
  const auto& m = t->as_object();
  EXPECT_EQ(m[0].key_end, 4u);  // just past "a"
  EXPECT_EQ(text.substr(0, m[0].value.end_offset()), "{\"a\": \"xy\"");
  EXPECT_EQ(t->end_offset(), text.size());
  auto pos = zelvo_common::position_of(text, m[1].value.end_offset());
  EXPECT_EQ(pos.line, 2u);
  EXPECT_EQ(pos.column, 8u);
}

TEST(JsonTree, SyntaxErrorsNamePosition) {
  struct Case {
    const char* text;
    const char* starts_with;
  };
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      {"", "EOF while parsing a value"},
      {"{\"a\" 1}", "expected `:` at line 1"},
      {"\"\x01\"", "control character"},
  };
  for (const auto& c : cases) {
    auto t = parse_json_tree(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message.rfind(c.starts_with, 0), 0u) << c.text << " -> " << t.error().message;
  }
}

TEST(JsonTree, StringsAndNumbers) {
  auto t = parse_json_tree(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", ")" "\xC3\xA9" R"(", -0, 1e-400, -9223372036854775808, 18446744073709551616])");
  ASSERT_THAT(t, HasValue());
  const auto& a = t->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "\xC3\xA9");
  EXPECT_EQ(a[3].kind(), JsonNode::Kind::Int);
  EXPECT_EQ(a[4].as_float(), 0.0);
  EXPECT_EQ(a[5].as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[6].kind(), JsonNode::Kind::Float);
}

TEST(JsonTree, RefusesTooDeepNestingWithoutCrashing) {
  std::string deep(100000, '[');
  auto t = parse_json_tree(deep);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message.rfind("recursion limit exceeded", 0), 0u);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_json_tree(ok));
}

TEST(JsonTree, RoundTripsThroughGenericValue) {
  auto v = nlohmann::ordered_json::parse(R"({"z":[1,2.5,"s",null,true],"a":{"n":-3}})");
  auto node = JsonNode::from_json(v);
  EXPECT_EQ(node.to_json(), v);
  EXPECT_EQ(node.end_offset(), 0u);
}
