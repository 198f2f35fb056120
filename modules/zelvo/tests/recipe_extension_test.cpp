#include <gtest/gtest.h>

#include "testing/common/record_test_support.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/recipe/recipe_extension.hpp"

using namespace zelvo::recipe;
using nlohmann::ordered_json;
using zelvo::config::ExtensionConfig;
using zelvo_testing::as_yaml;
using zelvo_testing::error;
using zelvo_testing::Outcome;
using zelvo_testing::without_position;
using zelvo_common::to_compact_json;

namespace {

constexpr const char* kTags = "expected one of `stdio`, `builtin`, `platform`, `streamable_http`";
constexpr const char* kEnumInput = "untagged and internally tagged enums do not support enum input";

enum class From { JsonText, JsonValue, YamlText, YamlValue };
constexpr From kAllSources[] = {From::JsonText, From::JsonValue, From::YamlText, From::YamlValue};

std::string source_name(From f) {
  constexpr const char* names[] = {"JSON text", "JSON value", "YAML text", "YAML value"};
  return names[static_cast<int>(f)];
}

// An entry read: its configuration form as compact JSON and the description as given.
std::string shown(const RecipeExtensionConfigInternal& e) {
  return to_compact_json(e.to_extension_config()) + (e.description ? " given " + *e.description : " none");
}

// Reads a JSON document from `from`; YAML sources get the document written as YAML. Errors lose
// the position that only JSON text has.
std::expected<RecipeExtensionConfigInternal, std::string> read_from(From from, std::string_view json) {
  switch (from) {
    case From::JsonText:
      return RecipeExtensionConfigInternal::from_json_text(json);
    case From::JsonValue:
      return RecipeExtensionConfigInternal::from_json_value(ordered_json::parse(json));
    case From::YamlText:
      return RecipeExtensionConfigInternal::from_yaml_text(as_yaml(json));
    default: {
      auto doc = zelvo_common::parse_yaml(as_yaml(json));
      if (!doc) return std::unexpected("yaml: " + doc.error());
      return RecipeExtensionConfigInternal::from_yaml_value(*doc);
    }
  }
}

// Reads a JSON document from `from`; YAML sources get the document written as YAML. Errors lose
// the position that only JSON text has.
Outcome read_entry(From from, std::string_view json) {
  auto r = read_from(from, json);
  if (!r) return std::unexpected(without_position(r.error()));
  return shown(*r);
}

Outcome read_yaml_entry(From from, std::string_view yaml) {
  auto doc = zelvo_common::parse_yaml(yaml);
  if (!doc) return std::unexpected("yaml: " + doc.error());
  auto r = from == From::YamlText ? RecipeExtensionConfigInternal::from_yaml_text(yaml) : RecipeExtensionConfigInternal::from_yaml_value(*doc);
  if (!r) return std::unexpected(r.error());
  return shown(*r);
}

// An error text as the YAML reader words it: a null is "unit value".
std::string yaml_wording(std::string text) {
  constexpr std::string_view kNull = "invalid type: null,";
  if (text.starts_with(kNull)) text.replace(0, kNull.size(), "invalid type: unit value,");
  return text;
}

bool from_yaml(From from) { return from == From::YamlText || from == From::YamlValue; }

const std::string kStdioMinimal =
    R"({"type":"stdio","name":"dev","description":"","cmd":"npx","args":[],"envs":{},"env_keys":[],)"
    R"("timeout":null,"cwd":null,"bundled":null})";

}  // namespace

// What an entry reads as, in configuration form, with its description as given. Every source
// agrees, and the configuration form's own reader gives the same configuration.
TEST(RecipeExtension, EntriesReadAndConvert) {
  struct Case {
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"type":"stdio","name":"dev","cmd":"npx","args":[]})", kStdioMinimal + " none"},
      {R"({"type":"stdio","name":"dev","cmd":"npx","args":[],"description":null})", kStdioMinimal + " none"},
      {R"({"type":"stdio","name":"dev","cmd":"npx","args":[],"description":""})", kStdioMinimal + " given "},
      // "type" may stand last; keys of a configuration file entry or of another kind are skipped
      {R"({"name":"dev","cmd":"npx","args":[],"enabled":true,"uri":5,"type":"stdio"})", kStdioMinimal + " none"},
      {R"({"type":"stdio","name":"dev","cmd":"npx","args":["-y"],"description":"d","envs":{"PATH":"/x","path":"/y","API":"k"},)"
       R"("env_keys":["TOKEN"],"timeout":0,"cwd":null,"bundled":null,"available_tools":["t"]})",
       R"({"type":"stdio","name":"dev","description":"d","cmd":"npx","args":["-y"],"envs":{"API":"k"},"env_keys":["TOKEN"],)"
       R"("timeout":0,"cwd":null,"bundled":null,"available_tools":["t"]} given d)"},
      {R"({"type":"builtin","name":"developer","display_name":"Developer","timeout":18446744073709551615,"bundled":true,"cmd":"x"})",
       R"({"type":"builtin","name":"developer","description":"","display_name":"Developer","timeout":18446744073709551615,"bundled":true} none)"},
      // a platform entry has no time-out: the key is dropped
      {R"({"type":"platform","name":"todo","timeout":30})",
       R"({"type":"platform","name":"todo","description":"","display_name":null,"bundled":null} none)"},
      {R"({"type":"streamable_http","name":"remote","uri":"https://h/mcp","headers":{"PATH":"kept"},"envs":{"Ld_Preload":"x"},)"
       R"("client_id":"cid","client_secret_key":"k","scopes":["a"],"socket":null,"description":"r"})",
       R"({"type":"streamable_http","name":"remote","description":"r","uri":"https://h/mcp","envs":{},"env_keys":[],)"
       R"("headers":{"PATH":"kept"},"timeout":null,"socket":null,"client_id":"cid","client_secret_key":"k","scopes":["a"],)"
       R"("bundled":null} given r)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      EXPECT_EQ(read_entry(from, c.input), c.expected);
    }
    auto config = ExtensionConfig::from_json_value(ordered_json::parse(c.input));
    ASSERT_TRUE(config) << config.error();
    auto recipe_form = RecipeExtensionConfigInternal::from_json_value(ordered_json::parse(c.input));
    ASSERT_TRUE(recipe_form) << recipe_form.error();
    EXPECT_EQ(recipe_form->to_extension_config(), *config);
  }
}

// Refused entries, with the same error from every source.
TEST(RecipeExtension, RefusedEntries) {
  struct Case {
    const char* input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"stdio","name":"dev","cmd":"npx"})", "missing field `args`"},
      {R"({"type":"stdio","cmd":"npx"})", "missing field `name`"},
      {R"({"type":"streamable_http","name":"remote"})", "missing field `uri`"},
      {R"({"name":"dev"})", "missing field `type`"},
      {R"({"type":"Stdio","name":"dev"})", std::string("unknown variant `Stdio`, ") + kTags},
      {R"({"name":"dev","type":"sse"})", std::string("unknown variant `sse`, ") + kTags},
      // a bad value is reported before a missing field
      {R"({"type":"stdio","args":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":[],"envs":null})", "invalid type: null, expected a map"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":[["a"]]})", "invalid type: sequence, expected a string"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":[],"envs":{"A":{"b":1}}})", "invalid type: map, expected a string"},
      {R"({"type":"builtin","name":"b","available_tools":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"builtin","name":"b","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"builtin","name":"b","timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"builtin","name":["b"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"builtin","name":"b","bundled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"("stdio")", R"(invalid type: string "stdio", expected internally tagged enum RecipeExtensionConfigInternal)"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum RecipeExtensionConfigInternal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      EXPECT_EQ(read_entry(from, c.input), error(from_yaml(from) ? yaml_wording(c.error) : c.error));
    }
  }
  EXPECT_EQ(read_entry(From::JsonText, "null"),
            error("invalid type: null, expected internally tagged enum RecipeExtensionConfigInternal"));
  // A repeated key is only possible in text.
  EXPECT_EQ(read_entry(From::JsonText, R"({"type":"builtin","name":"b","type":"builtin"})"),
            error("duplicate field `type`"));
  EXPECT_EQ(read_entry(From::JsonText, R"({"type":"builtin","name":"b","bundled":null,"bundled":true})"),
            error("duplicate field `bundled`"));
}

// "type" must be a string in JSON and in parsed YAML values; read straight from YAML text, any
// scalar is taken as its text, so a number names an unknown variant.
TEST(RecipeExtension, TypeValueBySource) {
  struct Case {
    const char* yaml;
    std::string from_text;
    std::string from_value;
  };
  const Case cases[] = {
      {"type: 1\nname: b\n", std::string("unknown variant `1`, ") + kTags,
       "invalid type: integer `1`, expected variant identifier"},
      {"type: true\nname: b\n", std::string("unknown variant `true`, ") + kTags,
       "invalid type: boolean `true`, expected variant identifier"},
      {"type: ~\nname: b\n", std::string("unknown variant `null`, ") + kTags,
       "invalid type: unit value, expected variant identifier"},
      {"type: [builtin]\nname: b\n", "invalid type: sequence, expected variant identifier",
       "invalid type: sequence, expected variant identifier"},
      {"type: {builtin: ~}\nname: b\n", "invalid type: map, expected variant identifier",
       "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read_yaml_entry(From::YamlText, c.yaml), error(c.from_text));
    EXPECT_EQ(read_yaml_entry(From::YamlValue, c.yaml), error(c.from_value));
  }
  EXPECT_EQ(read_entry(From::JsonText, R"({"type":1,"name":"b"})"),
            error("invalid type: integer `1`, expected variant identifier"));
  // Quoted, the same text is a string everywhere.
  EXPECT_EQ(read_yaml_entry(From::YamlValue, "type: 'platform'\nname: p\n"),
            R"({"type":"platform","name":"p","description":"","display_name":null,"bundled":null} none)");
}

// Every value but "type" keeps its type whatever the source: from YAML text too, an unquoted
// number, boolean or null where a text is expected is refused, and quoted it is text. Errors from
// YAML word a null as "unit value".
TEST(RecipeExtension, TextFieldsNeedStringsFromEverySource) {
  struct Case {
    const char* input;
    const char* error;  // in the JSON wording
  };
  const Case cases[] = {
      {R"({"type":"stdio","name":"web","cmd":"npx","args":["serve","--port",8080]})",
       "invalid type: integer `8080`, expected a string"},
      {R"({"type":"stdio","name":"web","cmd":"npx","args":[],"envs":{"PORT":8080}})",
       "invalid type: integer `8080`, expected a string"},
      {R"({"type":"builtin","name":42})", "invalid type: integer `42`, expected a string"},
      {R"({"type":"builtin","name":"b","description":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"type":"streamable_http","name":"h","uri":"u","headers":{"X-Retries":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"stdio","name":null,"cmd":"c","args":[]})", "invalid type: null, expected a string"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":[null]})", "invalid type: null, expected a string"},
      {R"({"type":"builtin","name":"b","timeout":"30"})", R"(invalid type: string "30", expected u64)"},
      {R"(["platform",7])", "invalid type: integer `7`, expected a string"},
      {R"(["builtin",null,null,null,null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      EXPECT_EQ(read_entry(from, c.input), error(from_yaml(from) ? yaml_wording(c.error) : c.error));
    }
  }
  // Quoted in YAML, the same digits are text; a number is a time-out, and the tilde none.
  for (From from : {From::YamlText, From::YamlValue}) {
    SCOPED_TRACE(source_name(from));
    EXPECT_EQ(read_yaml_entry(from, "type: stdio\nname: web\ncmd: npx\nargs: [serve, '8080']\nenvs: {PORT: \"8080\"}\n"
                                    "timeout: 30\n"),
              R"({"type":"stdio","name":"web","description":"","cmd":"npx","args":["serve","8080"],)"
              R"("envs":{"PORT":"8080"},"env_keys":[],"timeout":30,"cwd":null,"bundled":null} none)");
    EXPECT_EQ(read_yaml_entry(from, "type: builtin\nname: b\ntimeout: ~\n"),
              R"({"type":"builtin","name":"b","description":"","display_name":null,"timeout":null,"bundled":null} none)");
  }
}

// The array form: the tag, then the variant's values in declaration order. Values with a
// default may be left out at the end; the first one without a default that is missing is named.
TEST(RecipeExtension, ArrayForm) {
  struct Case {
    const char* input;
    Outcome expected;
  };
  const Case cases[] = {
      {R"(["builtin","b"])", error("invalid length 2, expected struct variant RecipeExtensionConfigInternal::Builtin with 6 elements")},
      {R"(["platform","p"])", R"({"type":"platform","name":"p","description":"","display_name":null,"bundled":null} none)"},
      {R"(["stdio","s"])", error("invalid length 2, expected struct variant RecipeExtensionConfigInternal::Stdio with 10 elements")},
      {R"(["stdio","s",null,"c",["a"],{"PATH":"x","K":"v"},[]])",
       error("invalid length 6, expected struct variant RecipeExtensionConfigInternal::Stdio with 10 elements")},
      {R"(["stdio","s","d","c",["a"],{"PATH":"x","K":"v"},[],7])",
       R"({"type":"stdio","name":"s","description":"d","cmd":"c","args":["a"],"envs":{"K":"v"},"env_keys":[],)"
       R"("timeout":7,"cwd":null,"bundled":null} given d)"},
      {R"(["streamable_http","h",null,"u",{},[],{}])",
       error("invalid length 6, expected struct variant RecipeExtensionConfigInternal::StreamableHttp with 13 elements")},
      {R"(["platform","p",null,null,null,[],"extra"])",
       error("invalid length 6, expected 5 elements in sequence")},
      {"[]", error("missing field `type`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (From from : kAllSources) {
      SCOPED_TRACE(source_name(from));
      EXPECT_EQ(read_entry(from, c.input), c.expected);
    }
  }
}

// A value under a YAML tag of its own is refused wherever it stands in the entry, known key or
// not; the entry's tag is resolved when it is met, so a bad tag before it is reported first.
TEST(RecipeExtension, YamlTagsAreRefused) {
  const std::string unknown_sse = std::string("unknown variant `sse`, ") + kTags;
  struct Case {
    const char* yaml;
    std::string error;
  };
  const Case cases[] = {
      {"type: builtin\nname: !Ref b\n", kEnumInput},
      {"type: builtin\nname: b\nextra: [1, {k: !T v}]\n", kEnumInput},
      {"!entry\ntype: builtin\nname: b\n", kEnumInput},
      {"name: !Ref b\ntype: sse\n", kEnumInput},
      {"type: sse\nname: !Ref b\n", unknown_sse},
      {"[builtin, !Ref b]\n", kEnumInput},
      {"type: stdio\nname: !Ref b\nargs: 5\n", kEnumInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read_yaml_entry(From::YamlText, c.yaml), error(c.error));
    EXPECT_EQ(read_yaml_entry(From::YamlValue, c.yaml), error(c.error));
  }
  // JSON has no tags: a key that looks like one is an ordinary key.
  EXPECT_EQ(read_entry(From::JsonValue, R"({"type":"platform","name":"p","extra":{"!T":"v"}})"),
            R"({"type":"platform","name":"p","description":"","display_name":null,"bundled":null} none)");
}

// `env` stands for `envs` only in the configuration form; in the recipe form it is an unknown key,
// so its variables are dropped, and beside `envs` it is no second value.
TEST(RecipeExtension, EnvIsAnUnknownKeyOfTheRecipeForm) {
  const char* only_env = R"({"type":"stdio","name":"n","cmd":"c","args":[],"env":{"A":"1"}})";
  const char* both = R"({"type":"stdio","name":"n","cmd":"c","args":[],"env":{"A":"1"},"envs":{"B":"2"}})";
  const std::string empty_envs =
      R"({"type":"stdio","name":"n","description":"","cmd":"c","args":[],"envs":{},"env_keys":[],)"
      R"("timeout":null,"cwd":null,"bundled":null} none)";
  const std::string kept_envs =
      R"({"type":"stdio","name":"n","description":"","cmd":"c","args":[],"envs":{"B":"2"},"env_keys":[],)"
      R"("timeout":null,"cwd":null,"bundled":null} none)";
  for (From from : kAllSources) {
    SCOPED_TRACE(source_name(from));
    EXPECT_EQ(read_entry(from, only_env), empty_envs);
    EXPECT_EQ(read_entry(from, both), kept_envs);
  }
  // The configuration form of the same entries.
  auto config = ExtensionConfig::from_json_text(only_env);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(std::get<ExtensionConfig::Stdio>(config->variant()).envs, (zelvo::config::TextMap{{"A", "1"}}));
  auto twice = ExtensionConfig::from_json_text(both);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `envs`")) << twice.error();
}

// In YAML a key of an entry need not be text: an unsigned integer names the field at that
// position (past the last field it is skipped like an unknown key), any other key is refused; a
// map of texts refuses a name that is not text, and a value under an unknown key is skipped
// whatever keys it holds.
TEST(RecipeExtension, YamlKeysThatAreNotText) {
  const std::string stdio_dev =
      R"({"type":"stdio","name":"dev","description":"","cmd":"c","args":[],"envs":{},"env_keys":[],)"
      R"("timeout":null,"cwd":null,"bundled":null})";
  struct Case {
    const char* yaml;
    Outcome expected;
  };
  const Case cases[] = {
      {"type: stdio\n0: dev\ncmd: c\nargs: []\n", stdio_dev + " none"},
      {"type: stdio\nname: dev\ncmd: c\nargs: []\n10: [x]\n", stdio_dev + " none"},
      {"type: stdio\nname: dev\ncmd: c\nargs: []\n1: about\n9: [t]\n",
       R"({"type":"stdio","name":"dev","description":"about","cmd":"c","args":[],"envs":{},"env_keys":[],)"
       R"("timeout":null,"cwd":null,"bundled":null,"available_tools":["t"]} given about)"},
      {"type: platform\n0: p\n2: Pretty\n",
       R"({"type":"platform","name":"p","description":"","display_name":"Pretty","bundled":null} none)"},
      {"type: builtin\nname: b\nextra: {1: x, ~: y}\n",
       R"({"type":"builtin","name":"b","description":"","display_name":null,"timeout":null,"bundled":null} none)"},
      {"type: builtin\n0: a\nname: b\n", error("duplicate field `name`")},
      {"type: builtin\nname: b\n-1: x\n", error("invalid type: integer `-1`, expected field identifier")},
      {"type: builtin\nname: b\ntrue: x\n", error("invalid type: boolean `true`, expected field identifier")},
      {"type: builtin\nname: b\n~: x\n", error("invalid type: unit value, expected field identifier")},
      {"type: builtin\nname: b\n? [k]\n: x\n", error("invalid type: sequence, expected field identifier")},
      {"type: stdio\nname: s\ncmd: c\nargs: []\nenvs: {A: a, 1: x}\n",
       error("invalid type: integer `1`, expected a string")},
      {"type: streamable_http\nname: h\nuri: u\nheaders: {~: x}\n",
       error("invalid type: unit value, expected a string")},
      // the tag is still found by its name only
      {"0: builtin\nname: b\n", error("missing field `type`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read_yaml_entry(From::YamlText, c.yaml), c.expected);
    EXPECT_EQ(read_yaml_entry(From::YamlValue, c.yaml), c.expected);
  }
  // A list of entries reads its entries' keys the same way.
  auto doc = zelvo_common::parse_yaml("- type: builtin\n  name: b\n  extra: {k: [{1: x}]}\n- {type: builtin, 0: c}\n");
  ASSERT_TRUE(doc) << doc.error();
  auto list = recipe_extension_list_from_yaml_value(*doc);
  ASSERT_TRUE(list) << list.error();
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[1].name(), "c");
}

// The reader of a recipe prepared for a run: the rules of YAML text, and the path of the value
// where reading failed.
TEST(RecipeExtension, FromRecipeValueTellsWhereReadingFailed) {
  struct Case {
    const char* yaml;
    std::string error;
    std::string path;
  };
  const Case cases[] = {
      {"type: stdio\nname: s\ncmd: c\nargs: [a, 5]\n", "invalid type: integer `5`, expected a string", "args[1]"},
      {"type: 1\nname: b\n", std::string("unknown variant `1`, ") + kTags, "type"},
      {"type: builtin\nname: b\n-1: x\n", "invalid type: integer `-1`, expected field identifier", "."},
      {"[builtin, b]\n", "invalid length 2, expected struct variant RecipeExtensionConfigInternal::Builtin with 6 elements",
       "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = zelvo_common::parse_yaml(c.yaml);
    ASSERT_TRUE(doc) << doc.error();
    auto r = RecipeExtensionConfigInternal::from_recipe_value(*doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().path.to_string(), c.path);
  }
  auto doc = zelvo_common::parse_yaml("type: platform\n0: todo\n");
  ASSERT_TRUE(doc) << doc.error();
  auto r = RecipeExtensionConfigInternal::from_recipe_value(*doc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->to_extension_config(), ExtensionConfig(ExtensionConfig::Platform{.name = "todo"}));
}

// A recipe's "extensions" value: null is no list, every entry is read in order, and one bad entry
// fails the whole list.
TEST(RecipeExtension, ExtensionList) {
  auto read = [](const char* json) { return recipe_extension_list_from_json_value(ordered_json::parse(json)); };
  auto none = read("null");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto empty = read("[]");
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  auto two = read(R"([{"type":"platform","name":"b"},["builtin","a",null,null,null],{"type":"builtin","name":"c","description":"x"}])");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ((*two)->size(), 3u);
  EXPECT_EQ((**two)[0].name(), "b");
  EXPECT_EQ((**two)[1], ExtensionConfig(ExtensionConfig::Builtin{.name = "a"}));
  EXPECT_EQ((**two)[2].description(), "x");

  auto error_of = [](const auto& r) { return r ? std::string("(read without error)") : r.error(); };
  EXPECT_EQ(error_of(read(R"([{"type":"builtin","name":"a"},{"type":"builtin","name":"b"},{"type":"sse","name":"c"}])")),
            std::string("unknown variant `sse`, ") + kTags);
  EXPECT_EQ(error_of(read(R"({"type":"builtin","name":"a"})")), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(read(R"("developer")")), R"(invalid type: string "developer", expected a sequence)");

  EXPECT_EQ(error_of(recipe_extension_list_from_json_text("[\n  {\"type\": \"builtin\"}\n]")),
            "missing field `name` at line 2 column 21");

  auto doc = zelvo_common::parse_yaml("- type: builtin\n  name: a\n- type: builtin\n  name: !x b\n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(error_of(recipe_extension_list_from_yaml_value(*doc)), kEnumInput);
}

// Hostile and malformed input fails cleanly: every prefix of a valid entry, nesting beyond the
// limit, and every key given a value of every kind. What reads must write and read back the same.
TEST(RecipeExtension, MalformedInputFailsCleanly) {
  const std::string full =
      R"({"type":"streamable_http","name":"remote","description":"r","uri":"https://h/mcp","envs":{"A":"1"},)"
      R"("env_keys":["K"],"headers":{"H":"v"},"timeout":30,"socket":"/s","client_id":"c","client_secret_key":"k",)"
      R"("scopes":["s"],"bundled":true,"available_tools":["t"]})";
  const std::string full_yaml = as_yaml(full);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = RecipeExtensionConfigInternal::from_json_text(std::string_view(full).substr(0, n));
    EXPECT_FALSE(r) << n;
  }
  for (std::size_t n = 0; n <= full_yaml.size(); ++n) {
    auto r = RecipeExtensionConfigInternal::from_yaml_text(std::string_view(full_yaml).substr(0, n));
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << n;
    }
  }

  const std::string deep = R"({"type":"builtin","name":"b","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = RecipeExtensionConfigInternal::from_json_text(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
  // A YAML value built in memory has no parser to stop it; reading it does.
  zelvo_common::YamlNode nested = zelvo_common::YamlNode::null();
  for (int i = 0; i < 300; ++i) nested = zelvo_common::YamlNode::sequence({std::move(nested)});
  zelvo_common::YamlNode entry = zelvo_common::YamlNode::mapping();
  entry.insert("type", zelvo_common::YamlNode::string("builtin"));
  entry.insert("name", zelvo_common::YamlNode::string("b"));
  entry.insert("x", std::move(nested));
  r = RecipeExtensionConfigInternal::from_yaml_value(entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");

  const ordered_json kinds[] = {nullptr, true, 5, -1, 1.5, "s", ordered_json::array(), ordered_json::object(),
                                ordered_json::array({1}), ordered_json::object({{"a", 1}})};
  const ordered_json base = ordered_json::parse(full);
  for (const auto& [key, unused] : base.items()) {
    for (const auto& kind : kinds) {
      ordered_json changed = base;
      changed[key] = kind;
      SCOPED_TRACE(changed.dump());
      auto entry_read = RecipeExtensionConfigInternal::from_json_value(changed);
      if (!entry_read) {
        EXPECT_FALSE(entry_read.error().empty());
        continue;
      }
      // Read back from the configuration form, the entry is the same configuration.
      const ExtensionConfig config = entry_read->to_extension_config();
      auto back = ExtensionConfig::from_json_text(to_compact_json(config));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, config);
    }
  }
}
