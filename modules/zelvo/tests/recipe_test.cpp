#include <gtest/gtest.h>

#include <filesystem>

#include "testing/common/record_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/recipe/recipe.hpp"

using namespace zelvo::recipe;
using nlohmann::ordered_json;
using zelvo::config::ExtensionConfig;
using zelvo_testing::as_yaml;
using zelvo_testing::error;
using zelvo_testing::Outcome;
using zelvo_testing::without_position;
using zelvo_common::to_compact_json;
using zelvo_common::YamlNode;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

constexpr const char* kEnumInput = "untagged and internally tagged enums do not support enum input";

// An error reported at a path: "message @ path".
Outcome error_at(std::string message, std::string path) { return error(message + " @ " + path); }

Outcome outcome(const std::expected<Recipe, std::string>& r) {
  if (!r) return error(without_position(r.error()));
  return to_compact_json(*r);
}

Outcome outcome(const std::expected<Recipe, PathReadError>& r) {
  if (!r) return error_at(r.error().message, r.error().path.to_string());
  return to_compact_json(*r);
}

std::expected<YamlNode, std::string> yaml(std::string_view text) { return zelvo_common::parse_yaml(text); }

enum class From { JsonText, JsonValue, YamlText, YamlValue, YamlLenient };
constexpr From kAllSources[] = {From::JsonText, From::JsonValue, From::YamlText, From::YamlValue, From::YamlLenient};

std::string source_name(From f) {
  constexpr const char* names[] = {"JSON text", "JSON value", "YAML text", "YAML value", "lenient YAML"};
  return names[static_cast<int>(f)];
}

// Reads a JSON document from `from`; YAML sources get the document written as YAML text. Errors
// lose the position of JSON text and the path of the path-reporting readers.
Outcome read(From from, std::string_view json) {
  switch (from) {
    case From::JsonText:
      return outcome(recipe_from_json_text(json));
    case From::JsonValue:
      return outcome(recipe_from_json_value(ordered_json::parse(json)));
    case From::YamlText:
      return outcome(recipe_from_yaml_text(as_yaml(json)));
    default: {
      auto doc = yaml(as_yaml(json));
      if (!doc) return error("yaml: " + doc.error());
      if (from == From::YamlValue) return outcome(recipe_from_yaml_value(*doc));
      auto r = recipe_from_yaml_lenient(*doc);
      if (!r) return error(r.error().message);
      return to_compact_json(*r);
    }
  }
}

constexpr const char* kMinimal = R"({"version":"1.0.0","title":"t","description":"d"})";

}  // namespace

// What a document reads as, written back in declaration order with absent members left out. Every
// source gives the same recipe.
TEST(Recipe, DocumentsReadInEveryForm) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"title":"t","description":"d"})", kMinimal},
      {R"({"description":"","title":"","version":""})", R"({"version":"","title":"","description":""})"},
      // null in an optional member is no value; an empty list or mapping is a value
      {R"({"title":"t","description":"d","instructions":null,"prompt":null,"extensions":null,"settings":null,)"
       R"("activities":null,"author":null,"parameters":null,"response":null,"sub_recipes":null,"retry":null})",
       kMinimal},
      {R"({"title":"t","description":"d","extensions":[],"settings":{},"activities":[],"author":{},"parameters":[],)"
       R"("response":{},"sub_recipes":[]})",
       R"({"version":"1.0.0","title":"t","description":"d","extensions":[],"settings":{},"activities":[],"author":{},)"
       R"("parameters":[],"response":{},"sub_recipes":[]})"},
      // unknown keys are skipped whatever they hold
      {R"({"unknown":[1,{"a":null}],"title":"t","Title":5,"description":"d","recipe":{"x":1}})", kMinimal},
      // every member, given out of order
      {R"({"retry":{"max_retries":2,"checks":[{"type":"shell","command":"make test"}]},)"
       R"("sub_recipes":[{"name":"child","path":"child.yaml","values":{"n":1}}],)"
       R"("response":{"json_schema":{"type":"object"}},)"
       R"("parameters":[{"key":"who","input_type":"string","requirement":"user_prompt","description":"name"}],)"
       R"("author":{"contact":"me"},"activities":["one","two"],"settings":{"zelvo_model":"m","max_turns":3},)"
       R"("extensions":[{"name":"developer","type":"builtin"},{"type":"stdio","name":"s","cmd":"c","args":["a"],"description":"x"}],)"
       R"("prompt":"p","instructions":"i","description":"d","title":"t","version":"2.0.0"})",
       R"({"version":"2.0.0","title":"t","description":"d","instructions":"i","prompt":"p",)"
       R"("extensions":[{"type":"builtin","name":"developer","description":"","display_name":null,"timeout":null,"bundled":null},)"
       R"({"type":"stdio","name":"s","description":"x","cmd":"c","args":["a"],"envs":{},"env_keys":[],"timeout":null,"cwd":null,"bundled":null}],)"
       R"("settings":{"zelvo_model":"m","max_turns":3},"activities":["one","two"],"author":{"contact":"me"},)"
       R"("parameters":[{"key":"who","input_type":"string","requirement":"user_prompt","description":"name"}],)"
       R"("response":{"json_schema":{"type":"object"}},)"
       R"("sub_recipes":[{"name":"child","path":"child.yaml","values":{"n":"1"},"sequential_when_repeated":false}],)"
       R"("retry":{"max_retries":2,"checks":[{"type":"Shell","command":"make test"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      EXPECT_EQ(read(from, c.input), Outcome(c.written));
    }
    // The written form reads back as itself.
    EXPECT_EQ(read(From::JsonText, c.written), Outcome(c.written));
  }
}

// Refused documents, with the same error from every source. The first bad value in document order
// wins over anything later and over missing members.
TEST(Recipe, RefusedDocuments) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"("a recipe")", R"(invalid type: string "a recipe", expected struct Recipe)"},
      {"5", "invalid type: integer `5`, expected struct Recipe"},
      {"{}", "missing field `title`"},
      {R"({"title":"t"})", "missing field `description`"},
      {R"({"description":"d","version":"1"})", "missing field `title`"},
      {R"({"version":null,"title":"t","description":"d"})", "invalid type: null, expected a string"},
      {R"({"title":["t"],"description":"d"})", "invalid type: sequence, expected a string"},
      {R"({"title":"t","description":{"d":1}})", "invalid type: map, expected a string"},
      {R"({"title":"t","description":"d","instructions":["i"]})", "invalid type: sequence, expected a string"},
      {R"({"title":"t","description":"d","activities":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"activities":[["x"]]})", "invalid type: sequence, expected a string"},
      {R"({"title":"t","description":"d","extensions":{"type":"builtin","name":"b"}})",
       "invalid type: map, expected a sequence"},
      {R"({"title":"t","description":"d","extensions":[{"type":"builtin","name":"a"},{"type":"platform","name":"b"},{"type":"sse","name":"c"}]})",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"extensions":[{"type":"stdio","name":"s","cmd":"c"}],"title":"t","description":"d"})", "missing field `args`"},
      {R"({"title":"t","description":"d","settings":"fast"})", R"(invalid type: string "fast", expected struct Settings)"},
      {R"({"title":"t","description":"d","settings":{"max_turns":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"title":"t","description":"d","author":5})", "invalid type: integer `5`, expected struct Author"},
      {R"({"title":"t","description":"d","response":true})", "invalid type: boolean `true`, expected struct Response"},
      {R"({"title":"t","description":"d","retry":{}})", "missing field `max_retries`"},
      {R"({"title":"t","description":"d","retry":{"max_retries":1,"checks":[{"type":"Bash","command":"x"}]}})",
       "unknown variant `Bash`, expected `Shell` or `shell`"},
      {R"({"title":"t","description":"d","parameters":[{"key":"k"}]})", "missing field `input_type`"},
      {R"({"title":"t","description":"d","parameters":[{"key":"k","input_type":"integer","requirement":"required","description":"x"}]})",
       "unknown variant `integer`, expected one of `string`, `number`, `boolean`, `date`, `file`, `select`"},
      {R"({"title":"t","description":"d","sub_recipes":[{"name":"n"}]})", "missing field `path`"},
      {R"({"title":"t","description":"d","sub_recipes":{"name":"n"}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      // YAML text and the lenient reader take a null text as "null" (LenientReader, YamlRules).
      if ((from == From::YamlLenient || from == From::YamlText) &&
          std::string_view(c.input).starts_with(R"({"version":null)")) {
        continue;
      }
      EXPECT_EQ(read(from, c.input), error(c.error));
    }
  }
  // A repeated key is only possible in JSON text.
  EXPECT_EQ(read(From::JsonText, R"({"title":"a","description":"d","title":"b"})"), error("duplicate field `title`"));
  EXPECT_EQ(read(From::JsonText, R"({"title":"t","description":"d","extensions":[],"extensions":null})"),
            error("duplicate field `extensions`"));
  EXPECT_EQ(outcome(recipe_from_json_text("{\n  \"title\": \"t\",\n  \"activities\": [1]\n}")),
            error("invalid type: integer `1`, expected a string"));
  EXPECT_EQ(recipe_from_json_text("{\n  \"title\": \"t\",\n  \"activities\": [1]\n}").error(),
            "invalid type: integer `1`, expected a string at line 3 column 18");
}

// JSON also takes a recipe as the array of its member values. Only the version and the extensions
// have a default there, so a shorter array names the first other position that is missing.
TEST(Recipe, ArrayFormInJson) {
  const char* full = R"(["2","t","d","i","p",[{"type":"platform","name":"todo"}],{},["a"],{"contact":"c"},[],{},[],null])";
  const char* full_written =
      R"({"version":"2","title":"t","description":"d","instructions":"i","prompt":"p",)"
      R"("extensions":[{"type":"platform","name":"todo","description":"","display_name":null,"bundled":null}],)"
      R"("settings":{},"activities":["a"],"author":{"contact":"c"},"parameters":[],"response":{},"sub_recipes":[]})";
  struct Case {
    const char* input;
    Outcome expected;
  };
  const Case cases[] = {
      {full, full_written},
      {"[]", error("invalid length 1, expected struct Recipe with 13 elements")},
      {R"(["1.0.0"])", error("invalid length 1, expected struct Recipe with 13 elements")},
      {R"(["1.0.0","t"])", error("invalid length 2, expected struct Recipe with 13 elements")},
      {R"(["1.0.0","t","d",null,null])", error("invalid length 6, expected struct Recipe with 13 elements")},
      {R"(["1.0.0","t","d",null,null,null,null,null,null,null,null,null])",
       error("invalid length 12, expected struct Recipe with 13 elements")},
      {R"([null,"t","d",null,null,null,null,null,null,null,null,null,null])", error("invalid type: null, expected a string")},
      {R"(["1","t","d",null,null,null,null,null,null,null,null,null,null])",
       R"({"version":"1","title":"t","description":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(recipe_from_json_value(ordered_json::parse(c.input))), c.expected);
    EXPECT_EQ(outcome(recipe_from_json_text(c.input)), c.expected);
  }
  // More values than members: a value says so by count, text by what follows the last member.
  const char* longer = R"(["1","t","d",null,null,null,null,null,null,null,null,null,null,"x"])";
  EXPECT_EQ(outcome(recipe_from_json_value(ordered_json::parse(longer))),
            error("invalid length 14, expected fewer elements in array"));
  EXPECT_EQ(outcome(recipe_from_json_text(longer)), error("trailing characters"));
  // YAML has no array form.
  EXPECT_EQ(outcome(recipe_from_yaml_text("[1.0.0, t, d]")), error("invalid type: sequence, expected struct Recipe"));
}

// What only YAML does: an empty document is an empty mapping; parsed values count the kind the
// parser resolved, YAML text and the lenient reader take any scalar as text; tags are looked
// through except inside extension entries; keys must be text.
TEST(Recipe, YamlRules) {
  struct Case {
    const char* yaml;
    Outcome text;   // read straight from text
    Outcome value;  // read from the parsed value
  };
  const Outcome no_title = error("missing field `title`");
  const Case cases[] = {
      {"", no_title, no_title},
      {"~\n", no_title, no_title},
      {"# only a comment\n", no_title, no_title},
      {"- t\n- d\n", error("invalid type: sequence, expected struct Recipe"),
       error("invalid type: sequence, expected struct Recipe")},
      {"title: 2024\ndescription: d\n", R"({"version":"1.0.0","title":"2024","description":"d"})",
       error("invalid type: integer `2024`, expected a string")},
      {"title: '2024'\ndescription: d\n", R"({"version":"1.0.0","title":"2024","description":"d"})",
       R"({"version":"1.0.0","title":"2024","description":"d"})"},
      {"version: 1.0\ntitle: true\ndescription: -3\nactivities: [1, false, 1.5, x]\n",
       R"({"version":"1.0","title":"true","description":"-3","activities":["1","false","1.5","x"]})",
       error("invalid type: floating point `1.0`, expected a string")},
      {"title: t\ndescription: d\nsettings:\nauthor: ~\nresponse: null\nretry:\n",
       R"({"version":"1.0.0","title":"t","description":"d"})", R"({"version":"1.0.0","title":"t","description":"d"})"},
      {"title: t\ndescription: d\nsub_recipes:\n  -\n", error("missing field `name`"), error("missing field `name`")},
      {"title: !t t\ndescription: d\nsettings: !s {zelvo_model: !m m}\n",
       R"({"version":"1.0.0","title":"t","description":"d","settings":{"zelvo_model":"m"}})",
       R"({"version":"1.0.0","title":"t","description":"d","settings":{"zelvo_model":"m"}})"},
      {"title: t\ndescription: d\nextensions:\n  - type: builtin\n    name: !Ref b\n", error(kEnumInput), error(kEnumInput)},
      // extension entries keep their values' types: only quoted digits are text there
      {"title: t\ndescription: d\nextensions:\n  - [stdio, web, ~, npx, [serve, --port, 8080], {PORT: 8080}, [], ~]\n",
       error("invalid type: integer `8080`, expected a string"), error("invalid type: integer `8080`, expected a string")},
      {"title: t\ndescription: d\nextensions:\n  - [stdio, web, ~, npx, [serve, --port, '8080'], {PORT: '8080'}, [], ~]\n",
       R"({"version":"1.0.0","title":"t","description":"d","extensions":[{"type":"stdio","name":"web","description":"",)"
       R"("cmd":"npx","args":["serve","--port","8080"],"envs":{"PORT":"8080"},"env_keys":[],"timeout":null,"cwd":null,)"
       R"("bundled":null}]})",
       R"({"version":"1.0.0","title":"t","description":"d","extensions":[{"type":"stdio","name":"web","description":"",)"
       R"("cmd":"npx","args":["serve","--port","8080"],"envs":{"PORT":"8080"},"env_keys":[],"timeout":null,"cwd":null,)"
       R"("bundled":null}]})"},
      {"title: t\ndescription: d\nextensions:\n  - {type: builtin, name: ~}\n",
       error("invalid type: unit value, expected a string"), error("invalid type: unit value, expected a string")},
      {"title: t\ndescription: d\nextensions:\n  - type: 1\n    name: b\n",
       error("unknown variant `1`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"),
       error("invalid type: integer `1`, expected variant identifier")},
      // a key that is not text fails where it stands, after the values before it
      {"1: x\ntitle: t\ndescription: d\n", error("invalid type: integer `1`, expected field identifier"),
       error("invalid type: integer `1`, expected field identifier")},
      {"activities: [[a]]\n[k]: x\n", error("invalid type: sequence, expected a string"),
       error("invalid type: sequence, expected a string")},
      {"title: t\ndescription: d\nsettings: {1: x}\n", error("invalid type: integer `1`, expected a string key"),
       error("invalid type: integer `1`, expected a string key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(outcome(recipe_from_yaml_text(c.yaml)), c.text);
    auto doc = yaml(c.yaml);
    ASSERT_THAT(doc, HasValue());
    EXPECT_EQ(outcome(recipe_from_yaml_value(*doc)), c.value);
  }
  EXPECT_EQ(outcome(recipe_from_yaml_text("title: [unclosed\n")).v.error().substr(0, 4), "end ");
  EXPECT_FALSE(recipe_from_yaml_text("title: a\ntitle: b\ndescription: d\n"));
}

// The lenient reader of a run's document: numbers and booleans in text fields are their text, a
// null in version, title or description is "null", and an optional member still takes null as
// no value. Lists and mappings in text fields are refused just the same.
TEST(Recipe, LenientReader) {
  struct Case {
    const char* yaml;
    Outcome expected;
  };
  const Case cases[] = {
      {"version: ~\ntitle: 2024\ndescription: false\ninstructions: ~\nprompt: 1.5\n",
       R"({"version":"null","title":"2024","description":"false","prompt":"1.5"})"},
      {"title: t\ndescription: d\nparameters:\n  - key: 5\n    input_type: number\n    requirement: required\n"
       "    description: 1\n    default: 0.5\n",
       R"({"version":"1.0.0","title":"t","description":"d","parameters":[{"key":"5","input_type":"number",)"
       R"("requirement":"required","description":"1","default":"0.5"}]})"},
      {"title: t\ndescription: d\nsub_recipes:\n  - name: 1\n    path: true\n",
       R"({"version":"1.0.0","title":"t","description":"d","sub_recipes":[{"name":"1","path":"true","values":null,)"
       R"("sequential_when_repeated":false}]})"},
      // extension entries do not: their values keep their types
      {"title: t\ndescription: d\nextensions:\n  - type: stdio\n    name: s\n    cmd: npx\n"
       "    args: [serve, --port, 8080]\n",
       error_at("invalid type: integer `8080`, expected a string", "extensions[0].args[2]")},
      {"title: t\ndescription: d\nextensions:\n  - {type: streamable_http, name: h, uri: u, headers: {X-Retries: 3}}\n",
       error_at("invalid type: integer `3`, expected a string", "extensions[0].headers.X-Retries")},
      {"title: t\ndescription: d\nextensions:\n  - {type: stdio, name: s, cmd: c, args: [a, [b]]}\n",
       error_at("invalid type: sequence, expected a string", "extensions[0].args[1]")},
      {"title: [t]\ndescription: d\n", error_at("invalid type: sequence, expected a string", "title")},
      {"title: t\ndescription: {d: 1}\n", error_at("invalid type: map, expected a string", "description")},
      {"", error_at("missing field `title`", ".")},
      {"title: t\n", error_at("missing field `description`", ".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = yaml(c.yaml);
    ASSERT_THAT(doc, HasValue());
    EXPECT_EQ(outcome(recipe_from_yaml_lenient(*doc)), c.expected);
    // The run's reading of the same text without a "recipe" key is the lenient reader.
    EXPECT_EQ(outcome(read_recipe_for_run(c.yaml)), c.expected);
  }
}

// The path-reporting reader names the value where reading failed: mapping keys and list positions
// from the root of the value read.
TEST(Recipe, ErrorsCarryThePathOfTheFailingValue) {
  struct Case {
    const char* yaml;
    Outcome expected;
  };
  const char* td = "title: t\ndescription: d\n";
  const std::string unknown_sse =
      "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`";
  const Case cases[] = {
      {"description: d\n", error_at("missing field `title`", ".")},
      {"title: 5\ndescription: d\n", error_at("invalid type: integer `5`, expected a string", "title")},
      {"extensions:\n  - {type: builtin, name: a}\n  - {type: builtin}\n", error_at("missing field `name`", "extensions[1]")},
      {"extensions:\n  - {type: sse, name: a}\n", error_at(unknown_sse, "extensions[0].type")},
      {"extensions:\n  - {type: builtin, name: !x a}\n", error_at(kEnumInput, "extensions[0].name")},
      {"extensions:\n  - !x {type: builtin, name: a}\n", error_at(kEnumInput, "extensions[0]")},
      {"extensions:\n  - [stdio, s]\n",
       error_at("invalid length 2, expected struct variant RecipeExtensionConfigInternal::Stdio with 10 elements",
                "extensions[0]")},
      {"settings: {max_turns: -1}\n", error_at("invalid value: integer `-1`, expected u64", "settings.max_turns")},
      {"retry: {max_retries: 1, checks: [{type: shell, command: a}, {type: shell}]}\n",
       error_at("missing field `command`", "retry.checks[1]")},
      {"parameters:\n  - {key: k, input_type: string, requirement: Required, description: d}\n",
       error_at("unknown variant `Required`, expected one of `required`, `optional`, `user_prompt`",
                "parameters[0].requirement")},
      {"sub_recipes:\n  - ~\n", error_at("missing field `name`", "sub_recipes[0]")},
      {"activities: [a, b, [c]]\n", error_at("invalid type: sequence, expected a string", "activities[2]")},
      {"author: [a]\n", error_at("invalid type: sequence, expected struct Author", "author")},
      {"1: x\n", error_at("invalid type: integer `1`, expected field identifier", ".")},
      {"response: {json_schema: {properties: {1: x}}}\n",
       error_at("invalid type: integer `1`, expected a string key", "response.json_schema.properties")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string text = std::string(td) + c.yaml;
    // Unless a case gives them, the title and description come first, so that a later failure is
    // not a missing member.
    const std::string_view given(c.yaml);
    const std::string doc_text = given.starts_with("description") || given.starts_with("title") ? c.yaml : text;
    auto doc = yaml(doc_text);
    ASSERT_THAT(doc, HasValue());
    EXPECT_EQ(outcome(recipe_from_yaml_value_with_path(*doc)), c.expected);
    // Under a "recipe" key, the run reads the recipe by the same rules, with paths from the recipe.
    YamlNode wrapped = YamlNode::mapping();
    wrapped.insert("recipe", *doc);
    wrapped.insert("other", YamlNode::string("ignored"));
    auto wrapped_text = zelvo_common::write_yaml(wrapped);
    ASSERT_THAT(wrapped_text, HasValue());
    EXPECT_EQ(outcome(read_recipe_for_run(*wrapped_text)), c.expected) << *wrapped_text;
  }
  EXPECT_EQ(ValuePath{}.to_string(), ".");
  EXPECT_EQ((ValuePath{{std::size_t{3}}}).to_string(), "[3]");
  EXPECT_EQ((ValuePath{{std::string("a"), std::size_t{0}, std::string("b"), std::size_t{1}, std::size_t{2}}}).to_string(),
            "a[0].b[1][2]");
}

// A recipe file whose top-level mapping holds "recipe" is that key's value, read as a parsed value:
// the file's other keys play no part, and an unquoted number is not a title. Without the key the
// whole text is read straight, where the same number is the title's text.
TEST(Recipe, RecipeKeyAtTheTopLevel) {
  struct Case {
    const char* text;
    Outcome from_content;
    Outcome for_run;
  };
  const Case cases[] = {
      {"name: outer\nrecipe:\n  title: t\n  description: d\nextra: [1, {a: b}]\ntitle: not this\n",
       R"({"version":"1.0.0","title":"t","description":"d"})", R"({"version":"1.0.0","title":"t","description":"d"})"},
      {"recipe:\n  title: 2024\n  description: d\n", error("invalid type: integer `2024`, expected a string"),
       error_at("invalid type: integer `2024`, expected a string", "title")},
      {"recipe:\n  title: '2024'\n  description: d\n", R"({"version":"1.0.0","title":"2024","description":"d"})",
       R"({"version":"1.0.0","title":"2024","description":"d"})"},
      {"title: 2024\ndescription: d\n", R"({"version":"1.0.0","title":"2024","description":"d"})",
       R"({"version":"1.0.0","title":"2024","description":"d"})"},
      {"recipe:\n", error("missing field `title`"), error_at("missing field `title`", ".")},
      {"recipe: [t, d]\n", error("invalid type: sequence, expected struct Recipe"),
       error_at("invalid type: sequence, expected struct Recipe", ".")},
      // a version that is null: refused as a value, "null" to the lenient reader
      {"version:\ntitle: t\ndescription: d\n", R"({"version":"null","title":"t","description":"d"})",
       R"({"version":"null","title":"t","description":"d"})"},
      {"recipe:\n  version:\n  title: t\n  description: d\n", error("invalid type: null, expected a string"),
       error_at("invalid type: null, expected a string", "version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(recipe_from_content(c.text)), c.from_content);
    EXPECT_EQ(outcome(read_recipe_for_run(c.text)), c.for_run);
  }
  // Text that is not YAML fails with the parser's message, and no path.
  auto bad = read_recipe_for_run("title: [t\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().path.segments.empty());
  EXPECT_NE(bad.error().message.find("at line"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(recipe_from_content("title: [t\n"));
}

// The entries of a recipe's extension list may use field positions as keys, in recipe files read
// straight and under a top-level "recipe" key alike; everywhere else a key must be text.
TEST(Recipe, ExtensionEntriesTakeFieldPositionsAsKeys) {
  const std::string dev =
      R"({"version":"1.0.0","title":"t","description":"d","extensions":[{"type":"stdio","name":"dev",)"
      R"("description":"","cmd":"npx","args":[],"envs":{},"env_keys":[],"timeout":null,"cwd":null,"bundled":null}]})";
  struct Case {
    const char* text;
    Outcome from_content;
    Outcome for_run;
  };
  const Case cases[] = {
      {"title: t\ndescription: d\nextensions:\n  - {type: stdio, 0: dev, cmd: npx, args: []}\n", dev, dev},
      {"recipe:\n  title: t\n  description: d\n  extensions:\n    - {type: stdio, 0: dev, cmd: npx, args: [], 10: x}\n",
       dev, dev},
      {"title: t\ndescription: d\nextensions:\n  - {type: stdio, name: dev, cmd: npx, args: [], -3: x}\n",
       error("invalid type: integer `-3`, expected field identifier"),
       error_at("invalid type: integer `-3`, expected field identifier", "extensions[0]")},
      {"title: t\ndescription: d\nsettings: {0: p}\n", error("invalid type: integer `0`, expected a string key"),
       error_at("invalid type: integer `0`, expected a string key", "settings")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(recipe_from_content(c.text)), c.from_content);
    EXPECT_EQ(outcome(read_recipe_for_run(c.text)), c.for_run);
  }
}

// A recipe read from YAML and written again carries, for an entry that gave neither, the
// description as the empty string and the time-out as null, with "type" first; both read back to
// the same configuration.
TEST(Recipe, ExtensionEntriesAreWrittenInTheConfigurationForm) {
  auto recipe = recipe_from_content("title: t\ndescription: d\nextensions:\n  - {name: dev, cmd: npx, args: [], type: stdio}\n");
  ASSERT_THAT(recipe, HasValue());
  auto text = zelvo_common::write_yaml(zelvo_common::to_yaml_value(*recipe));
  ASSERT_THAT(text, HasValue());
  EXPECT_NE(text->find("extensions:\n  - type: stdio\n    name: dev\n    description: \"\"\n    cmd: npx\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("    timeout: ~\n"), std::string::npos) << *text;
  EXPECT_EQ(recipe_from_content(*text), *recipe);
}

// Every written form (compact, indented, generic value, YAML value, YAML text) carries the same
// members in the same order, and each reads back to the same recipe.
TEST(Recipe, WrittenFormsAgreeAndReadBack) {
  Recipe full;
  full.version = "1.0";
  full.title = "007";
  full.description = "true";
  full.instructions = "Run {{ target }} with $(make)";
  full.prompt = "";
  full.extensions = std::vector<ExtensionConfig>{
      ExtensionConfig::Builtin{.name = "developer", .timeout = 300},
      ExtensionConfig::Stdio{.name = "s", .description = "d", .cmd = "npx", .args = {"-y", "srv"}, .envs = {{"K", "v"}}},
      ExtensionConfig::StreamableHttp{.name = "h", .uri = "https://h/mcp", .headers = {{"A", "b"}}, .scopes = {"x"}},
      ExtensionConfig::Platform{.name = "todo", .display_name = "Todo", .bundled = true},
  };
  full.settings = Settings{"p", "m", 0.25f, 10};
  full.activities = std::vector<std::string>{"null", "1.5", ""};
  full.author = Author{"me@example.com", std::nullopt};
  full.parameters = std::vector<RecipeParameter>{
      {"target", RecipeParameterInputType::Select, RecipeParameterRequirement::Optional, "what", "a",
       std::vector<std::string>{"a", "b"}}};
  full.response = Response{ordered_json::parse(R"({"type":"object","required":["b","a"]})")};
  full.sub_recipes = std::vector<SubRecipe>{{"child", "child.yaml", std::nullopt, true, "runs the child"}};
  full.retry = RetryConfig{1, {{"test -f out"}}, "rm -f out", 30, 5};

  Recipe minimal;
  minimal.title = "t";
  minimal.description = "d";

  for (const Recipe& recipe : {full, minimal}) {
    const ordered_json value = zelvo_common::to_json_value(recipe);
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(ordered_json::parse(zelvo_common::to_pretty_json(recipe)), value);
    EXPECT_EQ(to_compact_json(recipe), value.dump());
    const YamlNode yaml_value = zelvo_common::to_yaml_value(recipe);
    EXPECT_EQ(yaml_value, zelvo_common::json_to_yaml(value));

    EXPECT_EQ(recipe_from_json_text(zelvo_common::to_pretty_json(recipe)), recipe);
    EXPECT_EQ(recipe_from_json_value(value), recipe);
    EXPECT_EQ(recipe_from_yaml_value(yaml_value), recipe);
    auto text = zelvo_common::write_yaml(yaml_value);
    ASSERT_THAT(text, HasValue());
    // Texts that look like numbers, booleans or null survive YAML text.
    EXPECT_EQ(recipe_from_yaml_text(*text), recipe) << *text;
    EXPECT_EQ(recipe_from_content(*text), recipe) << *text;
    auto parsed = yaml(*text);
    ASSERT_THAT(parsed, HasValue());
    EXPECT_EQ(recipe_from_yaml_value_with_path(*parsed), recipe);
    EXPECT_EQ(recipe_from_yaml_lenient(*parsed), recipe);
  }
  EXPECT_EQ(to_compact_json(minimal), kMinimal);
  EXPECT_EQ(zelvo_common::to_pretty_json(minimal),
            "{\n  \"version\": \"1.0.0\",\n  \"title\": \"t\",\n  \"description\": \"d\"\n}");
  const ordered_json written = zelvo_common::to_json_value(full);
  std::vector<std::string> keys;
  for (const auto& [key, unused] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "title", "description", "instructions", "prompt", "extensions",
                                            "settings", "activities", "author", "parameters", "response",
                                            "sub_recipes", "retry"}));
}

// A recipe is outside input: reading it keeps commands, paths and templates as written and
// runs, opens or expands none of them.
TEST(Recipe, ReadingRunsOpensAndExpandsNothing) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "recipe_outside_input";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string touch = "touch " + (dir / "ran").string();
  const std::string yaml_text = "title: '{{ title }}'\ndescription: '$(" + touch + ")'\n" +
                                "instructions: '{% include \"" + (dir / "secret").string() + "\" %}'\n" +
                                "extensions:\n  - type: stdio\n    name: s\n    cmd: sh\n    args: ['-c', '" + touch +
                                "']\n    cwd: '" + (dir / "cwd").string() + "'\n" +
                                "sub_recipes:\n  - name: n\n    path: '" + (dir / "sub.yaml").string() + "'\n" +
                                "retry:\n  max_retries: 1\n  checks: [{type: shell, command: '" + touch + "'}]\n" +
                                "  on_failure: '" + touch + "'\n";
  auto r = recipe_from_yaml_text(yaml_text);
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->title, "{{ title }}");
  EXPECT_EQ(r->description, "$(" + touch + ")");
  EXPECT_EQ(std::get<ExtensionConfig::Stdio>(r->extensions->at(0).variant()).args.at(1), touch);
  EXPECT_EQ(r->retry->on_failure, touch);
  auto run = read_recipe_for_run(yaml_text);
  ASSERT_THAT(run, HasValue());
  EXPECT_EQ(*run, *r);
  auto json = recipe_from_json_text(to_compact_json(*r));
  ASSERT_THAT(json, HasValue());
  EXPECT_EQ(*json, *r);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// Malformed and hostile input fails cleanly, never crashes: every prefix of a valid document,
// nesting beyond the limit, and a value of every kind at every key.
TEST(Recipe, MalformedInputFailsCleanly) {
  Recipe full;
  full.title = "t";
  full.description = "d";
  full.instructions = "i";
  full.extensions = std::vector<ExtensionConfig>{ExtensionConfig::Stdio{.name = "s", .cmd = "c", .args = {"a"}}};
  full.settings = Settings{"p", "m", 0.5f, 3};
  full.activities = std::vector<std::string>{"a"};
  full.author = Author{"c", "m"};
  full.parameters = std::vector<RecipeParameter>{
      {"k", RecipeParameterInputType::String, RecipeParameterRequirement::Required, "d", std::nullopt, std::nullopt}};
  full.response = Response{ordered_json::parse(R"({"type":"object"})")};
  full.sub_recipes = std::vector<SubRecipe>{{"n", "p", std::nullopt, false, std::nullopt}};
  full.retry = RetryConfig{1, {{"x"}}, std::nullopt, std::nullopt, std::nullopt};

  const std::string json = zelvo_common::to_pretty_json(full);
  for (std::size_t n = 0; n < json.size(); ++n) {
    EXPECT_FALSE(recipe_from_json_text(std::string_view(json).substr(0, n))) << n;
  }
  auto yaml_text = zelvo_common::write_yaml(zelvo_common::to_yaml_value(full));
  ASSERT_TRUE(yaml_text);
  for (std::size_t n = 0; n <= yaml_text->size(); ++n) {
    const std::string_view prefix = std::string_view(*yaml_text).substr(0, n);
    for (auto r : {recipe_from_yaml_text(prefix), recipe_from_content(prefix)}) {
      if (r) {
        EXPECT_EQ(recipe_from_json_text(to_compact_json(*r)), r);
      } else {
        EXPECT_FALSE(r.error().empty());
      }
    }
    auto run = read_recipe_for_run(prefix);
    if (!run) {
      EXPECT_FALSE(run.error().message.empty());
    }
  }

  const std::string deep = R"({"title":"t","description":"d","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = recipe_from_json_text(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
  EXPECT_FALSE(recipe_from_yaml_text("x: " + std::string(200, '[') + std::string(200, ']')));
  // A YAML value built in memory has no parser to stop it; reading it does.
  YamlNode nested = YamlNode::null();
  for (int i = 0; i < 300; ++i) nested = YamlNode::mapping({{YamlNode::string("k"), std::move(nested)}});
  YamlNode document = YamlNode::mapping();
  document.insert("title", YamlNode::string("t"));
  document.insert("response", YamlNode::mapping({{YamlNode::string("json_schema"), std::move(nested)}}));
  auto with_path = recipe_from_yaml_value_with_path(document);
  ASSERT_THAT(with_path, ErrorIs("recursion limit exceeded"));

  const ordered_json kinds[] = {nullptr, true, 5, -1, 1.5, "s", ordered_json::array(), ordered_json::object(),
                                ordered_json::array({1, "a"}), ordered_json::object({{"a", 1}})};
  const ordered_json base = zelvo_common::to_json_value(full);
  for (const auto& [key, unused] : base.items()) {
    for (const auto& kind : kinds) {
      ordered_json changed = base;
      changed[key] = kind;
      SCOPED_TRACE(changed.dump());
      auto from_value = recipe_from_json_value(changed);
      auto from_yaml = recipe_from_yaml_value(zelvo_common::json_to_yaml(changed));
      auto lenient = recipe_from_yaml_lenient(zelvo_common::json_to_yaml(changed));
      for (const auto* read : {&from_value, &from_yaml}) {
        if (*read) {
          EXPECT_EQ(recipe_from_json_text(to_compact_json(**read)), *read);
        } else {
          EXPECT_FALSE(read->error().empty());
        }
      }
      if (!lenient) {
        EXPECT_FALSE(lenient.error().message.empty());
        // The failing value is the changed one, or inside it.
        if (!lenient.error().path.segments.empty()) {
          EXPECT_EQ(lenient.error().path.segments.front(), ValuePath::Segment(key));
        }
      }
      // A value the strict readers take, the lenient one takes too.
      if (from_yaml) {
        EXPECT_TRUE(lenient);
      }
    }
  }
}
