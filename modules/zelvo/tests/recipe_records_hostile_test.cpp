#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/common/hostile_inputs.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/recipe/recipe_records.hpp"

using namespace zelvo::recipe;
using nlohmann::ordered_json;
namespace hostile = zelvo_testing::hostile;

namespace {

// A valid record with every member set, and where it takes a value of another kind: null where
// a member is optional, anything where it holds any value.
struct Subject {
  const char* valid;
  std::set<std::string> nullable;
  std::set<std::string> holds_anything;  // the member and everything below it

  bool accepts(const std::string& path, hostile::Kind kind) const {
    for (const auto& any : holds_anything) {
      if (path == any || path.starts_with(any + ".") || path.starts_with(any + "[")) return true;
    }
    return kind == hostile::Kind::Null && nullable.contains(path);
  }
};

template <class T>
void expect_hostile_input_handled(const Subject& s) {
  const ordered_json valid = ordered_json::parse(s.valid);
  auto accepts = [&](const std::string& path, hostile::Kind kind) { return s.accepts(path, kind); };
  auto from_value = [](const ordered_json& v) { return from_json_value<T>(v); };
  auto from_yaml_value_of = [](const ordered_json& v) { return from_yaml_value<T>(zelvo_common::json_to_yaml(v)); };

  hostile::expect_json_text_limits(valid, [](std::string_view text) { return from_json_text<T>(text); });
  hostile::expect_wrong_kinds_handled(valid, from_value, accepts);
  hostile::expect_deep_values_handled(valid, from_value, accepts);

  hostile::expect_yaml_text_limits(valid, [](const zelvo_common::YamlNode& v) { return from_yaml_value<T>(v); });
  hostile::expect_wrong_kinds_handled(valid, from_yaml_value_of, accepts);
  hostile::expect_deep_values_handled(valid, from_yaml_value_of, accepts);
}

}  // namespace

// Cut-off texts, nesting past the limit and members of the wrong kind, from JSON text, JSON
// values, YAML text and YAML values: refused, or read only where the record's rules allow it.
TEST(RecipeRecordsHostileInput, Settings) {
  expect_hostile_input_handled<Settings>(
      {R"({"zelvo_provider":"p","zelvo_model":"m","temperature":0.5,"max_turns":3})",
       {"zelvo_provider", "zelvo_model", "temperature", "max_turns"},
       {}});
}

TEST(RecipeRecordsHostileInput, Author) {
  expect_hostile_input_handled<Author>({R"({"contact":"c","metadata":"m"})", {"contact", "metadata"}, {}});
}

TEST(RecipeRecordsHostileInput, Response) {
  expect_hostile_input_handled<Response>(
      {R"({"json_schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})",
       {},
       {"json_schema"}});
}

TEST(RecipeRecordsHostileInput, SubRecipe) {
  // Each of "values" is held as text, whatever it is.
  expect_hostile_input_handled<SubRecipe>(
      {R"({"name":"n","path":"p.yaml","values":{"a":"1","b":[1]},"sequential_when_repeated":true,"description":"d"})",
       {"values", "description"},
       {"values.a", "values.b"}});
}

TEST(RecipeRecordsHostileInput, RetryConfig) {
  expect_hostile_input_handled<RetryConfig>(
      {R"({"max_retries":2,"checks":[{"type":"shell","command":"make test"}],"on_failure":"git stash",)"
       R"("timeout_seconds":5,"on_failure_timeout_seconds":6})",
       {"on_failure", "timeout_seconds", "on_failure_timeout_seconds"},
       {}});
}

TEST(RecipeRecordsHostileInput, RecipeParameter) {
  expect_hostile_input_handled<RecipeParameter>(
      {R"({"key":"k","input_type":"select","requirement":"optional","description":"d","default":"a",)"
       R"("options":["a","b"]})",
       {"default", "options"},
       {}});
}
