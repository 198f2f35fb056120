/*
 * Pins down how `Permission` and `CostSource` are written and read, on their own and inside the
 * message types that carry them. Tables of values feed two helpers: one writes a value as JSON and
 * YAML and reads it back, the other reduces a read to its error text or "ok". Expected results are
 * whole strings, so a change in spelling, key order or error wording fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"

using namespace zelvo_provider_types;
using zelvo_common::read_from_text;
using zelvo_common::read_from_value;
using zelvo_common::read_from_yaml;
using Json = nlohmann::ordered_json;

namespace {

// Writes a value in each output form, checks the text, and reads each form back.
template <class T, class Reader>
void expect_round_trip(T value, const std::string& text, Reader reader) {
  // A lone string has nothing to indent, so the compact and pretty forms must be identical.
  EXPECT_EQ(to_compact_json(value), "\"" + text + "\"");
  EXPECT_EQ(to_pretty_json(value), "\"" + text + "\"");
  EXPECT_EQ(to_json_value(value), Json(text));
  auto yaml = zelvo_common::write_yaml(zelvo_common::to_yaml_value(value));
  // ASSERT leaves only this helper, not the calling test, so the remaining table rows still run.
  // It must precede the dereferences of `yaml` below.
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, text + "\n");

  // Each reader gets the output of its matching writer, so this proves that the two sides agree,
  // while the checks above fix the actual spelling.
  auto from_text = read_from_text(to_compact_json(value), reader);
  auto from_value = read_from_value(to_json_value(value), reader);
  auto parsed_yaml = zelvo_common::parse_yaml(*yaml);
  ASSERT_TRUE(parsed_yaml);
  auto from_yaml = read_from_yaml(*parsed_yaml, reader);
  ASSERT_TRUE(from_text && from_value && from_yaml) << text;
  EXPECT_EQ(*from_text, value);
  EXPECT_EQ(*from_value, value);
  EXPECT_EQ(*from_yaml, value);
}

// Gives "ok" on success and drops the value read, so an "ok" row shows that input is accepted but
// not which value it became. The input must be well-formed JSON, because `Json::parse` throws
// before the reader runs.
template <class Reader>
std::string error_of(std::string_view json, Reader reader) {
  auto r = read_from_value(Json::parse(json), reader);
  return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(PermissionAndCostSource, EveryValueRoundTripsInJsonAndYaml) {
  // The loop can't discover enumerators: one added to the enum is covered only once it has a row
  // here.
  const std::pair<Permission, const char*> permissions[] = {
      {Permission::AlwaysAllow, "always_allow"}, {Permission::AllowOnce, "allow_once"},
      {Permission::Cancel, "cancel"},            {Permission::DenyOnce, "deny_once"},
      {Permission::AlwaysDeny, "always_deny"},
  };
  for (const auto& [value, text] : permissions) expect_round_trip(value, text, read_permission);
  const std::pair<CostSource, const char*> sources[] = {
      {CostSource::ProviderReported, "provider_reported"},
      {CostSource::Estimated, "estimated"},
  };
  for (const auto& [value, text] : sources) expect_round_trip(value, text, read_cost_source);
}

TEST(PermissionAndCostSource, OnlyTheExactStringsAreAccepted) {
  // Shared tail of the errors for unknown names. It lists the names in a fixed order, so
  // reordering them in the reader breaks these rows.
  const std::string permissions = "expected one of `always_allow`, `allow_once`, `cancel`, `deny_once`, `always_deny`";
  const std::pair<const char*, std::string> permission_cases[] = {
      {R"("Allow_Once")", "unknown variant `Allow_Once`, " + permissions},
      {R"("ALWAYS_DENY")", "unknown variant `ALWAYS_DENY`, " + permissions},
      {R"("allow-once")", "unknown variant `allow-once`, " + permissions},
      {R"("")", "unknown variant ``, " + permissions},
      {R"({"cancel":null})", "ok"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [json, result] : permission_cases) EXPECT_EQ(error_of(json, read_permission), result) << json;

  // With just two names the message reads "expected `a` or `b`" instead of "expected one of".
  const std::pair<const char*, std::string> source_cases[] = {
      {R"("Estimated")", "unknown variant `Estimated`, expected `provider_reported` or `estimated`"},
      {R"("provider-reported")", "unknown variant `provider-reported`, expected `provider_reported` or `estimated`"},
      {R"({"estimated":null})", "ok"},
  };
  for (const auto& [json, result] : source_cases) EXPECT_EQ(error_of(json, read_cost_source), result) << json;

  // An unquoted YAML scalar goes through the same name check as a JSON string and yields the same
  // message.
  auto yaml = zelvo_common::parse_yaml("Cancel");
  ASSERT_TRUE(yaml);
  auto from_yaml = read_from_yaml(*yaml, read_permission);
  ASSERT_FALSE(from_yaml);
  EXPECT_EQ(from_yaml.error(), "unknown variant `Cancel`, " + permissions);
}

TEST(PermissionAndCostSource, FieldsThatCarryThem) {
  EXPECT_EQ(to_compact_json(ActionRequiredData(ToolConfirmationResponseData{"c1", Permission::DenyOnce})),
            R"({"actionType":"toolConfirmationResponse","id":"c1","permission":"deny_once"})");
  ToolConfirmationData request;
  request.id = "c2";
  request.tool_name = "shell";
  EXPECT_EQ(to_compact_json(ActionRequiredData(request)),
            R"({"actionType":"toolConfirmation","id":"c2","toolName":"shell","arguments":{},"prompt":null})");
  // The keys are deliberately out of alphabetical order at both levels: `z` before `a`, `y` before
  // `b`. Output must keep insertion order, which a sorting JSON type would lose.
  request.arguments = Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(to_compact_json(ActionRequiredData(request)),
            R"({"actionType":"toolConfirmation","id":"c2","toolName":"shell","arguments":{"z":1,"a":{"y":2,"b":3}},)"
            R"("prompt":null})");

  // Unset usage fields are left out entirely, unlike the unset `prompt` above, which is written as
  // null.
  MessageUsage usage;
  usage.cost = 0.5;
  EXPECT_EQ(to_compact_json(usage), R"({"cost":0.5})");
  usage.cost_source = CostSource::ProviderReported;
  EXPECT_EQ(to_compact_json(usage), R"({"cost":0.5,"costSource":"provider_reported"})");
}
