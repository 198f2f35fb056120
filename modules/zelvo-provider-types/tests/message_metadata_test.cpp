/*
 * Pins down the exact JSON and YAML forms of the message metadata, inference and usage records,
 * and the exact error text for input they refuse. The tables pair an input with either the record
 * written again in compact form or the error string, so one string comparison covers both
 * outcomes. Records go through several routes: JSON text, a parsed JSON value, a YAML node and the
 * direct text reader message_metadata_from_json. These must agree, apart from the position that
 * only errors from JSON text carry. The tests that damage input share the sample kHostileMetadata,
 * whose key order doubles as the order of the array form.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

#include "testing/common/hostile_inputs.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

using namespace zelvo_provider_types;
using zelvo_common::read_from_text;

namespace {
// Folds the outcome into one string so that a table can hold accepted and refused inputs side by
// side. The error keeps its line and column here, unlike in the tables that also read from a
// parsed value.
std::string metadata_error(std::string_view text) {
  auto r = read_from_text(text, read_message_metadata);
  return r ? std::string("ok") : r.error();
}
std::string usage_error(std::string_view text) {
  auto r = read_from_text(text, read_message_usage);
  return r ? std::string("ok") : r.error();
}
}  // namespace

// The two visibility flags are written even at their defaults, while the other members disappear
// when they are unset, false or empty. Keys follow a fixed order rather than the order of
// assignment: steer is set before inference below, yet is written after it.
TEST(MessageMetadata, DefaultAndOmissions) {
  MessageMetadata m;
  EXPECT_EQ(to_compact_json(m), R"({"userVisible":true,"agentVisible":true})");
  // An engaged but empty map is a different state from no map at all: it is written as {} and not
  // left out. A writer that tested only for emptiness would lose this difference.
  m.operations.emplace();
  EXPECT_EQ(to_compact_json(m), R"({"userVisible":true,"agentVisible":true,"operations":{}})");
  m.steer = true;
  m.operation_logs = {"a"};
  // The unset third member leaves no resolvedModel key behind, not even a null one. The usage
  // record that follows has no member set and still appears as {}, because its presence alone
  // carries meaning.
  m.inference = InferenceMetadata{"openai", "gpt-4o", std::nullopt, "s1"};
  m.usage = MessageUsage{};
  EXPECT_EQ(to_compact_json(m),
            R"({"userVisible":true,"agentVisible":true,"inference":{"provider":"openai","requestedModel":"gpt-4o",)"
            R"("providerSessionId":"s1"},"steer":true,"usage":{},"operationLogs":["a"],"operations":{}})");
}

// Positions are part of the contract. A bad value is reported at its last character: the null of
// steer ends at column 52. A missing field is reported at the closing brace of the record that
// lacks it, so the nested inference record gives column 68 and not the end of the text.
TEST(MessageMetadata, ReadingRules) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Null is accepted for usage and inference, which may be absent, but refused for steer and
  // operationLogs, which merely have defaults. Unknown keys are skipped. The duplicate is reported
  // at column 33, the end of the second key, so its value plays no part in the error.
  const Case cases[] = {
      {R"({"userVisible":true,"agentVisible":false})", "ok"},
      {R"({"agentVisible":true})", "missing field `userVisible` at line 1 column 21"},
      {R"({"userVisible":true,"agentVisible":true,"steer":null})", "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"userVisible":true,"agentVisible":true,"usage":null,"inference":null,"other":[1]})", "ok"},
      {R"({"userVisible":true,"agentVisible":true,"operationLogs":null})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"userVisible":true,"agentVisible":true,"inference":{"provider":"p"}})",
       "missing field `requestedModel` at line 1 column 68"},
      {R"({"userVisible":true,"userVisible":true,"agentVisible":true})", "duplicate field `userVisible` at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_error(c.text), c.result) << c.text;
}

// Names inside operations are data and not fields, so a repeated name is no error here, in
// contrast to a repeated member of the record. The later state replaces the earlier one whole
// instead of being merged: b ends as {"n":[3],"z":null}. A null inside a state is kept.
TEST(MessageMetadata, OperationsAreSortedAndLastWins) {
  auto m = read_from_text(
      R"({"userVisible":true,"agentVisible":true,"operations":{"b":{"n":1},"a":{},"b":{"n":[3],"z":null}}})",
      read_message_metadata);
  ASSERT_TRUE(m) << m.error();
  // The map orders the names, so a is written before b although b came first in the input.
  EXPECT_EQ(to_compact_json(*m),
            R"({"userVisible":true,"agentVisible":true,"operations":{"a":{},"b":{"n":[3],"z":null}}})");
}

// What each input reads as (its written form) or the error, the same from JSON text (without
// the position) and from a parsed JSON value.
TEST(MessageMetadata, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* result;
  };
  // The array form needs its first three elements, even if the third is null; from the fourth on,
  // trailing elements may be left off. The length error still names the full 9 elements. A null in
  // fourth place is refused just as it is under the key outputTokenLimitReached.
  const Case cases[] = {
      {R"({"userVisible":true,"agentVisible":false})", R"({"userVisible":true,"agentVisible":false})"},
      {R"({"agentVisible":true})", "missing field `userVisible`"},
      {R"({})", "missing field `userVisible`"},
      {R"({"userVisible":true})", "missing field `agentVisible`"},
      {R"({"user_visible":true,"agent_visible":true})", "missing field `userVisible`"},
      {R"({"UserVisible":true,"userVisible":true,"agentVisible":true,"x":{"a":[1,{"b":null}]},"y":[{}]})",
       R"({"userVisible":true,"agentVisible":true})"},
      {R"({"userVisible":true,"agentVisible":true,"inference":null,"usage":null,"operations":null})",
       R"({"userVisible":true,"agentVisible":true})"},
      {R"({"userVisible":true,"agentVisible":true,"steer":null})", "invalid type: null, expected a boolean"},
      {R"({"userVisible":true,"agentVisible":true,"operationLogs":null})", "invalid type: null, expected a sequence"},
      {R"({"userVisible":true,"agentVisible":true,"operations":{"op":"x"}})",
       R"(invalid type: string "x", expected a map)"},
      {R"({"userVisible":true,"agentVisible":true,"operations":{"op":null}})", "invalid type: null, expected a map"},
      {R"({"userVisible":true,"agentVisible":true,"operations":{"op":[]}})", "invalid type: sequence, expected a map"},
      {R"({"userVisible":true,"agentVisible":true,"operations":{"op":{}}})",
       R"({"userVisible":true,"agentVisible":true,"operations":{"op":{}}})"},
      {R"({"userVisible":true,"agentVisible":true,"operations":[]})", "invalid type: sequence, expected a map"},
      // the first bad value in document order wins, before any missing field
      {R"({"steer":1,"userVisible":"yes"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"operationLogs":[1],"agentVisible":true})", "invalid type: integer `1`, expected a string"},
      {R"({"agentVisible":true,"inference":{"provider":"p"}})", "missing field `requestedModel`"},
      {R"({"userVisible":true,"agentVisible":true,"usage":{"costSource":"guessed"}})",
       "unknown variant `guessed`, expected `provider_reported` or `estimated`"},
      // the array form: the first three elements must stand
      {R"([true,true,null])", R"({"userVisible":true,"agentVisible":true})"},
      {R"([false,true,{"provider":"p","requestedModel":"m"},true,false,true,{"cost":1.5},["log"],{"op":{"k":1}}])",
       R"({"userVisible":false,"agentVisible":true,"inference":{"provider":"p","requestedModel":"m"},)"
       R"("outputTokenLimitReached":true,"turnContext":true,"usage":{"cost":1.5},"operationLogs":["log"],)"
       R"("operations":{"op":{"k":1}}})"},
      {R"([true,false,null,true])", R"({"userVisible":true,"agentVisible":false,"outputTokenLimitReached":true})"},
      {R"([true,true])", "invalid length 2, expected struct MessageMetadata with 9 elements"},
      {R"([true])", "invalid length 1, expected struct MessageMetadata with 9 elements"},
      {R"([])", "invalid length 0, expected struct MessageMetadata with 9 elements"},
      {R"([true,true,null,false,false,false,null,[],null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"([true,true,null,null])", "invalid type: null, expected a boolean"},
      {R"(["true",true,null])", R"(invalid type: string "true", expected a boolean)"},
      {R"(true)", "invalid type: boolean `true`, expected struct MessageMetadata"},
      {R"(null)", "invalid type: null, expected struct MessageMetadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A parsed value has no line or column, so the expected strings in the table carry none and
    // are compared directly.
    auto from_value = zelvo_common::read_from_value(nlohmann::ordered_json::parse(c.json), read_message_metadata);
    EXPECT_EQ(from_value ? to_compact_json(*from_value) : from_value.error(), c.result);
    auto from_text = read_from_text(c.json, read_message_metadata);
    std::string text_result = from_text ? to_compact_json(*from_text) : from_text.error();
    // Cuts the position off so that the same table serves both routes. This works because no
    // expected result contains " at line " itself; a new case with that phrase in its data would
    // be cut short.
    if (auto at = text_result.find(" at line "); at != std::string::npos) text_result.erase(at);
    // Text knows where the record ends: extra values are characters after it.
    const bool extra = std::string_view(c.result).ends_with("fewer elements in array");
    // A parsed array knows its length up front and reports 10 elements. The text reader has its
    // record complete after the ninth and reports the next one as trailing characters, so this
    // single kind of case needs a different expectation.
    EXPECT_EQ(text_result, extra ? std::string("trailing characters") : std::string(c.result));
  }
}

// The repeat is refused whether or not the two values agree. A parsed JSON value could not show
// this, since it holds one value for each key.
TEST(MessageMetadata, DuplicateKeysInTextAreRefused) {
  for (const char* text : {R"({"userVisible":true,"agentVisible":true,"steer":true,"steer":true})",
                           R"({"userVisible":true,"agentVisible":true,"steer":false,"steer":true})"}) {
    // The prefix stops after the first digit of the column because the cases differ in the second:
    // the repeated key ends at column 60 after true and at column 61 after the one character
    // longer false.
    EXPECT_TRUE(metadata_error(text).starts_with("duplicate field `steer` at line 1 column 6")) << text;
  }
}

// Equality is checked on the records and not on their text, so a member that the writer dropped or
// the reader ignored shows up as a difference from the original.
TEST(MessageMetadata, WrittenFormReadsBackUnchanged) {
  MessageMetadata full;
  full.user_visible = false;
  full.inference = InferenceMetadata{"openai", "gpt-4o", "gpt-4o-2024", "s1"};
  full.output_token_limit_reached = true;
  full.steer = true;
  full.turn_context = true;
  full.usage = MessageUsage{.input_tokens = 1, .cost = 0.25, .cost_source = CostSource::Estimated, .is_compaction = true};
  full.operation_logs = {"a", "b"};
  // The states are objects because the reader refuses other kinds at this level. The names are
  // given as z then a, but the map holds them sorted, so the written order does not depend on this
  // list.
  full.operations = std::map<std::string, nlohmann::ordered_json>{{"z", nlohmann::ordered_json::object()},
                                                                  {"a", {{"k", {1, 2}}}}};
  // Runs both ends of the range: the default record, where nearly everything is omitted, and one
  // with its members set away from their defaults.
  for (const auto& m : {MessageMetadata{}, full}) {
    SCOPED_TRACE(to_compact_json(m));
    // Comparing the read result with a plain record is false when the read failed, so no separate
    // success check is needed. The indented form also proves that whitespace between tokens does
    // not matter.
    EXPECT_EQ(read_from_text(to_pretty_json(m), read_message_metadata), m);
    EXPECT_EQ(zelvo_common::read_from_value(to_json_value(m), read_message_metadata), m);
    EXPECT_EQ(zelvo_common::read_record_from_yaml(zelvo_common::to_yaml_value(m), read_message_metadata_yaml), m);
  }
  EXPECT_EQ(to_compact_json(MessageMetadata{}), R"({"userVisible":true,"agentVisible":true})");
}

// YAML takes the mapping form only; an empty node is an empty mapping.
TEST(MessageMetadata, YamlReadsMappingsOnly) {
  struct Case {
    const char* yaml;
    const char* result;
  };
  // An empty node counts as null for a member: inference and operations accept it as absent, while
  // steer and an operation's state refuse it. Only at the top does it stand for an empty mapping,
  // which then lacks userVisible. Quotes matter as well, since 'true' is a string and not a
  // boolean.
  const Case cases[] = {
      {"userVisible: true\nagentVisible: false\n", R"({"userVisible":true,"agentVisible":false})"},
      {"userVisible: true\nagentVisible: true\ninference:\nusage: ~\noperations:\nother: [1]\n",
       R"({"userVisible":true,"agentVisible":true})"},
      {"userVisible: true\nagentVisible: true\noperations:\n  op: {a: [1]}\n",
       R"({"userVisible":true,"agentVisible":true,"operations":{"op":{"a":[1]}}})"},
      {"userVisible: true\nagentVisible: true\noperations:\n  op:\n", "invalid type: null, expected a map"},
      {"userVisible: true\nagentVisible: true\nsteer:\n", "invalid type: null, expected a boolean"},
      {"userVisible: 'true'\nagentVisible: true\n", R"(invalid type: string "true", expected a boolean)"},
      {"", "missing field `userVisible`"},
      {"~", "missing field `userVisible`"},
      {"userVisible: true\n", "missing field `agentVisible`"},
      {"[true, true, ~]\n", "invalid type: sequence, expected struct MessageMetadata"},
      {"visible\n", R"(invalid type: string "visible", expected struct MessageMetadata)"},
      {"5\n", "invalid type: integer `5`, expected struct MessageMetadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = zelvo_common::parse_yaml(c.yaml);
    // Syntax errors belong to the parser and would make the record's result meaningless, so a
    // document that does not parse ends the test here, before it is dereferenced.
    ASSERT_TRUE(doc) << doc.error();
    auto r = zelvo_common::read_record_from_yaml(*doc, read_message_metadata_yaml);
    EXPECT_EQ(r ? to_compact_json(*r) : r.error(), c.result);
  }
}

namespace {

// Where the metadata takes a value of another kind: null for the optional members and the
// optional members of its nested records, and anything at all inside an operation's state.
bool metadata_member_accepts(const std::string& path, zelvo_testing::hostile::Kind kind) {
  // Members missing from this set, such as steer or inference.provider, must refuse null. When a
  // member becomes optional in the reader, its path has to be added here, or the hostile input
  // checks will expect a refusal.
  static const std::set<std::string> nullable = {
      "inference",        "usage",           "operations",          "inference.resolvedModel",
      "inference.providerSessionId", "usage.inputTokens", "usage.outputTokens", "usage.totalTokens",
      "usage.cacheReadTokens", "usage.cacheWriteTokens", "usage.cost", "usage.costSource",
      "usage.elapsedMs",  "usage.timeToFirstTokenMs"};
  // The trailing dot matters. The path operations.op itself does not match, so a state that is not
  // a map must still be refused, while a path below it, such as operations.op.k, may hold
  // anything.
  if (path.starts_with("operations.op.")) return true;
  return kind == zelvo_testing::hostile::Kind::Null && nullable.contains(path);
}

// The array form's places by the names of the members they stand for.
bool metadata_element_accepts(const std::string& path, zelvo_testing::hostile::Kind kind) {
  // The index in an array path selects from this list, so its order must equal the order of
  // elements in the array form.
  static const std::array<const char*, 9> keys = {"userVisible", "agentVisible", "inference",
                                                  "outputTokenLimitReached", "steer", "turnContext",
                                                  "usage", "operationLogs", "operations"};
  const auto close = path.find(']');
  // Splits a path such as "[6].cost": the bracket closes at index 2, the text between gives 6, and
  // keys.at(6) is usage. Joined with the rest this becomes "usage.cost", which the object form's
  // rule can judge. A bare "[2]" has an empty rest and becomes "inference".
  const std::size_t index = std::stoul(path.substr(1, close - 1));
  return metadata_member_accepts(keys.at(index) + path.substr(close + 1), kind);
}

// Holds a value for each path that may be null, so those places exist to be replaced. The keys
// must stay in the order of the array form, because the tests build that form by taking the values
// one after another.
const char* const kHostileMetadata =
    R"({"userVisible":true,"agentVisible":false,)"
    R"("inference":{"provider":"p","requestedModel":"m","resolvedModel":"r","providerSessionId":"s"},)"
    R"("outputTokenLimitReached":true,"steer":true,"turnContext":true,)"
    R"("usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"cacheReadTokens":0,"cacheWriteTokens":0,)"
    R"("cost":0.5,"costSource":"estimated","elapsedMs":10,"timeToFirstTokenMs":5,"isCompaction":true},)"
    R"("operationLogs":["a"],"operations":{"op":{"k":[1]}}})";

}  // namespace

// Drives the object form, the array form and YAML through the shared hostile input checks. The
// acceptance functions tell those checks where a replaced value is legitimate, so that a
// successful read there is not taken for an error.
TEST(MessageMetadata, HostileInputIsRefusedOrReadNeverMisread) {
  namespace hostile = zelvo_testing::hostile;
  const auto object_form = nlohmann::ordered_json::parse(kHostileMetadata);
  // ordered_json keeps keys in the order they were parsed, which makes this plain copy of the
  // values a valid array form. Only the outer record changes: inference and usage stay objects
  // inside it, so paths such as "[2].provider" still name their members.
  nlohmann::ordered_json array_form = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object_form.items()) array_form.push_back(value);

  auto from_text = [](std::string_view text) { return read_from_text(text, read_message_metadata); };
  auto from_value = [](const nlohmann::ordered_json& v) {
    return zelvo_common::read_from_value(v, read_message_metadata);
  };
  auto from_yaml = [](const zelvo_common::YamlNode& v) {
    return zelvo_common::read_record_from_yaml(v, read_message_metadata_yaml);
  };
  // Turns a JSON value into a YAML node first, so the kind and depth checks can be reused for the
  // YAML reader. There is no YAML run of the array form, because that reader takes mappings only.
  auto from_yaml_value = [&](const nlohmann::ordered_json& v) { return from_yaml(zelvo_common::json_to_yaml(v)); };

  hostile::expect_json_text_limits(object_form, from_text);
  hostile::expect_wrong_kinds_handled(object_form, from_value, metadata_member_accepts);
  hostile::expect_deep_values_handled(object_form, from_value, metadata_member_accepts);

  hostile::expect_json_text_limits(array_form, from_text);
  hostile::expect_wrong_kinds_handled(array_form, from_value, metadata_element_accepts);
  hostile::expect_deep_values_handled(array_form, from_value, metadata_element_accepts);

  hostile::expect_yaml_text_limits(object_form, from_yaml);
  hostile::expect_wrong_kinds_handled(object_form, from_yaml_value, metadata_member_accepts);
  hostile::expect_deep_values_handled(object_form, from_yaml_value, metadata_member_accepts);
}

// Token counts are signed 32-bit and times are unsigned 64-bit. An integer outside the range is an
// invalid value, while a number with a fraction part is an invalid type, even 12.0.
TEST(MessageUsage, NumberRules) {
  struct Case {
    const char* text;
    const char* result;
  };
  // 2147483647 is the largest accepted count and one more is refused at column 25, its last digit.
  // The leniency runs one way: cost takes the integer 3, but a count does not take 12.0. Names of
  // cost sources are case-sensitive.
  const Case cases[] = {
      {R"({"inputTokens":2147483647})", "ok"},
      {R"({"inputTokens":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"inputTokens":-5})", "ok"},
      {R"({"inputTokens":12.5})", "invalid type: floating point `12.5`, expected i32 at line 1 column 19"},
      {R"({"inputTokens":12.0})", "invalid type: floating point `12.0`, expected i32 at line 1 column 19"},
      {R"({"elapsedMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"elapsedMs":0,"cost":3})", "ok"},
      {R"({"costSource":"Estimated"})",
       "unknown variant `Estimated`, expected `provider_reported` or `estimated` at line 1 column 25"},
      {R"({"isCompaction":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"inputTokens":1,"inputTokens":1})", "duplicate field `inputTokens` at line 1 column 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.text), c.result) << c.text;
}

TEST(MessageUsage, RoundTripAndCostForms) {
  auto u = read_from_text(R"({"inputTokens":-5,"cost":3,"costSource":"estimated","isCompaction":true})", read_message_usage);
  ASSERT_TRUE(u);
  // The cost was read from the integer 3 and comes back as 3.0, so the text may change over a
  // round trip although the value does not.
  EXPECT_EQ(to_compact_json(*u), R"({"inputTokens":-5,"cost":3.0,"costSource":"estimated","isCompaction":true})");
  MessageUsage only_flag;
  only_flag.is_compaction = true;
  EXPECT_EQ(to_compact_json(only_flag), R"({"isCompaction":true})");
  MessageUsage nan_cost;
  // JSON has no notation for NaN, so it is written as null, and null reads as no cost. This is the
  // one value here that does not survive a round trip: a cost that was set comes back unset.
  nan_cost.cost = std::nan("");
  auto written = to_compact_json(nan_cost);
  EXPECT_EQ(written, R"({"cost":null})");
  auto back = read_from_text(written, read_message_usage);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->cost.has_value());
}

// Unlike MessageUsage, this record keeps its unset members and writes them as null, under
// snake_case keys.
TEST(Usage, WritesAllKeysWithNulls) {
  EXPECT_EQ(to_compact_json(Usage{}),
            R"({"input_tokens":null,"output_tokens":null,"total_tokens":null,"cache_read_input_tokens":null,)"
            R"("cache_write_input_tokens":null})");
  // The values are positional, so the 5 after the unset fourth member is cache_write_input_tokens.
  // The gap in the middle would expose a reader that shifted later values forward.
  Usage u{10, 20, 30, std::nullopt, 5};
  auto back = read_from_text(to_compact_json(u), read_usage);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
}

namespace {

// Reads from a parsed value, so errors come without a position. The JSON must be well formed,
// because nlohmann's parse throws on bad syntax and would not return an error string.
template <class F>
std::string value_result(const char* json, F read) {
  auto r = zelvo_common::read_from_value(nlohmann::ordered_json::parse(json), read);
  return r ? to_compact_json(*r) : r.error();
}

}  // namespace

// Every record reports the first bad value in document order, before a bad value of a member
// declared earlier that stands later, and before any missing member.
TEST(MessageMetadataRecords, FirstBadValueInDocumentOrderWins) {
  using Reader = std::string (*)(const char*);
  // The readers return different record types. Wrapping each in a lambda without captures gives
  // them one function pointer type, which lets a single table mix them.
  const Reader inference = [](const char* json) { return value_result(json, read_inference_metadata); };
  const Reader usage = [](const char* json) { return value_result(json, read_message_usage); };
  const Reader tokens = [](const char* json) { return value_result(json, read_usage); };
  const Reader metadata = [](const char* json) { return value_result(json, read_message_metadata); };
  struct Case {
    Reader read;
    const char* json;
    const char* error;
  };
  // In the second case provider is declared before providerSessionId and is bad too, yet the
  // reported integer is 1, because that value stands first in the input. Missing fields are looked
  // at last, in declaration order: provider is named in the third case, and requestedModel only
  // once provider is there.
  const Case cases[] = {
      {inference, R"({"requestedModel":5})", "invalid type: integer `5`, expected a string"},
      {inference, R"({"providerSessionId":1,"provider":2})", "invalid type: integer `1`, expected a string"},
      {inference, R"({"resolvedModel":null,"requestedModel":"m"})", "missing field `provider`"},
      {inference, R"({"provider":"p"})", "missing field `requestedModel`"},
      {usage, R"({"outputTokens":"x","inputTokens":"y"})", R"(invalid type: string "x", expected i32)"},
      {usage, R"({"isCompaction":1,"cost":"x"})", "invalid type: integer `1`, expected a boolean"},
      {usage, R"({"timeToFirstTokenMs":-1,"costSource":"guessed"})", "invalid value: integer `-1`, expected u64"},
      {tokens, R"({"total_tokens":"x","input_tokens":"y"})", R"(invalid type: string "x", expected i32)"},
      {tokens, R"({"cache_write_input_tokens":1.5,"output_tokens":true})",
       "invalid type: floating point `1.5`, expected i32"},
      {metadata, R"({"inference":{"requestedModel":5}})", "invalid type: integer `5`, expected a string"},
      {metadata, R"({"usage":{"elapsedMs":"1"},"userVisible":true})", R"(invalid type: string "1", expected u64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
  // Repeats one nested case from text to fix the position: the 5 is the 32nd character, counted
  // from the start of the whole text and not of the inner record.
  EXPECT_EQ(read_from_text(R"({"inference":{"requestedModel":5}})", read_message_metadata).error(),
            "invalid type: integer `5`, expected a string at line 1 column 32");
}

// Like every JSON record, the four records also read as the array of their values in key order;
// a member may be left off the end only where it has a default.
TEST(MessageMetadataRecords, ArrayForm) {
  using Reader = std::string (*)(const char*);
  const Reader inference = [](const char* json) { return value_result(json, read_inference_metadata); };
  const Reader usage = [](const char* json) { return value_result(json, read_message_usage); };
  const Reader tokens = [](const char* json) { return value_result(json, read_usage); };
  struct Case {
    Reader read;
    const char* json;
    const char* result;
  };
  // An optional member is not one with a default: inference refuses two elements although its last
  // two may be null. Usage with nine elements passes because isCompaction, the tenth, defaults to
  // false, whereas one element is too few.
  const Case cases[] = {
      {tokens, "[1,2,3,null,null]",
       R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_input_tokens":null,)"
       R"("cache_write_input_tokens":null})"},
      {tokens, "[1,2]", "invalid length 2, expected struct Usage with 5 elements"},
      {tokens, "[]", "invalid length 0, expected struct Usage with 5 elements"},
      {tokens, "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {tokens, R"([1,"2",3,4,5])", R"(invalid type: string "2", expected i32)"},
      {tokens, "null", "invalid type: null, expected struct Usage"},
      {tokens, "7", "invalid type: integer `7`, expected struct Usage"},
      {inference, R"(["p","m",null,"s"])", R"({"provider":"p","requestedModel":"m","providerSessionId":"s"})"},
      {inference, R"(["p","m"])", "invalid length 2, expected struct InferenceMetadata with 4 elements"},
      {usage, "[1,null,null,null,null,2.5,\"estimated\",null,7]",
       R"({"inputTokens":1,"cost":2.5,"costSource":"estimated","timeToFirstTokenMs":7})"},
      {usage, "[1,null,null,null,null,null,null,null,null,true]", R"({"inputTokens":1,"isCompaction":true})"},
      {usage, "[1]", "invalid length 1, expected struct MessageUsage with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.result) << c.json;
  // From text the sixth value is reported where it stands, at column 12, in place of the length
  // error that a parsed array gives.
  EXPECT_EQ(read_from_text("[1,2,3,4,5,6]", read_usage).error(), "trailing characters at line 1 column 12");
}

// Each record written (compact, indented, as a value and as YAML) reads back equal.
TEST(MessageMetadataRecords, WrittenRecordsReadBackEqual) {
  const InferenceMetadata inferences[] = {{"p", "m", std::nullopt, std::nullopt}, {"p", "m", "r", "s"}};
  // The third record sits on the limits: 2147483647 and -2147483647 - 1 bound the signed 32-bit
  // range, and 18446744073709551615 is the largest unsigned 64-bit value, which a detour through
  // double would round. 0.1 has no exact binary form, so the digits written must be enough to
  // restore the same double.
  const MessageUsage usages[] = {
      {},
      {.is_compaction = true},
      {1, -2, 2147483647, -2147483647 - 1, 0, 0.1, CostSource::ProviderReported, 18446744073709551615ull, 0, true},
      {.cost = 3.0, .cost_source = CostSource::Estimated}};
  const Usage tokens[] = {{}, {10, 20, 30, std::nullopt, 5}, {-1, 0, 1, 2, 3}};
  MessageMetadata full;
  full.agent_visible = false;
  full.inference = inferences[1];
  full.output_token_limit_reached = true;
  full.turn_context = true;
  full.usage = usages[2];
  full.operation_logs = {"a"};
  full.operations = std::map<std::string, nlohmann::ordered_json>{{"op", {{"k", {1, nullptr}}}}};
  // Kept apart from the default record because an empty map and an absent one must remain
  // distinguishable after reading back, in YAML as well as in JSON.
  MessageMetadata empty_operations;
  empty_operations.operations.emplace();
  const MessageMetadata metadatas[] = {{}, full, empty_operations};

  // Takes the reader as a parameter so that one body serves records of different types; the
  // matching writers are chosen by overload on the record.
  auto check = [](const auto& record, auto read) {
    SCOPED_TRACE(to_compact_json(record));
    EXPECT_EQ(read_from_text(to_compact_json(record), read), record);
    EXPECT_EQ(read_from_text(to_pretty_json(record), read), record);
    EXPECT_EQ(zelvo_common::read_from_value(to_json_value(record), read), record);
  };
  for (const auto& r : inferences) check(r, read_inference_metadata);
  for (const auto& r : usages) check(r, read_message_usage);
  for (const auto& r : tokens) check(r, read_usage);
  for (const auto& r : metadatas) {
    check(r, read_message_metadata);
    // Goes through actual YAML text, so quoting and layout are covered too, where the earlier
    // round trip hands the node straight to the reader.
    auto yaml = zelvo_common::write_yaml(zelvo_common::to_yaml_value(r));
    ASSERT_TRUE(yaml) << yaml.error();
    auto doc = zelvo_common::parse_yaml(*yaml);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(zelvo_common::read_record_from_yaml(*doc, read_message_metadata_yaml), r) << *yaml;
  }
}

// Stored metadata is read straight from its text: whatever it gives, values and errors, is what
// the tree's reader gives, for the object and the array form, every truncation, single-byte
// changes everywhere and nesting past the limit.
TEST(MessageMetadata, FromTextReadsAsThroughTheTree) {
  // This route is the reference. Its results are compared whole, including the position in the
  // error, so the direct reader must fail at the same character and with the same words.
  auto through_tree = [](std::string_view text) { return read_from_text(text, read_message_metadata); };
  const auto object_form = nlohmann::ordered_json::parse(kHostileMetadata);
  nlohmann::ordered_json array_form = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object_form.items()) array_form.push_back(value);
  for (const auto& form : {object_form, array_form}) {
    const std::string text = form.dump();
    // Makes sure the undamaged sample reads successfully. The comparisons that follow also hold
    // when both readers fail alike, so without this check a sample that had become invalid would
    // go unnoticed.
    ASSERT_TRUE(message_metadata_from_json(text).has_value()) << text;
    EXPECT_EQ(message_metadata_from_json(text), through_tree(text));
    // Tries each proper prefix, starting from the empty text, so the input ends inside every kind
    // of token the sample contains: keys, strings, numbers, literals and between brackets.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      ASSERT_EQ(message_metadata_from_json(text.substr(0, cut)), through_tree(text.substr(0, cut))) << cut;
    }
    // Mostly characters with a meaning in JSON syntax, so a change tends to alter the structure or
    // the kind of a value. The byte 0x80 is there because it cannot stand alone in UTF-8.
    const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', '.', 'e', 'x', '\\', ' ', '\x80'};
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (char r : replacements) {
        std::string changed = text;
        changed[i] = r;
        // Stops at the first difference, since one fault in the reader could otherwise fail for
        // thousands of changed texts. Where the replacement equals the character already there,
        // the text is simply read once more.
        ASSERT_EQ(message_metadata_from_json(changed), through_tree(changed)) << changed;
      }
    }
    zelvo_testing::hostile::expect_json_text_limits(form, message_metadata_from_json);
  }
  // Inputs that changing one byte of the sample does not reach: a count one past the limit, a
  // negative zero, 1e-400, which is too small for a double, a repeated operation name, a nested
  // record in array form that is too short, and an object in place of a cost source name.
  const char* const others[] = {
      R"({"userVisible":true,"agentVisible":true,"usage":{"inputTokens":2147483648}})",
      R"({"userVisible":true,"agentVisible":true,"usage":{"inputTokens":-0,"cost":1e-400,"elapsedMs":18446744073709551615}})",
      R"({"userVisible":true,"agentVisible":true,"usage":{"costSource":"guessed"}})",
      R"({"userVisible":true,"agentVisible":true,"usage":{"costSource":{"estimated":null}}})",
      R"({"userVisible":true,"agentVisible":true,"operations":{"a":{"x":1},"a":{"y":2}}})",
      R"({"userVisible":true,"agentVisible":true,"inference":["p","m"]})",
      R"({"userVisible":1,"agentVisible":true})",
  };
  for (const char* text : others) EXPECT_EQ(message_metadata_from_json(text), through_tree(text)) << text;
}
