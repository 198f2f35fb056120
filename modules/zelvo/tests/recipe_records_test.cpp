/*
 * Reads recipe records from JSON text, JSON values, YAML text and parsed YAML values, writes them
 * back, and compares the outcome with literal text. In the table-driven tests a row pairs a Rec
 * tag with an input string; the via_ helpers turn the tag into a record type through dispatch,
 * read the input as that type, and pass the result to written. The resulting Outcome holds either
 * compact JSON or the reader's message, so one table can mix record types, successes and refusals.
 * Tests that start from records built in C++ call the readers and writers by type instead. One
 * test also watches a temporary directory to show that reading has no side effects.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/common/record_test_support.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/recipe/recipe_records.hpp"

using namespace zelvo::recipe;
using nlohmann::ordered_json;
using zelvo_testing::as_yaml;
using zelvo_testing::Outcome;
using zelvo_testing::without_position;
using zelvo_common::to_compact_json;

namespace {

enum class Rec { Settings, Author, Response, SubRecipe, Check, Retry, Parameter };

// Calls f with the record type as an explicit template argument, hence the "template operator()"
// spelling. The return type is deduced from all branches together, so f must return the same type
// for every record; the via_ helpers meet this by returning Outcome.
template <class F>
auto dispatch(Rec r, F&& f) {
  switch (r) {
    case Rec::Settings:
      return f.template operator()<Settings>();
    case Rec::Author:
      return f.template operator()<Author>();
    case Rec::Response:
      return f.template operator()<Response>();
    case Rec::SubRecipe:
      return f.template operator()<SubRecipe>();
    case Rec::Check:
      return f.template operator()<SuccessCheck>();
    case Rec::Retry:
      return f.template operator()<RetryConfig>();
    // Parameter is handled here, which also gives every path a return value. A new Rec value needs
    // its own case above, or its rows would be read as RecipeParameter.
    default:
      return f.template operator()<RecipeParameter>();
  }
}

// The error of a read that must fail, or a note that it did not.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(read without error)") : r.error();
}

// Folds a read into one comparable result. A failure keeps the reader's message unchanged,
// including the position that JSON text errors end with, so callers that compare across sources
// strip it with without_position first.
template <class T>
Outcome written(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return to_compact_json(*r);
}

// The lambda has no ordinary parameters: T comes only from dispatch, and the text is captured by
// reference, which is enough because the call finishes before this returns.
Outcome via_json_text(Rec r, std::string_view text) {
  return dispatch(r, [&]<class T>() { return written(from_json_text<T>(text)); });
}
// Parsing happens outside the reader under test. Malformed JSON makes ordered_json::parse throw
// instead of giving an Outcome, so rows sent here must be valid JSON.
Outcome via_json_value(Rec r, std::string_view text) {
  return dispatch(r, [&]<class T>() { return written(from_json_value<T>(ordered_json::parse(text))); });
}
Outcome via_yaml_text(Rec r, std::string_view text) {
  return dispatch(r, [&]<class T>() { return written(from_yaml_text<T>(text)); });
}
// Parses first and reads second, unlike via_yaml_text, so scalars already have a resolved kind
// when the record is read. The "yaml: " prefix keeps a syntax failure from being mistaken for an
// error of the record reader.
Outcome via_yaml_value(Rec r, std::string_view text) {
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected("yaml: " + doc.error());
  return dispatch(r, [&]<class T>() { return written(from_yaml_value<T>(*doc)); });
}

}  // namespace

// What each record reads as, written back in declaration order with absent fields left out.
// Object inputs are also given as YAML text and as a parsed YAML value, which must agree.
TEST(RecipeRecords, ReadAndWrittenForms) {
  struct Case {
    Rec rec;
    const char* input;
    const char* written;
  };
  // The rows cover normalisation as well as plain copies. A temperature of 1 becomes 1.0, "shell"
  // becomes "Shell", and {"user_prompt":null} becomes the bare name. In SubRecipe values, 5
  // becomes "5" and ["a",1] becomes its compact JSON text, while a text stays as it is. Absent
  // values are written as null and the flag as false, unlike the other absent members, which are
  // left out. 18446744073709551615 and 4294967295 are the largest u64 and u32.
  const Case cases[] = {
      {Rec::Settings, R"({})", R"({})"},
      {Rec::Settings, R"({"temperature":1})", R"({"temperature":1.0})"},
      {Rec::Settings, R"({"max_turns":0})", R"({"max_turns":0})"},
      {Rec::Settings, R"({"max_turns":18446744073709551615,"temperature":0.7,"zelvo_model":"m","zelvo_provider":"p"})",
       R"({"zelvo_provider":"p","zelvo_model":"m","temperature":0.7,"max_turns":18446744073709551615})"},
      {Rec::Settings, R"({"zelvo_model":null,"extra":{"deep":[1,{"x":null}]}})", R"({})"},
      {Rec::Author, R"({"contact":null})", R"({})"},
      {Rec::Author, R"({"metadata":"m","contact":"c"})", R"({"contact":"c","metadata":"m"})"},
      {Rec::Response, R"({"json_schema":null})", R"({})"},
      {Rec::Response, R"({"json_schema":{"type":"object","properties":{"z":{},"a":{"type":"string"}}}})",
       R"({"json_schema":{"type":"object","properties":{"z":{},"a":{"type":"string"}}}})"},
      {Rec::SubRecipe, R"({"name":"n","path":"p.yaml"})",
       R"({"name":"n","path":"p.yaml","values":null,"sequential_when_repeated":false})"},
      {Rec::SubRecipe, R"({"description":"d","sequential_when_repeated":true,"values":{},"path":"p","name":"n"})",
       R"({"name":"n","path":"p","values":{},"sequential_when_repeated":true,"description":"d"})"},
      {Rec::SubRecipe,
       R"({"name":"n","path":"p","values":{"a":5,"b":true,"c":"x","d":null,"e":{"k":[1,2],"b":"q"},"f":1.5,"g":["a",1]}})",
       R"({"name":"n","path":"p","values":{"a":"5","b":"true","c":"x","d":"null","e":"{\"k\":[1,2],\"b\":\"q\"}","f":"1.5","g":"[\"a\",1]"},"sequential_when_repeated":false})"},
      {Rec::Retry, R"({"max_retries":3,"checks":[]})", R"({"max_retries":3,"checks":[]})"},
      {Rec::Retry, R"({"max_retries":0,"checks":[],"timeout_seconds":null})", R"({"max_retries":0,"checks":[]})"},
      {Rec::Retry,
       R"({"on_failure_timeout_seconds":0,"timeout_seconds":18446744073709551615,"on_failure":"make clean","checks":[{"type":"shell","command":"a"},{"command":"b","type":"Shell"},{"type":"Shell","command":"c","note":1}],"max_retries":4294967295})",
       R"({"max_retries":4294967295,"checks":[{"type":"Shell","command":"a"},{"type":"Shell","command":"b"},{"type":"Shell","command":"c"}],"on_failure":"make clean","timeout_seconds":18446744073709551615,"on_failure_timeout_seconds":0})"},
      {Rec::Check, R"({"command":"test -f out","type":"shell"})", R"({"type":"Shell","command":"test -f out"})"},
      {Rec::Parameter, R"({"key":"k","input_type":"string","requirement":"required","description":"d"})",
       R"({"key":"k","input_type":"string","requirement":"required","description":"d"})"},
      {Rec::Parameter, R"({"default":null,"description":"d","requirement":"user_prompt","input_type":"date","key":"k"})",
       R"({"key":"k","input_type":"date","requirement":"user_prompt","description":"d"})"},
      {Rec::Parameter,
       R"({"key":"k","input_type":"select","requirement":"optional","description":"d","default":"a","options":["b","a"]})",
       R"({"key":"k","input_type":"select","requirement":"optional","description":"d","default":"a","options":["b","a"]})"},
      {Rec::Parameter, R"({"key":"k","input_type":"number","requirement":{"user_prompt":null},"description":"d"})",
       R"({"key":"k","input_type":"number","requirement":"user_prompt","description":"d"})"},
      {Rec::Parameter, R"({"key":"k","input_type":"boolean","requirement":"optional","description":"","options":[]})",
       R"({"key":"k","input_type":"boolean","requirement":"optional","description":"","options":[]})"},
      {Rec::Parameter, R"({"key":"k","input_type":"file","requirement":"required","description":"d"})",
       R"({"key":"k","input_type":"file","requirement":"required","description":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(via_json_text(c.rec, c.input), Outcome(c.written));
    EXPECT_EQ(via_json_value(c.rec, c.input), Outcome(c.written));
    // Derived from the same JSON literal, so a row cannot state different content for the two
    // formats. The trace below adds the YAML to the failure message, since the conversion itself
    // is not visible in the table.
    const std::string yaml = as_yaml(c.input);
    SCOPED_TRACE(yaml);
    EXPECT_EQ(via_yaml_text(c.rec, yaml), Outcome(c.written));
    EXPECT_EQ(via_yaml_value(c.rec, yaml), Outcome(c.written));
    // The written form is stable: it reads back as itself.
    EXPECT_EQ(via_json_text(c.rec, c.written), Outcome(c.written));
  }
}

// Every written form (compact, indented, YAML value, YAML text) carries the same members in the
// same order, and each reads back to the same record.
TEST(RecipeRecords, WrittenFormsAgreeAndReadBack) {
  // The initialisers are positional, so they depend on the declaration order of the record's
  // fields. "5" and "true" are texts that YAML would resolve to an integer and a boolean if they
  // were written without quotes.
  SubRecipe sub{"child", "recipes/child.yaml", std::map<std::string, std::string>{{"n", "5"}, {"t", "true"}}, true,
                "runs the child"};
  // Covers a present and an absent time-out in one record: 30 is written, and the empty optional
  // after it must come back empty. "007" must keep its leading zeros as text.
  RetryConfig retry{2, {{"make test"}, {"007"}}, "git stash", 30, std::nullopt};
  // The description is the text "null" and the default the text "1.5", so each must return as a
  // text and not as an absent value or a number. The empty option checks that an empty text in a
  // list is not dropped.
  RecipeParameter param{"when", RecipeParameterInputType::Select, RecipeParameterRequirement::Optional, "null",
                        "1.5", std::vector<std::string>{"1.5", "true", ""}};
  // 0.1f has no exact binary form. The writer must give 0.1, as the last check of this test
  // demands, and not the longer digits that appear when the float is widened to double.
  Settings settings{"openai", "gpt", 0.1f, 12};
  // An unquoted "~" is null in YAML, so metadata would be lost if the YAML writer did not quote
  // it.
  Author author{std::nullopt, "~"};
  // Neither the keys nor the list are in alphabetical order, so a writer or reader that sorted
  // them would change the schema.
  Response response{ordered_json::parse(R"({"type":"object","required":["b","a"]})")};

  // Generic so that one body serves every record type. decay_t removes the const and the reference
  // from the parameter's type, leaving the plain record type the readers need as template
  // argument.
  auto check = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    const ordered_json value = zelvo_common::to_json_value(record);
    EXPECT_EQ(ordered_json::parse(zelvo_common::to_pretty_json(record)), value);
    // Compares the texts byte for byte, so member order and number spelling must match as well as
    // the values.
    EXPECT_EQ(zelvo_common::to_compact_json(record), value.dump());
    const auto yaml = zelvo_common::to_yaml_value(record);
    // The direct YAML writer and the route through JSON must give equal trees, so a rule added to
    // only one of them shows up here.
    EXPECT_EQ(yaml, zelvo_common::json_to_yaml(value));

    // The readers return std::expected, which equals a record only when it holds a value and that
    // value is equal. A failed read therefore fails the comparison without being dereferenced.
    EXPECT_EQ(from_json_text<T>(zelvo_common::to_pretty_json(record)), record);
    EXPECT_EQ(from_json_value<T>(value), record);
    EXPECT_EQ(from_yaml_value<T>(yaml), record);
    auto text = zelvo_common::write_yaml(yaml);
    // A fatal assertion returns from this lambda only, so the records checked after this one still
    // run. It must come before *text is used.
    ASSERT_TRUE(text.has_value());
    // Texts that look like numbers, booleans or null survive as texts through YAML text.
    auto parsed = zelvo_common::parse_yaml(*text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(from_yaml_value<T>(*parsed), record) << *text;
    EXPECT_EQ(from_yaml_text<T>(*text), record) << *text;
  };
  check(sub);
  check(retry);
  check(param);
  check(settings);
  check(author);
  check(response);
  // With all members absent, even the indented form stays on one line, with no break between the
  // braces.
  EXPECT_EQ(zelvo_common::to_pretty_json(Settings{}), "{}");
  EXPECT_EQ(to_compact_json(settings), R"({"zelvo_provider":"openai","zelvo_model":"gpt","temperature":0.1,"max_turns":12})");
}

// The array form of JSON input: every field in declaration order; a shorter array names the
// record and the first position that has no default.
TEST(RecipeRecords, ArrayFormInJson) {
  // The expectation is an Outcome here, not a plain text, because full arrays succeed and short or
  // long ones are refused in the same table.
  struct Case {
    Rec rec;
    const char* input;
    Outcome expected;
  };
  // The length in an error is the index of the first missing position without a default, which is
  // not always the number of values given. ["n","p",null] has three values; index 3 is the
  // defaulted flag, so the error names index 4. For ["Shell"] the tag is taken off first, which
  // leaves 0 values for the variant. An explicit null fills an optional position, so ["c",null] is
  // complete where ["c"] is not.
  const Case cases[] = {
      {Rec::Settings, R"(["p","m",0.5,3])", R"({"zelvo_provider":"p","zelvo_model":"m","temperature":0.5,"max_turns":3})"},
      {Rec::Settings, R"(["p"])", std::unexpected("invalid length 1, expected struct Settings with 4 elements")},
      {Rec::Author, R"(["c",null])", R"({"contact":"c"})"},
      {Rec::Author, R"(["c"])", std::unexpected("invalid length 1, expected struct Author with 2 elements")},
      {Rec::Response, R"([])", std::unexpected("invalid length 0, expected struct Response with 1 element")},
      {Rec::SubRecipe, R"(["n","p",{"a":1},true,null])",
       R"({"name":"n","path":"p","values":{"a":"1"},"sequential_when_repeated":true})"},
      // The defaulted flag may be left out, but the description after it may not.
      {Rec::SubRecipe, R"(["n","p",null])",
       std::unexpected("invalid length 4, expected struct SubRecipe with 5 elements")},
      {Rec::SubRecipe, R"(["n"])", std::unexpected("invalid length 1, expected struct SubRecipe with 5 elements")},
      {Rec::Retry, R"([1,[["shell","x"]],null,null,null])", R"({"max_retries":1,"checks":[{"type":"Shell","command":"x"}]})"},
      {Rec::Retry, R"([3,[]])", std::unexpected("invalid length 2, expected struct RetryConfig with 5 elements")},
      {Rec::Check, R"([])", std::unexpected("missing field `type`")},
      {Rec::Check, R"(["Shell"])",
       std::unexpected("invalid length 0, expected struct variant SuccessCheck::Shell with 1 element")},
      {Rec::Check, R"(["Bash","x"])", std::unexpected("unknown variant `Bash`, expected `Shell` or `shell`")},
      {Rec::Parameter, R"(["k","select","optional","d","a",["a"]])",
       R"({"key":"k","input_type":"select","requirement":"optional","description":"d","default":"a","options":["a"]})"},
      {Rec::Parameter, R"(["k","string","required","d"])",
       std::unexpected("invalid length 4, expected struct RecipeParameter with 6 elements")},
      {Rec::Parameter, R"(["k","string","required","d",null,null,null])",
       std::unexpected("invalid length 7, expected fewer elements in array")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Errors from a JSON value carry no position, so they are compared as they are.
    EXPECT_EQ(via_json_value(c.rec, c.input), c.expected);
    auto from_text = via_json_text(c.rec, c.input);
    // Outcome keeps its std::expected in v. Only the error branch is rewritten, because a success
    // holds JSON that must be compared untouched.
    if (!from_text.v) from_text = std::unexpected(without_position(from_text.v.error()));
    // Text knows where the record ends: extra values are characters after it.
    auto expected_from_text = c.expected;
    // Matches just the seven-value RecipeParameter row. The other refusals read the same from text
    // and from a value, so they keep the table's message.
    if (!c.expected.v && c.expected.v.error().ends_with("fewer elements in array")) {
      expected_from_text = std::unexpected("trailing characters");
    }
    EXPECT_EQ(from_text, expected_from_text);
  }
}

// Refused input and the error each gives, the same from JSON text, a JSON value and YAML. The
// first bad value in document order is reported, before any missing field.
TEST(RecipeRecords, RefusedInput) {
  // The error is a plain text because every row must fail; it is written without a position.
  struct Case {
    Rec rec;
    const char* input;
    const char* error;
  };
  // Several rows leave out required members on purpose to show the precedence: {"values":1} lacks
  // both name and path, yet the wrong type is reported. The check's type matches only the two
  // exact spellings, so "SHELL" and " shell" are refused. 4294967296 is one more than a u32 holds,
  // and is an invalid value, not an invalid type, because it is still an integer.
  const Case cases[] = {
      {Rec::Settings, R"({"max_turns":"5"})", R"(invalid type: string "5", expected u64)"},
      {Rec::Settings, R"({"max_turns":-1})", "invalid value: integer `-1`, expected u64"},
      {Rec::Settings, R"({"max_turns":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {Rec::Settings, R"({"temperature":"hot"})", R"(invalid type: string "hot", expected f32)"},
      {Rec::Settings, R"({"zelvo_model":"a","zelvo_model":"b"})", "duplicate field `zelvo_model`"},
      {Rec::Settings, R"("fast")", R"(invalid type: string "fast", expected struct Settings)"},
      {Rec::Author, R"({"contact":["a"]})", "invalid type: sequence, expected a string"},
      {Rec::Response, R"({"json_schema":{},"json_schema":{}})", "duplicate field `json_schema`"},
      {Rec::SubRecipe, R"({"path":"p"})", "missing field `name`"},
      {Rec::SubRecipe, R"({"name":"n"})", "missing field `path`"},
      {Rec::SubRecipe, R"({"values":1})", "invalid type: integer `1`, expected a map"},
      {Rec::SubRecipe, R"({"name":"n","path":"p","sequential_when_repeated":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {Rec::SubRecipe, R"({"name":"n","path":"p","sequential_when_repeated":null})",
       "invalid type: null, expected a boolean"},
      {Rec::Retry, R"({"checks":[]})", "missing field `max_retries`"},
      {Rec::Retry, R"({"max_retries":1})", "missing field `checks`"},
      {Rec::Retry, R"({"max_retries":4294967296,"checks":[]})", "invalid value: integer `4294967296`, expected u32"},
      {Rec::Retry, R"({"max_retries":-1,"checks":[]})", "invalid value: integer `-1`, expected u32"},
      {Rec::Retry, R"({"max_retries":1,"checks":"true"})", R"(invalid type: string "true", expected a sequence)"},
      {Rec::Retry, R"({"max_retries":1,"checks":[{"type":"shell","command":"a"},{"command":"b"}]})",
       "missing field `type`"},
      {Rec::Retry, R"({"max_retries":1,"checks":[{"type":"shell"}]})", "missing field `command`"},
      {Rec::Check, R"({"type":"SHELL","command":"x"})", "unknown variant `SHELL`, expected `Shell` or `shell`"},
      {Rec::Check, R"({"type":" shell","command":"x"})", "unknown variant ` shell`, expected `Shell` or `shell`"},
      {Rec::Check, R"({"type":"shell","type":"shell","command":"x"})", "duplicate field `type`"},
      {Rec::Check, R"({"type":"shell","command":"x","command":"y"})", "duplicate field `command`"},
      {Rec::Check, R"(5)", "invalid type: integer `5`, expected internally tagged enum SuccessCheck"},
      {Rec::Parameter, R"({"input_type":"string","requirement":"required","description":"d"})", "missing field `key`"},
      {Rec::Parameter, R"({"key":"k","requirement":"required","description":"d"})", "missing field `input_type`"},
      {Rec::Parameter, R"({"key":"k","input_type":"string","description":"d"})", "missing field `requirement`"},
      {Rec::Parameter, R"({"key":"k","input_type":"string","requirement":"required"})",
       "missing field `description`"},
      {Rec::Parameter, R"({"requirement":"Required"})",
       "unknown variant `Required`, expected one of `required`, `optional`, `user_prompt`"},
      {Rec::Parameter, R"({"input_type":"text"})",
       "unknown variant `text`, expected one of `string`, `number`, `boolean`, `date`, `file`, `select`"},
      {Rec::Parameter, R"({"key":"k","input_type":"string","requirement":"required","description":"d","options":"a"})",
       R"(invalid type: string "a", expected a sequence)"},
      {Rec::Parameter,
       R"({"key":"k","input_type":"string","requirement":"required","description":"d","options":["a",["b"]]})",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome expected = std::unexpected(c.error);
    auto from_text = via_json_text(c.rec, c.input).v;
    // Fatal, because error() may not be called on a result that holds a value. A row that reads
    // without error therefore ends the whole test, and later rows do not run.
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(without_position(from_text.error()), c.error);
    // All inputs in the table are on a single line, so the line is fixed at 1 and only the column
    // varies. Exact columns are pinned in JsonTextErrorsSayWhere.
    EXPECT_NE(from_text.error().find(" at line 1 column "), std::string::npos) << from_text.error();
    // A parsed value cannot hold a repeated member, and YAML refuses one while parsing.
    if (std::string_view(c.error).starts_with("duplicate")) continue;
    EXPECT_EQ(via_json_value(c.rec, c.input), expected);
    const std::string yaml = as_yaml(c.input);
    // Uses the parsed YAML value, where scalar kinds are as strict as in JSON. Reading straight
    // from YAML text is more lenient with scalars, and YamlSpecificRules holds those differences.
    EXPECT_EQ(via_yaml_value(c.rec, yaml), expected) << yaml;
  }
}

// Lines and columns count from 1, and the position is that of the last character read when the
// error became certain.
TEST(RecipeRecords, JsonTextErrorsSayWhere) {
  EXPECT_EQ(error_of(from_json_text<SubRecipe>("{\n  \"path\": \"p\"\n}")), "missing field `name` at line 3 column 1");
  // Column 27 is the closing quote of "Bash" on the second line, counting the leading space as
  // column 1. The check also lacks a command, but the bad variant is met first.
  EXPECT_EQ(error_of(from_json_text<RetryConfig>("{\"max_retries\": 1,\n \"checks\": [{\"type\": \"Bash\"}]}")),
            "unknown variant `Bash`, expected `Shell` or `shell` at line 2 column 27");
}

// What only YAML does: mappings only, an empty node as an empty mapping, tags looked through,
// and (read straight from text) any scalar taken as text where text is expected.
TEST(RecipeRecords, YamlSpecificRules) {
  // Two expectations per row, because an unquoted scalar can be accepted from text and refused
  // from a parsed value.
  struct Case {
    Rec rec;
    const char* yaml;
    Outcome from_text;
    Outcome from_value;
  };
  // Shared by the rows whose document is empty or null: read as an empty mapping, SubRecipe fails
  // on its first required member and not on the kind of the document.
  const Outcome no_name = std::unexpected("missing field `name`");
  // The same document can take different paths. "key: 5" is read from text as "5", but the parsed
  // value already holds an integer and is refused. The leniency goes one way only: where a number
  // is expected, the quoted '1' is refused by both readers, and 1.0 is not accepted as a whole
  // number.
  const Case cases[] = {
      {Rec::SubRecipe, "", no_name, no_name},
      {Rec::SubRecipe, "~", no_name, no_name},
      {Rec::Author, "null", "{}", "{}"},
      {Rec::Author, "- a\n- b\n", std::unexpected("invalid type: sequence, expected struct Author"),
       std::unexpected("invalid type: sequence, expected struct Author")},
      {Rec::Response, "schema", std::unexpected(R"(invalid type: string "schema", expected struct Response)"),
       std::unexpected(R"(invalid type: string "schema", expected struct Response)")},
      {Rec::SubRecipe, "!child\nname: !n a\npath: p\nvalues: !v {x: !i 1}\n",
       R"({"name":"a","path":"p","values":{"x":"1"},"sequential_when_repeated":false})",
       R"({"name":"a","path":"p","values":{"x":"1"},"sequential_when_repeated":false})"},
      {Rec::Parameter, "key: 5\ninput_type: number\nrequirement: required\ndescription: true\ndefault: 1.5\noptions: [1, false]\n",
       R"({"key":"5","input_type":"number","requirement":"required","description":"true","default":"1.5","options":["1","false"]})",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {Rec::Parameter, "key: k\ninput_type: string\nrequirement: 1\ndescription: d\n",
       std::unexpected("unknown variant `1`, expected one of `required`, `optional`, `user_prompt`"),
       std::unexpected("invalid type: integer `1`, expected string or map")},
      {Rec::Retry, "max_retries: 1\nchecks:\n  - {type: shell, command: 42}\non_failure: true\n",
       R"({"max_retries":1,"checks":[{"type":"Shell","command":"42"}],"on_failure":"true"})",
       std::unexpected("invalid type: integer `42`, expected a string")},
      {Rec::Retry, "max_retries: '1'\nchecks: []\n", std::unexpected(R"(invalid type: string "1", expected u32)"),
       std::unexpected(R"(invalid type: string "1", expected u32)")},
      {Rec::Settings, "max_turns: 1.0\n", std::unexpected("invalid type: floating point `1.0`, expected u64"),
       std::unexpected("invalid type: floating point `1.0`, expected u64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(via_yaml_text(c.rec, c.yaml), c.from_text);
    EXPECT_EQ(via_yaml_value(c.rec, c.yaml), c.from_value);
  }
  // In JSON an absent entry is refused rather than taken as an empty record.
  EXPECT_EQ(error_of(from_json_text<SubRecipe>("null")), "invalid type: null, expected struct SubRecipe at line 1 column 4");
  // Only the refusal is checked, not its wording. The repeated key is given as YAML text because a
  // parsed tree could not carry it to the reader.
  EXPECT_FALSE(from_yaml_text<Author>("contact: a\ncontact: b\n").has_value());
}

// A recipe comes from outside: commands, paths and values are held as written and nothing in
// them is run, opened or expanded while reading.
TEST(RecipeRecords, ReadingRunsOpensAndExpandsNothing) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "recipe_records_outside_input";
  // Clears what an earlier, interrupted run may have left; a leftover file would make the final
  // emptiness check fail for the wrong reason. A directory that does not exist is not an error
  // here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A harmless command with a visible effect: if anything ran it, a file named "ran" would appear
  // in the directory.
  const std::string run = "touch " + (dir / "ran").string();
  // Each part would change under some kind of path handling: "missing/.." under normalisation, "~"
  // and "$HOME" under expansion. Comparing the whole text afterwards shows that none took place.
  const std::string sub_path = (dir / "missing" / "..").string() + "/~/$HOME/sub.yaml";
  // The command sits in single-quoted YAML, where "$(" and backslashes have no special meaning.
  // This relies on the temporary path containing no apostrophe, which would end the quoting early.
  const std::string yaml = "max_retries: 1\nchecks:\n  - type: shell\n    command: '" + run +
                           "'\non_failure: '$(" + run + ")'\n";
  auto retry = from_yaml_text<RetryConfig>(yaml);
  ASSERT_TRUE(retry.has_value()) << retry.error();
  EXPECT_EQ(retry->checks.at(0).command, run);
  EXPECT_EQ(retry->on_failure, "$(" + run + ")");

  // nlohmann turns a braced list whose entries are all pairs starting with a text into an object,
  // so both this list and the nested one under "values" become objects. Using dump() leaves the
  // escaping of the path to the library.
  ordered_json sub_json = {{"name", "n"}, {"path", sub_path}, {"values", {{"home", "${HOME}"}, {"cmd", "`" + run + "`"}}}};
  auto sub = from_json_text<SubRecipe>(sub_json.dump());
  ASSERT_TRUE(sub.has_value()) << sub.error();
  EXPECT_EQ(sub->path, sub_path);
  EXPECT_EQ(sub->values->at("home"), "${HOME}");
  EXPECT_EQ(sub->values->at("cmd"), "`" + run + "`");

  auto param = from_json_text<RecipeParameter>(
      R"({"key":"f","input_type":"file","requirement":"required","description":"{{ other }}","default":"~/.ssh/id_rsa"})");
  ASSERT_TRUE(param.has_value()) << param.error();
  EXPECT_EQ(param->description, "{{ other }}");
  // The JSON member "default" is held in default_value.
  EXPECT_EQ(param->default_value, "~/.ssh/id_rsa");

  // Looks for effects on disk, which the text comparisons above cannot show: neither "ran" nor
  // "missing" may have been created.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // Not reached when a fatal assertion fails earlier; the removal at the start of the next run
  // then clears the directory.
  std::filesystem::remove_all(dir);
}

// Each enumeration value reads from its name and is written as the bare name.
TEST(RecipeRecords, ParameterEnumerationValues) {
  // Together with the list below this gives 6 by 3, or 18, combinations, so each input type is
  // read beside each requirement.
  const std::pair<const char*, RecipeParameterInputType> types[] = {
      {"string", RecipeParameterInputType::String}, {"number", RecipeParameterInputType::Number},
      {"boolean", RecipeParameterInputType::Boolean}, {"date", RecipeParameterInputType::Date},
      {"file", RecipeParameterInputType::File},       {"select", RecipeParameterInputType::Select}};
  const std::pair<const char*, RecipeParameterRequirement> reqs[] = {
      {"required", RecipeParameterRequirement::Required},
      {"optional", RecipeParameterRequirement::Optional},
      {"user_prompt", RecipeParameterRequirement::UserPrompt}};
  for (const auto& [type_name, type] : types) {
    for (const auto& [req_name, req] : reqs) {
      // The keys are in declaration order and only the required members are given, so the written
      // value can be compared with the input directly. That comparison also fails if default or
      // options were written as null instead of being left out.
      const ordered_json input = {{"key", "k"}, {"input_type", type_name}, {"requirement", req_name}, {"description", "d"}};
      auto param = from_json_value<RecipeParameter>(input);
      ASSERT_TRUE(param.has_value()) << param.error();
      EXPECT_EQ(param->input_type, type);
      EXPECT_EQ(param->requirement, req);
      EXPECT_EQ(zelvo_common::to_json_value(*param), input);
    }
  }
}

// Each record written (compact and indented JSON, a JSON value, YAML) reads back equal, from the
// empty record to one with every member set and values that look like other kinds.
TEST(RecipeRecords, WrittenRecordsReadBackEqual) {
  // Unlike the check in WrittenFormsAgreeAndReadBack, this also reads back the compact text and
  // does not compare the written forms with each other. Its purpose is the spread of edge-case
  // records below.
  auto check = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    SCOPED_TRACE(to_compact_json(record));
    EXPECT_EQ(from_json_text<T>(to_compact_json(record)), record);
    EXPECT_EQ(from_json_text<T>(zelvo_common::to_pretty_json(record)), record);
    EXPECT_EQ(from_json_value<T>(zelvo_common::to_json_value(record)), record);
    const auto yaml = zelvo_common::to_yaml_value(record);
    EXPECT_EQ(from_yaml_value<T>(yaml), record);
    auto text = zelvo_common::write_yaml(yaml);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(from_yaml_text<T>(*text), record) << *text;
  };
  // Zero and the empty text must stay distinct from an absent member. The floats compare exactly,
  // so the digits written for 0.3f and -2.5e-8f must be enough to restore the same float. The last
  // integer is the largest u64, which would not survive a detour through a double.
  for (const auto& r : {Settings{}, Settings{"p", std::nullopt, 1.0f, 0}, Settings{"1", "true", 0.3f, 18446744073709551615ull},
                        Settings{std::nullopt, "", -2.5e-8f, std::nullopt}}) {
    check(r);
  }
  for (const auto& r : {Author{}, Author{"c", std::nullopt}, Author{"null", "5"}}) check(r);
  // An absent schema and an empty one are different records: the first is written as {}, the
  // second as {"json_schema":{}}. The third keeps null and false inside the schema, where they are
  // data and not absent members.
  for (const auto& r : {Response{}, Response{ordered_json::object()},
                        Response{ordered_json::parse(R"({"type":"array","items":[1,"a",null,{"z":false}]})")}}) {
    check(r);
  }
  // Contrasts absent values with an empty map, and an absent description with an empty one. The
  // text "[1]" must not come back as a list.
  for (const auto& r : {SubRecipe{"n", "p", std::nullopt, false, std::nullopt},
                        SubRecipe{"n", "p", std::map<std::string, std::string>{}, true, ""},
                        SubRecipe{"", "~/x", std::map<std::string, std::string>{{"a", "1"}, {"b", "[1]"}}, false, "d"}}) {
    check(r);
  }
  for (const auto& r : {SuccessCheck{"make test"}, SuccessCheck{""}}) check(r);
  // The default record has no checks and must be written with an empty list, because the reader
  // refuses a record without "checks". The second sits at the limits: the largest u32 and u64, a
  // time-out of 0 and an empty on_failure.
  for (const auto& r : {RetryConfig{}, RetryConfig{4294967295u, {{"a"}, {"b"}}, "", 0, 18446744073709551615ull}}) {
    check(r);
  }
  // The default record shows that initial enumeration values have names the reader accepts. The
  // second pairs an empty default with an absent one and an empty option list, and the third holds
  // booleans as text.
  for (const auto& r : {RecipeParameter{},
                        RecipeParameter{"k", RecipeParameterInputType::File, RecipeParameterRequirement::UserPrompt, "",
                                        std::nullopt, std::vector<std::string>{}},
                        RecipeParameter{"k", RecipeParameterInputType::Boolean, RecipeParameterRequirement::Required,
                                        "d", "false", std::vector<std::string>{"true", "false"}}}) {
    check(r);
  }
}
