/*
 * Checks how slash command mappings are read from YAML, written back, and refused when malformed.
 * Tables of YAML text go through parse_document, so a syntax error already fails there, and the
 * resulting node goes to the reader of one mapping or of a list. expect_read then compares either
 * the whole record or the exact error text. The writer is checked by handing its output to the
 * list reader again. The last test swaps the hand-written rows for generated variants of one valid
 * record.
 */
#include <gtest/gtest.h>

#include <optional>

#include "testing/common/hostile_inputs.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/slash_commands.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using zelvo::config::test_support::expect_read;
using zelvo::config::test_support::parse_document;
using zelvo_common::YamlNode;
using zelvo_testing::HasValue;

TEST(SlashCommandMapping, ReadsFromAParsedYamlValue) {
  // A row fills either `mapping` or `error`. With a mapping present `error` stays null and is not
  // looked at; with nullopt the message must match to the letter.
  struct Case {
    const char* yaml;
    std::optional<SlashCommandMapping> mapping;
    const char* error;
  };
  // Null depends on its place: a null document counts as a mapping without entries, so `command`
  // is reported missing, while a null field value is a type error. Tags change neither keys nor
  // values, which is why `!k command` still collides with `command`.
  const Case cases[] = {
      {"command: review\nrecipe_path: /r/review.yaml\n", SlashCommandMapping{"review", "/r/review.yaml"}, nullptr},
      {"recipe_path: r.yaml\ndescription: reviews code\ncommand: review\n", SlashCommandMapping{"review", "r.yaml"},
       nullptr},
      {"!Map\n!c command: !T go\nrecipe_path: !P p\n", SlashCommandMapping{"go", "p"}, nullptr},
      {"command: review\n", std::nullopt, "missing field `recipe_path`"},
      {"recipe_path: r\n", std::nullopt, "missing field `command`"},
      {"", std::nullopt, "missing field `command`"},
      {"~", std::nullopt, "missing field `command`"},
      // values by YAML kind: an unquoted number or boolean is no text
      {"command: 5\nrecipe_path: r\n", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"command: c\nrecipe_path: true\n", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {"command: '5'\nrecipe_path: 'true'\n", SlashCommandMapping{"5", "true"}, nullptr},
      {"command:\nrecipe_path: r\n", std::nullopt, "invalid type: null, expected a string"},
      // the first bad value in document order wins over a missing field and a later bad value
      {"recipe_path: [r]\ncommand: 1\n", std::nullopt, "invalid type: sequence, expected a string"},
      {"command: c\n!k command: d\nrecipe_path: r\n", std::nullopt, "duplicate field `command`"},
      {"command: c\nrecipe_path: r\n[k]: v\n", std::nullopt, "invalid type: sequence, expected a string key"},
      {"[c, r]\n", std::nullopt, "invalid type: sequence, expected struct SlashCommandMapping"},
      {"review\n", std::nullopt, R"(invalid type: string "review", expected struct SlashCommandMapping)"},
  };
  for (const auto& c : cases) {
    // The ASSERTs in expect_read leave only that helper, so the loop goes on after a failing row
    // and the trace tells which row it was.
    SCOPED_TRACE(c.yaml);
    auto r = SlashCommandMapping::from_yaml(parse_document(c.yaml));
    expect_read(r, c.mapping, c.error);
  }
}

TEST(SlashCommandMapping, ListReadsElementByElement) {
  using List = std::vector<SlashCommandMapping>;
  struct Case {
    const char* yaml;
    std::optional<List> list;
    const char* error;
  };
  // A null document is an empty list, but a null element is a mapping without fields. Reading
  // stops at the first failing element: `{command: b}` is reported and `{command: 3}` after it is
  // not.
  const Case cases[] = {
      {"", List{}, nullptr},
      {"~", List{}, nullptr},
      {"[]", List{}, nullptr},
      {"- {command: a, recipe_path: x}\n- !M {command: b, recipe_path: y, extra: 1}\n",
       List{{"a", "x"}, {"b", "y"}}, nullptr},
      {"- {command: a, recipe_path: x}\n- {command: b}\n- {command: 3}\n", std::nullopt,
       "missing field `recipe_path`"},
      {"- {command: a, recipe_path: x}\n- ~\n", std::nullopt, "missing field `command`"},
      {"command: a\nrecipe_path: x\n", std::nullopt, "invalid type: map, expected a sequence"},
      {"a\n", std::nullopt, R"(invalid type: string "a", expected a sequence)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_slash_commands(parse_document(c.yaml));
    expect_read(r, c.list, c.error);
  }
}

// Written "command" first, then "recipe_path"; keys the reader skipped are not written.
TEST(SlashCommandMapping, WrittenFormReadsBack) {
  auto read = SlashCommandMapping::from_yaml(parse_document("recipe_path: r.yaml\ndescription: d\ncommand: review\n"));
  ASSERT_THAT(read, HasValue());
  // The second record holds texts that plain YAML would take for an integer and a boolean. Without
  // the quotes in the output, reading back would fail with an invalid type.
  const std::vector<SlashCommandMapping> list = {*read, {"5", "true"}};
  const YamlNode written = slash_commands_to_yaml(list);
  auto text = zelvo_common::write_yaml(written);
  ASSERT_THAT(text, HasValue());
  EXPECT_EQ(*text, "- command: review\n  recipe_path: r.yaml\n- command: \"5\"\n  recipe_path: \"true\"\n");
  EXPECT_EQ(read_slash_commands(parse_document(*text)), list);
  EXPECT_EQ(zelvo_common::write_yaml(slash_commands_to_yaml({})), "[]\n");
  EXPECT_EQ(kSlashCommandsKey, "slash_commands");
}

TEST(SlashCommandMapping, HostileYamlIsRefusedOrReadNeverMisread) {
  namespace hostile = zelvo_testing::hostile;
  const nlohmann::ordered_json valid = {{"command", "review"}, {"recipe_path", "/recipes/review.yaml"}};
  auto from_value = [](const nlohmann::ordered_json& v) {
    return SlashCommandMapping::from_yaml(zelvo_common::json_to_yaml(v));
  };
  // Both members are required texts.
  auto accepts_nothing = [](const std::string&, hostile::Kind) { return false; };
  hostile::expect_yaml_text_limits(valid, [](const YamlNode& v) { return SlashCommandMapping::from_yaml(v); });
  hostile::expect_wrong_kinds_handled(valid, from_value, accepts_nothing);
  hostile::expect_deep_values_handled(valid, from_value, accepts_nothing);

  // The same inside a list: the failing element fails the list.
  auto list_of = [&](const nlohmann::ordered_json& element) {
    // The valid record stands first, so a refusal can come only from the element under test.
    return read_slash_commands(zelvo_common::json_to_yaml(nlohmann::ordered_json::array({valid, element})));
  };
  for (const auto& v : hostile::wrong_kind_variants(valid)) EXPECT_FALSE(list_of(v.value)) << v.value.dump();
  // Shows that list_of does accept good elements; otherwise the loop above would also pass if it
  // refused everything.
  EXPECT_TRUE(list_of(valid));
}
