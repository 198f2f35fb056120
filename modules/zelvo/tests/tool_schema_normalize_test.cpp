/*
 * Checks the in-place rewriting of tool input schemas into a simpler form. Unions of string
 * constants become enums, then references to string enum definitions under "$defs" are replaced by
 * the definition's content, and definitions no longer reached are dropped.
 * normalize_tool_input_schema runs all of these steps on a root schema, while the smaller
 * functions such as normalize_tool_schema and schema_inline_local_ref are also called directly.
 * Each test parses JSON text, changes it and compares dumps, so the position of each key is part
 * of the expected result. The order of the steps matters, since a rewritten union can become an
 * enum definition that is then inlined.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelvo/agents/extension_manager/tool_schema_normalize.hpp"

namespace zelvo::agents {
namespace {

using nlohmann::ordered_json;

// The ordered JSON type keeps keys in the order of the text, where the default type would sort
// them and hide a moved key. Malformed text makes parse throw, so a typo in a literal fails the
// test and is not compared.
ordered_json parse(const std::string& text) { return ordered_json::parse(text); }

// Dumps keep key order, so comparing dumps checks both content and order.
void expect_same(const ordered_json& actual, const std::string& expected) {
  // The expected text is parsed and dumped as well, so the line breaks and indentation of the
  // literals do not count.
  EXPECT_EQ(actual.dump(), parse(expected).dump());
}

// ---------------------------------------------------------------------------------------------
// Key removal

struct RemovalCase {
  // Serves both as the suffix of the generated test name and as the printed form of the case, so
  // it has to be unique in the list and made of letters, digits or underscores.
  const char* name;
  const char* object;
  const char* key;
  // The return value expected from the call: true when the key was found and taken out.
  bool removed;
  // The whole value after the call. When nothing is removed it equals the input, also for a value
  // that is not an object.
  const char* expected;
};

// GoogleTest prints a parameter through this operator. Without it a failing case would be shown as
// the raw bytes of the struct, which are mostly pointers.
std::ostream& operator<<(std::ostream& out, const RemovalCase& c) { return out << c.name; }

class RemoveKeyMovingLast : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemoveKeyMovingLast, MovesTheLastKeyIntoTheGap) {
  const auto& c = GetParam();
  auto object = parse(c.object);
  // The check on the return value also performs the removal, so it has to stand before the
  // comparison of the object.
  EXPECT_EQ(remove_key_moving_last(object, c.key), c.removed);
  expect_same(object, c.expected);
}

// The removal fills the gap with the last key and does not shift the others. Taking "a" out of a,
// b, c, d puts d at the front and gives d, b, c. Taking out the last or the only key moves
// nothing. The key orders expected by the schema tests further down follow from this rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveKeyMovingLast,
    ::testing::Values(
        RemovalCase{"First", R"({"a":1,"b":2,"c":3,"d":4})", "a", true, R"({"d":4,"b":2,"c":3})"},
        RemovalCase{"Middle", R"({"a":1,"b":[2],"c":3,"d":{"x":4}})", "b", true,
                    R"({"a":1,"d":{"x":4},"c":3})"},
        RemovalCase{"Last", R"({"a":1,"b":2,"c":3})", "c", true, R"({"a":1,"b":2})"},
        RemovalCase{"Only", R"({"a":1})", "a", true, R"({})"},
        RemovalCase{"Missing", R"({"a":1,"b":2})", "z", false, R"({"a":1,"b":2})"},
        RemovalCase{"NotAnObject", R"([1,2])", "a", false, R"([1,2])"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Const-union rewrite

TEST(ToolSchemaNormalize, OneOfOfStringConstsBecomesAnEnumWithFoldedDescriptions) {
  // Only "a" has a description, so the list after "One of:" names "a" alone, while the enum still
  // takes both values. The union is the last key of "mode", so its removal moves nothing and
  // "enum" is appended after the existing "type" and "description".
  auto schema = parse(R"({
    "type": "object",
    "properties": {
      "mode": {
        "type": "string",
        "description": "Pick",
        "oneOf": [
          {"const": "a", "type": "string", "description": "first"},
          {"type": "string", "const": "b"}
        ]
      }
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "type": "object",
    "properties": {
      "mode": {"type": "string", "description": "Pick. One of: a: first", "enum": ["a", "b"]}
    }
  })");
}

// Descriptions of several alternatives are joined with "; ", each in the form "value: text", and
// the node's own text goes in front with ". " between them.
TEST(ToolSchemaNormalize, RewriteKeepsKeyOrderRules) {
  // "oneOf" goes and the last key takes its place; "type" and "enum" are new and appended; the
  // description is replaced where it stands.
  auto node = parse(R"({
    "oneOf": [
      {"const": "x", "type": "string", "description": "ex"},
      {"const": "y", "type": "string", "description": "why"}
    ],
    "title": "T",
    "description": "D"
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({
    "description": "D. One of: x: ex; y: why",
    "title": "T",
    "type": "string",
    "enum": ["x", "y"]
  })");
}

// When no alternative has a description, no "One of:" list is added and "D" stays as it is. The
// key order still changes: "anyOf" goes, "title" as the last key moves to the front, and "type"
// and "enum" follow at the end.
TEST(ToolSchemaNormalize, RewriteWithoutAlternativeDescriptionsKeepsTheOwnDescription) {
  auto node = parse(R"({
    "anyOf": [{"const": "x", "type": "string"}, {"const": "y", "type": "string"}],
    "description": "D",
    "title": "T"
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({"title": "T", "description": "D", "type": "string", "enum": ["x", "y"]})");
}

// One alternative is enough for a rewrite. With no text on the node or on the alternative, no
// "description" key is created, not even an empty one.
TEST(ToolSchemaNormalize, RewriteWithoutAnyDescriptionAddsNone) {
  auto node = parse(R"({"oneOf": [{"const": "x", "type": "string"}]})");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({"type": "string", "enum": ["x"]})");
}

// The number 7 is no usable text, so it counts as no description and the new text starts directly
// with "One of:". The key exists, however, so the text is put at its old position and not
// appended.
TEST(ToolSchemaNormalize, NonTextOwnDescriptionIsReplacedInPlace) {
  auto node = parse(R"({
    "description": 7,
    "oneOf": [{"const": "x", "type": "string", "description": "ex"}]
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({"description": "One of: x: ex", "type": "string", "enum": ["x"]})");
}

// In "anyOf" a repeated constant changes nothing about which values are valid, so it can be
// dropped. The first occurrence decides: "a" keeps its place and the description "one", and
// "again" is lost. In "oneOf" the same repetition blocks the rewrite, as the RepeatedConstInOneOf
// case shows.
TEST(ToolSchemaNormalize, AnyOfDropsRepeatedConsts) {
  auto node = parse(R"({
    "anyOf": [
      {"const": "a", "type": "string", "description": "one"},
      {"const": "b", "type": "string"},
      {"const": "a", "type": "string", "description": "again"}
    ]
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({"type": "string", "enum": ["a", "b"], "description": "One of: a: one"})");
}

// One call rewrites at most one union of a node. After "oneOf" is turned into "type" and "enum",
// the node has an "enum", and that rules out a second rewrite, so "anyOf" stays. Both constraints
// go on applying together, as they did before.
TEST(ToolSchemaNormalize, OneOfIsTriedBeforeAnyOfAndWinsOverIt) {
  auto node = parse(R"({
    "oneOf": [{"const": "a", "type": "string"}],
    "anyOf": [{"const": "b", "type": "string"}]
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({
    "anyOf": [{"const": "b", "type": "string"}],
    "type": "string",
    "enum": ["a"]
  })");
}

// The numeric constant disqualifies "oneOf", which stays untouched at its position. That failure
// does not end the attempt for the node, and "anyOf" is still rewritten.
TEST(ToolSchemaNormalize, AnyOfIsRewrittenWhenOneOfDoesNotMatch) {
  auto node = parse(R"({
    "oneOf": [{"const": 1, "type": "string"}],
    "anyOf": [{"const": "b", "type": "string"}]
  })");
  EXPECT_TRUE(normalize_tool_schema(node));
  expect_same(node, R"({
    "oneOf": [{"const": 1, "type": "string"}],
    "type": "string",
    "enum": ["b"]
  })");
}

struct UnchangedCase {
  const char* name;
  const char* schema;
};

std::ostream& operator<<(std::ostream& out, const UnchangedCase& c) { return out << c.name; }

class ConstUnionLeftAlone : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(ConstUnionLeftAlone, ReturnsFalseAndChangesNothing) {
  auto schema = parse(GetParam().schema);
  // The call works in place, so the text has to be taken beforehand. Comparing text also catches a
  // key that was only moved, which must not happen when false is returned.
  const auto before = schema.dump();
  EXPECT_FALSE(normalize_tool_input_schema(schema));
  EXPECT_EQ(schema.dump(), before);
}

// Each union case breaks one condition of the rewrite. Every alternative must be an object with a
// text "const" and the type "string", plus at most a description, because another key such as
// "title" would be lost. The node's own "type" must be absent or exactly "string", and it must
// have no "enum" yet. A constant repeated in "oneOf" matches two alternatives, so that value is
// invalid there, and an enum would wrongly accept it. A draft-03 or draft-04 root switches off the
// rewrite, and with it the pruning of the unused "E" and "U".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstUnionLeftAlone,
    ::testing::Values(
        UnchangedCase{"RepeatedConstInOneOf",
                      R"({"oneOf": [{"const": "a", "type": "string"}, {"const": "b", "type": "string"},
                                    {"const": "a", "type": "string"}]})"},
        UnchangedCase{"ElementWithoutType",
                      R"({"oneOf": [{"const": "a", "type": "string"}, {"const": "b"}]})"},
        UnchangedCase{"NodeOfTypeInteger",
                      R"({"type": "integer", "anyOf": [{"const": "a", "type": "string"}]})"},
        UnchangedCase{"NodeWithTypeList",
                      R"({"type": ["string", "null"], "anyOf": [{"const": "a", "type": "string"}]})"},
        UnchangedCase{"NodeWithEnum",
                      R"({"enum": ["z"], "anyOf": [{"const": "a", "type": "string"}]})"},
        UnchangedCase{"ElementWithExtraKey",
                      R"({"anyOf": [{"const": "a", "type": "string", "title": "A"}]})"},
        UnchangedCase{"NonTextConst", R"({"anyOf": [{"const": 1, "type": "string"}]})"},
        UnchangedCase{"ElementWithoutConst", R"({"anyOf": [{"type": "string"}]})"},
        UnchangedCase{"ElementOfTypeNumber", R"({"anyOf": [{"const": "a", "type": "number"}]})"},
        UnchangedCase{"ElementNotAnObject", R"({"anyOf": [{"const": "a", "type": "string"}, true]})"},
        UnchangedCase{"EmptyUnion", R"({"oneOf": []})"},
        UnchangedCase{"UnionNotAnArray", R"({"oneOf": {"const": "a", "type": "string"}})"},
        UnchangedCase{"Draft04Root",
                      R"({"$schema": "https://schemas.zelvo.invalid/draft-04/schema#",
                          "properties": {"p": {"oneOf": [{"const": "a", "type": "string"}]}},
                          "$defs": {"E": {"type": "string", "enum": ["x"]}, "U": {"type": "object"}}})"},
        UnchangedCase{"Draft03Root",
                      R"({"$schema": "https://schemas.zelvo.invalid/draft-03/schema#",
                          "anyOf": [{"const": "a", "type": "string"}]})"},
        UnchangedCase{"UnusedObjectDefinitionOnly",
                      R"({"type": "object", "$defs": {"Unused": {"type": "object"}}})"},
        UnchangedCase{"NotAnObject", R"(true)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A legacy "$schema" on a nested node protects that node and everything below it, here the union
// under "q". The protection does not spread to siblings, so "new" is rewritten and the call
// reports a change.
TEST(ToolSchemaNormalize, NestedLegacyDraftNodeKeepsItsUnionsButSiblingsAreRewritten) {
  auto schema = parse(R"({
    "properties": {
      "old": {"$schema": "https://schemas.zelvo.invalid/draft-04/schema#",
              "properties": {"q": {"anyOf": [{"const": "a", "type": "string"}]}}},
      "new": {"anyOf": [{"const": "b", "type": "string"}]}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {
      "old": {"$schema": "https://schemas.zelvo.invalid/draft-04/schema#",
              "properties": {"q": {"anyOf": [{"const": "a", "type": "string"}]}}},
      "new": {"type": "string", "enum": ["b"]}
    }
  })");
}

TEST(ToolSchemaNormalize, UnionsAreRewrittenInEverySubschemaPlace) {
  // The same union text is put at each place and the same enum text is expected back, so the two
  // long literals differ only where a rewrite takes place.
  const std::string u = R"({"anyOf": [{"const": "a", "type": "string"}]})";
  const std::string e = R"({"type": "string", "enum": ["a"]})";
  auto schema = parse(R"({"items": [)" + u + "," + u + R"(], "not": )" + u +
                      R"(, "allOf": [)" + u + R"(], "patternProperties": {"^x": )" + u +
                      R"(}, "definitions": {"D": )" + u + R"(}, "dependencies": {"k": )" + u + "}}");
  EXPECT_TRUE(normalize_tool_schema(schema));
  // The last value is still the union: "dependencies" is not walked as a schema place. The others
  // show both shapes, a single schema under "not" and lists or maps of schemas under "allOf",
  // "patternProperties" and "definitions".
  expect_same(schema, R"({"items": [)" + e + "," + e + R"(], "not": )" + e + R"(, "allOf": [)" +
                          e + R"(], "patternProperties": {"^x": )" + e +
                          R"(}, "definitions": {"D": )" + e + R"(}, "dependencies": {"k": )" + u +
                          "}}");
}

// ---------------------------------------------------------------------------------------------
// Subschema walk

TEST(ToolSchemaNormalize, ForEachSubschemaVisitsTheSchemaPlacesOnly) {
  // Each child carries a marker "m" that names the key it stands under, so the recorded list shows
  // which places were visited and in which order.
  auto node = parse(R"({
    "if": {"m": "if"}, "then": {"m": "then"}, "else": {"m": "else"}, "not": {"m": "not"},
    "items": [{"m": "items0"}, {"m": "items1"}], "contains": {"m": "contains"},
    "propertyNames": {"m": "propertyNames"}, "additionalItems": {"m": "additionalItems"},
    "unevaluatedItems": {"m": "unevaluatedItems"},
    "additionalProperties": {"m": "additionalProperties"},
    "unevaluatedProperties": {"m": "unevaluatedProperties"},
    "allOf": [{"m": "allOf"}], "anyOf": [{"m": "anyOf"}], "oneOf": [{"m": "oneOf"}],
    "prefixItems": [{"m": "prefixItems"}],
    "$defs": {"a": {"m": "$defs"}}, "definitions": {"a": {"m": "definitions"}},
    "properties": {"a": {"m": "properties"}}, "patternProperties": {"a": {"m": "patternProperties"}},
    "dependentSchemas": {"a": {"m": "dependentSchemas"}},
    "dependencies": {"a": {"m": "dependencies"}}, "$ref": {"m": "$ref"}, "enum": [{"m": "enum"}],
    "const": {"m": "const"}, "default": {"m": "default"}
  })");
  std::vector<std::string> seen;
  // The at() call throws when "m" is missing. Handing over a whole map such as "properties" in
  // place of its values would therefore stop the test and not pass unnoticed.
  for_each_subschema(node, [&seen](ordered_json& child) { seen.push_back(child.at("m").get<std::string>()); });
  // "dependencies", "$ref", "enum", "const" and "default" are absent here although the node has
  // them. What stands under the last three is data, and rewriting it would change which values the
  // schema accepts or suggests.
  const std::vector<std::string> expected = {
      "if", "then", "else", "not", "items0", "items1", "contains", "propertyNames",
      "additionalItems", "unevaluatedItems", "additionalProperties", "unevaluatedProperties",
      "allOf", "anyOf", "oneOf", "prefixItems", "$defs", "definitions", "properties",
      "patternProperties", "dependentSchemas"};
  EXPECT_EQ(seen, expected);
}

TEST(ToolSchemaNormalize, ForEachSubschemaChecksTheValueShape) {
  // A place counts only if its value has the fitting shape. "allOf" and "prefixItems" need a list,
  // and "properties" and "$defs" need a map, so those four yield nothing.
  auto node = parse(R"({
    "additionalProperties": false, "items": [true, {"m": 1}],
    "allOf": {"m": 2}, "prefixItems": true, "properties": [{"m": 3}], "$defs": false
  })");
  std::vector<std::string> seen;
  for_each_subschema(node, [&seen](ordered_json& child) { seen.push_back(child.dump()); });
  // Booleans are complete schemas and are visited like objects. "additionalProperties" comes
  // before "items" here, the reverse of the test above, which shows that the walk follows the
  // node's own key order and not a fixed list.
  const std::vector<std::string> expected = {"false", "true", R"({"m":1})"};
  EXPECT_EQ(seen, expected);

  // A node that is not an object has no places for subschemas, so the callback is not called and
  // nothing is thrown.
  auto scalar = ordered_json(3);
  int calls = 0;
  for_each_subschema(scalar, [&calls](ordered_json&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Predicates

TEST(ToolSchemaNormalize, LegacyDraftMarkers) {
  struct Case {
    const char* schema;
    bool legacy;
  };
  // Drafts 00 to 04 count as legacy, 06 and later do not. The short text "draft-04" is enough, so
  // no full address is needed. The marker must be text and stand under "$schema" of the value
  // itself: a list, a property that happens to be called "$schema", or a bare string does not
  // count.
  const Case cases[] = {
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-00/schema#"})", true},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-01/schema#"})", true},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-02/schema#"})", true},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-03/schema#"})", true},
      {R"({"$schema": "draft-04"})", true},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-06/schema#"})", false},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft-07/schema#"})", false},
      {R"({"$schema": "https://schemas.zelvo.invalid/draft/2020-12/schema"})", false},
      {R"({"$schema": ["draft-04"]})", false},
      {R"({"properties": {"$schema": "draft-04"}})", false},
      {R"("draft-04")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_legacy_draft(parse(c.schema)), c.legacy) << c.schema;
  }
}

TEST(ToolSchemaNormalize, InlinableEnumDefinitions) {
  struct Case {
    const char* def;
    bool inlinable;
  };
  // A definition can be copied to the place of a reference only if its type is exactly the text
  // "string" and its "enum" is a list, which may be empty. Extra keys are fine unless they are
  // "$ref", "$defs" or an identity key at any depth, as in "items" or "not". A copied "$anchor",
  // for example, would exist once for each copy.
  const Case cases[] = {
      {R"({"type": "string", "enum": ["a"]})", true},
      {R"({"description": "d", "enum": [], "type": "string", "title": "t"})", true},
      {R"({"type": "string", "enum": ["a"], "items": {"x": {"$id": 1}}})", false},
      {R"({"type": "string", "enum": ["a"], "not": [{"$anchor": "a"}]})", false},
      {R"({"type": "string", "enum": ["a"], "$dynamicAnchor": "a"})", false},
      {R"({"type": "string", "enum": ["a"], "$recursiveAnchor": true})", false},
      {R"({"type": "string", "enum": ["a"], "x": {"$schema": "s"}})", false},
      {R"({"type": "string", "enum": ["a"], "$ref": "#/$defs/B"})", false},
      {R"({"type": "string", "enum": ["a"], "$defs": {}})", false},
      {R"({"type": "string", "enum": "a"})", false},
      {R"({"type": "string"})", false},
      {R"({"type": "integer", "enum": [1]})", false},
      {R"({"type": ["string"], "enum": ["a"]})", false},
      {R"(["string"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_inlinable_enum_def(parse(c.def)), c.inlinable) << c.def;
  }
}

TEST(ToolSchemaNormalize, KeysAnywhereInside) {
  // "$id" and "x" occur here only as values, so a search for them as keys has to fail, while
  // "$anchor" is found as a key below two lists.
  const auto value = parse(R"({"a": [1, {"b": [{"$anchor": "x"}]}], "c": {"d": "$id"}})");
  EXPECT_TRUE(has_key_deep(value, "a"));
  EXPECT_TRUE(has_key_deep(value, "$anchor"));
  EXPECT_TRUE(has_key_deep(value, "d"));
  EXPECT_FALSE(has_key_deep(value, "x"));
  EXPECT_FALSE(has_key_deep(value, "$id"));
  EXPECT_FALSE(has_key_deep(parse(R"("a")"), "a"));
  EXPECT_TRUE(has_identity_keys_deep(value));
  EXPECT_FALSE(has_identity_keys_deep(parse(R"({"c": {"d": "$id"}, "e": ["$anchor"]})")));
  // The presence of the key decides, not its value, so false counts too. The search also goes
  // through directly nested lists.
  EXPECT_TRUE(has_identity_keys_deep(parse(R"([[{"$recursiveAnchor": false}]])")));
}

// ---------------------------------------------------------------------------------------------
// Reference collection

TEST(ToolSchemaNormalize, CollectDefRefReadsOneReference) {
  struct Case {
    const char* key;
    const char* value;
    // One reference can give two names, the spelling as written and the decoded one, and both are
    // recorded. "a~1b" gives "a~1b" and "a/b". They are listed in sorted order, because that is
    // how the set is read out.
    std::vector<std::string> names;
  };
  // Percent signs are decoded before the path is split, so "a%2Fb" becomes "a/b" and gives "a". In
  // "a~01" only "~0" is decoded, giving "a~1" and not "a/". Decoding that ends in invalid UTF-8
  // gives no second name: %C0%AF and %E0%80%80 are overlong, %ED%A0%80 is a surrogate,
  // %F4%90%80%80 lies above U+10FFFF, and %C3 is cut short. The fragment starts at the first "#",
  // so "a#b#/$defs/Color" has the fragment "b#/$defs/Color", which gives nothing.
  const Case cases[] = {
      {"$ref", R"("#/$defs/Color")", {"Color"}},
      {"$dynamicRef", R"("#/$defs/Color")", {"Color"}},
      {"$recursiveRef", R"("#/$defs/Color")", {"Color"}},
      {"$ref", R"("#/$defs/Color/properties/x")", {"Color"}},
      {"$ref", R"("other.json#/$defs/Color")", {"Color"}},
      {"$ref", R"("a#b#/$defs/Color")", {}},
      {"$ref", R"("#/$defs/a~1b")", {"a/b", "a~1b"}},
      {"$ref", R"("#/$defs/a~0b")", {"a~0b", "a~b"}},
      {"$ref", R"("#/$defs/a~01")", {"a~01", "a~1"}},
      {"$ref", R"("#/$defs/Col%6Fr")", {"Col%6Fr", "Color"}},
      {"$ref", R"("#/$defs/a%2Fb")", {"a", "a%2Fb"}},
      {"$ref", R"("#/%24defs/Color")", {"Color"}},
      {"$ref", R"("#/$defs/A%FF")", {"A%FF"}},
      {"$ref", R"("#/$defs/A%zz")", {"A%zz"}},
      {"$ref", R"("#/$defs/A%4zB%4")", {"A%4zB%4"}},
      {"$ref", R"("#/$defs/%C3%A9t%C3%A9")", {"%C3%A9t%C3%A9", "\u00e9t\u00e9"}},
      {"$ref", R"("#/$defs/x%C0%AF")", {"x%C0%AF"}},
      {"$ref", R"("#/$defs/x%E0%80%80")", {"x%E0%80%80"}},
      {"$ref", R"("#/$defs/x%ED%A0%80")", {"x%ED%A0%80"}},
      {"$ref", R"("#/$defs/x%F4%90%80%80")", {"x%F4%90%80%80"}},
      {"$ref", R"("#/$defs/x%F0%9F%98%80")", {"x%F0%9F%98%80", "x\U0001F600"}},
      {"$ref", R"("#/$defs/x%C3")", {"x%C3"}},
      {"$ref", R"("#/$defs/")", {""}},
      {"$ref", R"("#/definitions/Color")", {}},
      {"$ref", R"("/$defs/Color")", {}},
      {"$ref", R"(7)", {}},
      {"$id", R"("#/$defs/Color")", {}},
      {"ref", R"("#/$defs/Color")", {}},
  };
  for (const auto& c : cases) {
    // A fresh set for each case keeps the names of an earlier case out of the comparison.
    DefinitionNames names;
    collect_def_ref(c.key, parse(c.value), names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), c.names) << c.key << " " << c.value;
  }
}

TEST(ToolSchemaNormalize, CollectDefRefsWalksTheWholeValue) {
  // Unlike for_each_subschema, this walk enters every value, even the data under "enum" and the
  // unknown key "x". Reading too much only keeps a definition longer, while a missed reference
  // would let a needed one be pruned. The string under "text" looks like a reference, but its key
  // is not a reference key.
  const auto value = parse(R"({
    "$ref": "#/$defs/Top",
    "properties": {"a": {"items": [{"$ref": "#/$defs/InArray"}]}},
    "enum": [{"$dynamicRef": "#/$defs/InEnum"}],
    "x": {"y": {"$recursiveRef": "#/$defs/Deep"}},
    "text": "#/$defs/NotAReference"
  })");
  DefinitionNames names;
  collect_def_refs(value, names);
  // Sorted by name and not in document order, where "Top" would come first.
  const std::vector<std::string> expected = {"Deep", "InArray", "InEnum", "Top"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
}

// ---------------------------------------------------------------------------------------------
// Reference inlining and pruning

TEST(ToolSchemaNormalize, ReferenceToEnumDefinitionIsInlinedAndTheDefinitionDropped) {
  // "$ref" goes and "description" takes its place at the front, where the definition's text is
  // joined to the node's own with ". ". The missing "type" and "enum" follow in the definition's
  // order. "Color" is then unused, "$defs" becomes empty and is removed as a whole, and "required"
  // as the last key moves into its position.
  auto schema = parse(R"({
    "type": "object",
    "properties": {
      "color": {"$ref": "#/$defs/Color", "description": "Paint colour"}
    },
    "$defs": {"Color": {"type": "string", "enum": ["red", "green"], "description": "A colour"}},
    "required": ["color"]
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "type": "object",
    "properties": {
      "color": {"description": "Paint colour. A colour", "type": "string", "enum": ["red", "green"]}
    },
    "required": ["color"]
  })");
}

// Inlining is decided for each reference and not for each definition. "b" is replaced although "a"
// is refused, and the one remaining reference is enough to keep "E".
TEST(ToolSchemaNormalize, InliningAppendsMissingKeysInDefinitionOrder) {
  auto schema = parse(R"({
    "properties": {
      "a": {"title": "A", "$ref": "#/$defs/E", "minLength": 2, "type": "string"},
      "b": {"$ref": "#/$defs/E"}
    },
    "$defs": {"E": {"enum": ["x"], "description": "Ee", "type": "string", "title": "Def"}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  // "a" has a "title" other than the definition's, so it stays a reference, and the definition
  // stays with it. "b" takes the definition's keys in their order, "description" last.
  expect_same(schema, R"({
    "properties": {
      "a": {"title": "A", "$ref": "#/$defs/E", "minLength": 2, "type": "string"},
      "b": {"enum": ["x"], "type": "string", "title": "Def", "description": "Ee"}
    },
    "$defs": {"E": {"enum": ["x"], "description": "Ee", "type": "string", "title": "Def"}}
  })");
}

TEST(ToolSchemaNormalize, SiblingsEqualToOrMissingFromTheDefinitionDoNotConflict) {
  // "type" is equal on both sides, "minLength" does not exist in the definition, and a differing
  // "description" is no conflict. Removing "$ref" brings "description" to the front, where "Ee"
  // replaces the 5 because that is not text. Only "enum" is missing and appended.
  auto schema = parse(R"({
    "properties": {
      "a": {"$ref": "#/$defs/E", "type": "string", "minLength": 2, "description": 5}
    },
    "$defs": {"E": {"type": "string", "enum": ["x", "y"], "description": "Ee"}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"a": {"description": "Ee", "type": "string", "minLength": 2, "enum": ["x", "y"]}}
  })");
}

// With no text in the definition, "own" stays unchanged and gets no separator. The unused object
// definition "K" is pruned along with "E", so "$defs" disappears. In the
// UnusedObjectDefinitionOnly case above, with no string enum beside it, such a definition is kept.
TEST(ToolSchemaNormalize, InlinedDefinitionWithoutDescriptionKeepsTheNodesOwn) {
  auto schema = parse(R"({
    "properties": {"a": {"description": "own", "$ref": "#/$defs/E"}},
    "$defs": {"E": {"type": "string", "enum": ["x"]}, "K": {"type": "object"}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({"properties": {"a": {"description": "own", "type": "string", "enum": ["x"]}}})");
}

TEST(ToolSchemaNormalize, ReferenceOnlyDraftsInlineOnlyBareReferences) {
  // In drafts 06 and 07 the keys next to "$ref" are ignored by the standard. Inlining "described"
  // would bring its "own" text into effect, so only a reference that stands alone is replaced, and
  // the other one keeps "E" in place.
  for (const char* draft : {"https://schemas.zelvo.invalid/draft-07/schema#",
                            "https://schemas.zelvo.invalid/draft-06/schema#"}) {
    auto schema = parse(R"({"properties": {
        "described": {"$ref": "#/$defs/E", "description": "own"},
        "bare": {"$ref": "#/$defs/E"}
      },
      "$defs": {"E": {"type": "string", "enum": ["x"], "description": "Ee"}}})");
    // Assigned after parsing, "$schema" becomes the last key. The expected value gets it in the
    // same way, because the dumps are compared with their key order.
    schema["$schema"] = draft;
    EXPECT_TRUE(normalize_tool_input_schema(schema)) << draft;
    auto expected = parse(R"({"properties": {
        "described": {"$ref": "#/$defs/E", "description": "own"},
        "bare": {"type": "string", "enum": ["x"], "description": "Ee"}
      },
      "$defs": {"E": {"type": "string", "enum": ["x"], "description": "Ee"}}})");
    expected["$schema"] = draft;
    EXPECT_EQ(schema.dump(), expected.dump()) << draft;
  }
}

// With its only reference refused, the definition is still in use. Nothing is inlined or pruned,
// so the call has to report false.
TEST(ToolSchemaNormalize, Draft07ReferenceWithDescriptionIsKeptWithItsDefinition) {
  auto schema = parse(R"({
    "$schema": "https://schemas.zelvo.invalid/draft-07/schema#",
    "properties": {"color": {"$ref": "#/$defs/Color", "description": "own"}},
    "$defs": {"Color": {"type": "string", "enum": ["red"]}}
  })");
  const auto before = schema.dump();
  EXPECT_FALSE(normalize_tool_input_schema(schema));
  EXPECT_EQ(schema.dump(), before);
}

TEST(ToolSchemaNormalize, ReferencesThatAreNotInlined) {
  struct Case {
    const char* name;
    const char* property;
  };
  // Only the exact text "#/$defs/" followed by the literal name is inlined, so "%45" is refused
  // even though it decodes to "E". An "$id" or "$schema" below the root starts a new resource in
  // which "#" means that nested schema, not this root. The last two cases show that this also
  // holds for everything underneath it.
  const Case cases[] = {
      {"ConflictingSibling", R"({"$ref": "#/$defs/E", "type": "integer"})"},
      {"IntoDefinitions", R"({"$ref": "#/definitions/E"})"},
      {"ExternalDocument", R"({"$ref": "other.json#/$defs/E"})"},
      {"DeeperPointer", R"({"$ref": "#/$defs/E/enum"})"},
      {"PercentEncodedName", R"({"$ref": "#/$defs/%45"})"},
      {"NonTextReference", R"({"$ref": ["#/$defs/E"]})"},
      {"DynamicReference", R"({"$dynamicRef": "#/$defs/E"})"},
      {"NestedResourceById", R"({"$id": "https://schemas.zelvo.invalid/x", "$ref": "#/$defs/E"})"},
      {"NestedResourceBySchema", R"({"$schema": "https://schemas.zelvo.invalid/draft/2020-12/schema",
                                    "$ref": "#/$defs/E"})"},
      {"BelowNestedResource", R"({"$id": "x", "properties": {"p": {"$ref": "#/$defs/E"}}})"},
      {"BelowNestedResourceItems", R"({"$schema": "s", "items": [{"$ref": "#/$defs/E"}]})"},
  };
  for (const auto& c : cases) {
    // "p" starts as null and is then overwritten, so each case supplies only the property itself
    // and shares the same surroundings.
    auto schema = parse(R"({"properties": {"p": null}, "$defs": {"E": {"type": "string", "enum": ["x"]}}})");
    schema["properties"]["p"] = parse(c.property);
    const auto property = schema["properties"]["p"].dump();
    // The return value differs between the cases and is not checked. "#/definitions/E" names
    // nothing under "$defs", for example, so "E" is pruned and the schema does change, while the
    // property must stay the same in each case.
    normalize_tool_input_schema(schema);
    EXPECT_EQ(schema["properties"]["p"].dump(), property) << c.name;
  }
}

// Pruning does not depend on a successful inlining. The name "Missing" protects no existing
// definition, so "E" and with it "$defs" go, and the dangling reference is left as it was.
TEST(ToolSchemaNormalize, ReferencesToAnUnknownNameStayAndTheEnumIsPruned) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/Missing"}},
    "$defs": {"E": {"type": "string", "enum": ["x"]}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({"properties": {"p": {"$ref": "#/$defs/Missing"}}})");
}

// At the root "$schema" and "$id" describe the document itself, so "#" still points into it and
// the references below are inlined. The same keys on a nested node would prevent that.
TEST(ToolSchemaNormalize, RootWithSchemaKeyIsNoNestedResource) {
  auto schema = parse(R"({
    "$schema": "https://schemas.zelvo.invalid/draft/2020-12/schema",
    "$id": "https://schemas.zelvo.invalid/tool",
    "properties": {"p": {"$ref": "#/$defs/E"}},
    "$defs": {"E": {"type": "string", "enum": ["x"]}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "$schema": "https://schemas.zelvo.invalid/draft/2020-12/schema",
    "$id": "https://schemas.zelvo.invalid/tool",
    "properties": {"p": {"type": "string", "enum": ["x"]}}
  })");
}

TEST(ToolSchemaNormalize, InlineLocalRefAtTheRootAndInsideSkipped) {
  // The definitions are passed in directly, so only the inlining step runs here, without the union
  // rewrite or the pruning.
  const InlinableEnumDefs defs = {{"E", parse(R"({"type": "string", "enum": ["x"]})")}};
  {
    auto root = parse(R"({"$id": "r", "$ref": "#/$defs/E"})");
    bool changed = false;
    // The fifth argument marks the node as the root, so its "$id" does not start a nested resource
    // and the reference is replaced.
    schema_inline_local_ref(root, defs, false, changed, true, false);
    EXPECT_TRUE(changed);
    expect_same(root, R"({"$id": "r", "type": "string", "enum": ["x"]})");
  }
  {
    auto node = parse(R"({"$id": "r", "$ref": "#/$defs/E"})");
    bool changed = false;
    // The same node with that argument false is taken as a nested resource and skipped, "$id"
    // being the only cause.
    schema_inline_local_ref(node, defs, false, changed, false, false);
    EXPECT_FALSE(changed);
  }
  {
    auto node = parse(R"({"properties": {"p": {"$ref": "#/$defs/E"}}})");
    bool changed = false;
    // The last argument says that the node already lies inside a skipped resource. It is passed
    // down, so the reference under "p" stays although neither "p" nor the node has an "$id".
    schema_inline_local_ref(node, defs, false, changed, true, true);
    EXPECT_FALSE(changed);
    expect_same(node, R"({"properties": {"p": {"$ref": "#/$defs/E"}}})");
  }
  {
    // The changed flag is only ever set, never cleared.
    auto node = parse(R"({"type": "object"})");
    bool changed = true;
    schema_inline_local_ref(node, defs, false, changed, true, false);
    EXPECT_TRUE(changed);
  }
}

TEST(ToolSchemaNormalize, InlinedNodeIsNotVisitedFurther) {
  const InlinableEnumDefs defs = {
      {"E", parse(R"({"type": "string", "enum": ["x"]})")},
  };
  // After "p" is replaced, the walk does not go on into its remaining keys, so the reference under
  // "not" survives. collect_def_refs would still find the name "E" there, since it reads the whole
  // value.
  auto node = parse(R"({"properties": {"p": {"$ref": "#/$defs/E", "not": {"$ref": "#/$defs/E"}}}})");
  bool changed = false;
  schema_inline_local_ref(node, defs, false, changed, true, false);
  EXPECT_TRUE(changed);
  expect_same(node, R"({"properties": {"p": {"not": {"$ref": "#/$defs/E"}, "type": "string", "enum": ["x"]}}})");
}

// A definition with an anchor can be reached by a reference such as "#q", which does not contain
// the definition's name and so is not collected. "Anchored" is therefore kept even though its
// anchor sits deep inside a property, while "Unused" next to it goes.
TEST(ToolSchemaNormalize, DefinitionWithAnAnchorIsNeverPruned) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/E"}},
    "$defs": {
      "E": {"type": "string", "enum": ["x"]},
      "Anchored": {"type": "object", "properties": {"q": {"$anchor": "q"}}},
      "Unused": {"type": "object"}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"p": {"type": "string", "enum": ["x"]}},
    "$defs": {"Anchored": {"type": "object", "properties": {"q": {"$anchor": "q"}}}}
  })");
}

// The reference is recorded under both spellings, so "a/b" and "a~1b" are both kept and only
// "Unused" is dropped. Neither is inlined, because the text contains an escape.
TEST(ToolSchemaNormalize, EscapedReferenceIsNotInlinedButKeepsItsDefinition) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/a~1b"}},
    "$defs": {
      "a/b": {"type": "string", "enum": ["x"]},
      "Unused": {"type": "string", "enum": ["y"]},
      "a~1b": {"type": "string", "enum": ["z"]}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"p": {"$ref": "#/$defs/a~1b"}},
    "$defs": {"a/b": {"type": "string", "enum": ["x"]}, "a~1b": {"type": "string", "enum": ["z"]}}
  })");
}

// The survivors keep their relative order when definitions are pruned. Moving the last key into
// the gap left by "Other" would put "Color" first, so this step does not work like the removal of
// "$defs" itself.
TEST(ToolSchemaNormalize, PercentEncodedReferenceKeepsTheDecodedDefinition) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/Col%6Fr"}},
    "$defs": {
      "Other": {"type": "string", "enum": ["y"]},
      "Col%6Fr": {"type": "string", "enum": ["w"]},
      "Color": {"type": "string", "enum": ["x"]}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"p": {"$ref": "#/$defs/Col%6Fr"}},
    "$defs": {"Col%6Fr": {"type": "string", "enum": ["w"]}, "Color": {"type": "string", "enum": ["x"]}}
  })");
}

// What counts is whether a definition can be reached from outside "$defs". "p" leads to "A", then
// "B", then "C", and these stay. "D" has a reference, but only from "Lonely", which is itself
// unreached, so both go.
TEST(ToolSchemaNormalize, PruningFollowsReferencesBetweenDefinitions) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/A"}},
    "$defs": {
      "Drop": {"type": "string", "enum": ["z"]},
      "A": {"type": "object", "properties": {"b": {"$ref": "#/$defs/B"}}},
      "B": {"type": "array", "items": {"$ref": "#/$defs/C"}},
      "C": {"type": "object"},
      "Lonely": {"type": "object", "properties": {"d": {"$ref": "#/$defs/D"}}},
      "D": {"type": "object"}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"p": {"$ref": "#/$defs/A"}},
    "$defs": {
      "A": {"type": "object", "properties": {"b": {"$ref": "#/$defs/B"}}},
      "B": {"type": "array", "items": {"$ref": "#/$defs/C"}},
      "C": {"type": "object"}
    }
  })");
}

// "Obj" is of type "object" and stays a reference, but the walk also enters the definitions. Once
// "Mode" is copied into "Obj", nothing refers to it any more and it is pruned.
TEST(ToolSchemaNormalize, ReferenceInsideADefinitionIsInlinedToo) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/Obj"}},
    "$defs": {
      "Obj": {"type": "object", "properties": {"mode": {"$ref": "#/$defs/Mode"}}},
      "Mode": {"type": "string", "enum": ["on", "off"]}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "properties": {"p": {"$ref": "#/$defs/Obj"}},
    "$defs": {"Obj": {"type": "object", "properties": {"mode": {"type": "string", "enum": ["on", "off"]}}}}
  })");
}

// "Level" has no "enum" at first and would not qualify for inlining. The union rewrite has to run
// before, giving it a "type", an "enum" and the joined text. Inlining then adds "description"
// last, as for any node that has none of its own.
TEST(ToolSchemaNormalize, ConstUnionDefinitionIsRewrittenThenInlined) {
  auto schema = parse(R"({
    "$defs": {
      "Level": {"description": "How loud", "oneOf": [
        {"const": "low", "type": "string", "description": "quiet"},
        {"const": "high", "type": "string", "description": "loud"}
      ]}
    },
    "type": "object",
    "properties": {"level": {"$ref": "#/$defs/Level"}}
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  // "$defs" went, so the last key ("properties") took its place.
  expect_same(schema, R"({
    "properties": {"level": {"type": "string", "enum": ["low", "high"],
                             "description": "How loud. One of: low: quiet; high: loud"}},
    "type": "object"
  })");
}

// A "$ref" on the root itself keeps "Root", and the "$id" keeps "Ided" without any reference to
// it. Only "E" has neither and is dropped, which alone makes the call report a change.
TEST(ToolSchemaNormalize, DefinitionsReferencedFromTheRootOrByIdentityStay) {
  auto schema = parse(R"({
    "$ref": "#/$defs/Root",
    "$defs": {
      "Root": {"type": "object"},
      "E": {"type": "string", "enum": ["x"]},
      "Ided": {"$id": "https://schemas.zelvo.invalid/ided", "type": "object"}
    }
  })");
  EXPECT_TRUE(normalize_tool_input_schema(schema));
  expect_same(schema, R"({
    "$ref": "#/$defs/Root",
    "$defs": {"Root": {"type": "object"}, "Ided": {"$id": "https://schemas.zelvo.invalid/ided", "type": "object"}}
  })");
}

// The conflicting "type" keeps the reference, and the reference keeps "E". Having an inlinable
// definition is not in itself a change.
TEST(ToolSchemaNormalize, NothingToPruneReportsNoChange) {
  auto schema = parse(R"({
    "properties": {"p": {"$ref": "#/$defs/E", "type": "integer"}},
    "$defs": {"E": {"type": "string", "enum": ["x"]}}
  })");
  const auto before = schema.dump();
  EXPECT_FALSE(normalize_tool_input_schema(schema));
  EXPECT_EQ(schema.dump(), before);
}

// With a list under "$defs" there are no names to look up, so nothing is inlined, and the list is
// neither pruned nor removed.
TEST(ToolSchemaNormalize, DefsThatIsNotAnObjectIsLeftAlone) {
  auto schema = parse(R"({"properties": {"p": {"$ref": "#/$defs/E"}}, "$defs": [{"type": "string", "enum": ["x"]}]})");
  const auto before = schema.dump();
  EXPECT_FALSE(normalize_tool_input_schema(schema));
  EXPECT_EQ(schema.dump(), before);
}

}  // namespace
}  // namespace zelvo::agents
