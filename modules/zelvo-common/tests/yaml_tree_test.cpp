#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/common/hostile_inputs.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/yaml_tree.hpp"

using namespace zelvo_common;
using zelvo_testing::ErrorIs;
namespace hostile = zelvo_testing::hostile;

namespace {

YamlNode parse_ok(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
  return v ? *v : YamlNode();
}

std::string json_of(const YamlNode& v) {
  auto node = yaml_to_json_node(v);
  return node ? node->to_json().dump() : "error: " + node.error().message;
}

}  // namespace

TEST(YamlTree, ResolvesPlainScalarsByTheCoreSchema) {
  struct Case {
    const char* text;
    YamlNode::Kind kind;
    const char* json;
  };
  const Case cases[] = {
      {"~", YamlNode::Kind::Null, "null"},
      {"Null", YamlNode::Kind::Null, "null"},
      {"True", YamlNode::Kind::Bool, "true"},
      {"FALSE", YamlNode::Kind::Bool, "false"},
      {"yes", YamlNode::Kind::String, "\"yes\""},  // not a boolean in YAML 1.2
      {"007", YamlNode::Kind::UInt, "7"},
      {"+5", YamlNode::Kind::UInt, "5"},
      {"-12", YamlNode::Kind::Int, "-12"},
      {"0x1F", YamlNode::Kind::UInt, "31"},
      {"0o17", YamlNode::Kind::UInt, "15"},
      {"1e3", YamlNode::Kind::Float, "1000.0"},
      {"-.5", YamlNode::Kind::Float, "-0.5"},
      {"18446744073709551616", YamlNode::Kind::Float, "1.8446744073709552e+19"},
      {"'50'", YamlNode::Kind::String, "\"50\""},
      {"\"true\"", YamlNode::Kind::String, "\"true\""},
      {"!!str 123", YamlNode::Kind::String, "\"123\""},
      {"!!float 2", YamlNode::Kind::Float, "2.0"},
      {"nan", YamlNode::Kind::String, "\"nan\""},
      {"1.2.3", YamlNode::Kind::String, "\"1.2.3\""},
      {"0x", YamlNode::Kind::String, "\"0x\""},
  };
  for (const auto& c : cases) {
    auto v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(json_of(v), c.json) << c.text;
  }
  EXPECT_TRUE(std::isinf(parse_ok("-.inf").as_float()));
  EXPECT_TRUE(std::isnan(parse_ok(".NaN").as_float()));
}

TEST(YamlTree, MappingKeepsOrderKeyKindsAndTags) {
  auto v = parse_ok("b: 1\na: [x, 2]\n1: one\nref: !Secret 12\nlist: !Pair [1, 2]\n");
  ASSERT_TRUE(v.is_mapping());
  const auto& m = v.as_mapping();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].key, YamlNode::string("b"));
  EXPECT_EQ(m[2].key, YamlNode::unsigned_integer(1));
  // Lookups match text keys only: the integer key 1 is not the text "1".
  EXPECT_EQ(v.find("1"), nullptr);
  ASSERT_NE(v.find("ref"), nullptr);
  EXPECT_EQ(v.find("ref")->tag(), "!Secret");
  EXPECT_EQ(v.find("ref")->untagged(), YamlNode::string("12"));  // a custom tag's scalar is text
  EXPECT_EQ(json_of(*v.find("ref")), R"({"!Secret":"12"})");
  EXPECT_EQ(json_of(*v.find("list")), R"({"!Pair":[1,2]})");
  EXPECT_EQ(json_of(v), "error: invalid type: integer `1`, expected a string key");
}

TEST(YamlTree, InsertReplacesInPlaceOrAppends) {
  auto v = parse_ok("a: 1\nb: 2\n");
  v.insert("a", YamlNode::string("x"));
  v.insert("c", YamlNode::boolean(true));
  EXPECT_EQ(json_of(v), R"({"a":"x","b":2,"c":true})");
  auto copy = v;  // deep copy, tags included
  copy.insert("t", YamlNode::tagged("!T", YamlNode::null()));
  auto again = copy;
  EXPECT_EQ(again, copy);
  EXPECT_FALSE(again == v);
}

TEST(YamlTree, TopLevelMappingRules) {
  struct Case {
    const char* text;
    const char* result;  // JSON of the mapping, or the error
  };
  const Case cases[] = {
      {"", "{}"},
      {"# only a comment\n", "{}"},
      {"~\n", "{}"},
      {"a: 1\n", R"({"a":1})"},
      {"- 1\n- 2\n", "invalid type: sequence, expected a YAML mapping"},
      {"hello\n", "invalid type: string \"hello\", expected a YAML mapping"},
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"k: !!int abc\n", "invalid value for !!int: \"abc\" at line 1 column 4"},
      {"a: [1,\n", "end of sequence flow not found at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse_yaml_mapping(c.text);
    EXPECT_EQ(v ? json_of(*v) : v.error(), c.result) << c.text;
  }
}

// A separator where no value can start is never consumed by the parser: the text must still end
// in a parse error, not in documents without end.
TEST(YamlTree, AStraySeparatorIsAParseError) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {",", "did not find expected node content at line 1 column 1"},
      {"\"a\",", "did not find expected node content at line 1 column 4"},
      {"[model, gpt],", "did not find expected node content at line 1 column 13"},
      {"- a\n,\n", "did not find expected node content at line 2 column 1"},
      {"a: 1\n...\n,", "did not find expected node content at line 3 column 1"},
      {"a: 1\n,", "end of map not found at line 2 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_yaml(c.text), ErrorIs(c.error)) << c.text;
    EXPECT_THAT(parse_yaml_mapping(c.text), ErrorIs(c.error)) << c.text;
  }
  for (const char* valid : {"a: 1\n", "- x\n", "[1, 2]\n", "{}\n", "a:\n  - 1\n  - b: 2\n"}) {
    ASSERT_TRUE(parse_yaml(valid)) << valid;
    for (const auto& text : hostile::top_level_separator_texts(valid)) {
      EXPECT_FALSE(parse_yaml(text)) << text;
    }
  }
}

TEST(YamlTree, RepeatedKeysOfEveryKind) {
  struct Case {
    const char* text;
    const char* result;  // JSON of the keys read, or the error
  };
  const Case cases[] = {
      {"1: a\n1: b\n", "duplicate entry with key 1 at line 2 column 1"},
      {"0x1: a\n1: b\n", "duplicate entry with key 1 at line 2 column 1"},
      {"0.0: a\n-0.0: b\n", "duplicate entry with key -0.0 at line 2 column 1"},
      {"!t k: a\n!t k: b\n", "duplicate entry with key k at line 2 column 1"},
      {"1: a\n'1': b\n-1: c\n1.0: d\n[1]: e\n!t 1: f\n", "6 keys"},
      {".nan: a\n.nan: b\n", "2 keys"},  // a NaN equals nothing, not even another NaN
  };
  for (const auto& c : cases) {
    auto v = parse_yaml(c.text);
    EXPECT_EQ(v ? fmt::format("{} keys", v->as_mapping().size()) : v.error(), c.result) << c.text;
  }
  auto v = parse_yaml("[1, {x: y}]: a\n[1, {x: y}]: b\n");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("duplicate entry with key ")) << v.error();
}

// One lookup per key whatever its kind: integer and sequence keys parse about as fast as text
// keys. A scan of the keys before each one made them fifteen to thirty times slower here.
TEST(YamlTree, RepeatedKeyCheckIsLinearForEveryKeyKind) {
  constexpr int kKeys = 40'000;
  auto seconds_to_parse = [](const char* key_format) {
    std::string text;
    for (int i = 0; i < kKeys; ++i) text += fmt::format(fmt::runtime(key_format), i) + ": v\n";
    auto start = std::chrono::steady_clock::now();
    auto v = parse_yaml(text);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(v && v->as_mapping().size() == kKeys) << key_format;
    return took.count();
  };
  const double text_keys = seconds_to_parse("k{}");
  for (const char* key_format : {"{}", "[{}]"}) {
    EXPECT_LT(seconds_to_parse(key_format), 5 * text_keys + 0.5) << key_format << " against text keys " << text_keys;
  }
}

TEST(YamlTree, RefusesAliasBombs) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  auto v = parse_yaml(text);
  ASSERT_THAT(v, ErrorIs("repetition limit exceeded"));
}

TEST(YamlTree, ReadsRecordsThroughTheReadingLayer) {
  auto v = parse_ok("n: '7'\n");
  auto n = read_from_yaml(*v.find("n"), read_i32);
  ASSERT_THAT(n, ErrorIs("invalid type: string \"7\", expected i32"));
  EXPECT_EQ(read_from_yaml(parse_ok("12"), read_i32), 12);
}

// Records read from YAML see through tags wherever they stand: on the whole value, on keys and on
// values at any depth. Keys that are not text still fail.
TEST(YamlTree, RecordTreeLooksThroughTagsAtEveryLevel) {
  struct Case {
    const char* text;
    const char* result;  // JSON of the record tree, or the error
  };
  const Case cases[] = {
      {"!Outer\na: !Inner {b: !Leaf [1, !Two 2]}\n", R"({"a":{"b":[1,"2"]}})"},
      {"!k name: v\n", R"({"name":"v"})"},
      {"a: !!str 5\nb: !T 5\n", R"({"a":"5","b":"5"})"},  // a custom tag's scalar stays text
      {"!T [!U {}]\n", "[{}]"},
      {"a: {1: x}\n", "error: invalid type: integer `1`, expected a string key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = yaml_to_record_tree(parse_ok(c.text));
    EXPECT_EQ(node ? node->to_json().dump() : "error: " + node.error().message, c.result);
  }
  // The plain conversion keeps tags visible.
  EXPECT_EQ(json_of(parse_ok("a: !T 1\n")), R"({"a":{"!T":"1"}})");
}

TEST(YamlTree, RecordListsFromYaml) {
  auto read_i32_list = [](std::string_view text) {
    auto r = read_record_list_from_yaml<std::int32_t>(parse_ok(text), read_i32);
    return r ? fmt::format("{}", fmt::join(*r, ",")) : "error: " + r.error();
  };
  EXPECT_EQ(read_i32_list(""), "");
  EXPECT_EQ(read_i32_list("~"), "");
  EXPECT_EQ(read_i32_list("[]"), "");
  EXPECT_EQ(read_i32_list("!L [1, 2, 3]"), "1,2,3");
  EXPECT_EQ(read_i32_list("[1, x, y]"), "error: invalid type: string \"x\", expected i32");
  EXPECT_EQ(read_i32_list("{a: 1}"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(read_i32_list("5"), "error: invalid type: integer `5`, expected a sequence");
}
