/*
 * Checks reading provider setup records from JSON and writing them back as text. Most tests go
 * through one helper that parses the text and runs the record reader on the resulting value,
 * giving either a record or an error message. They cover the defaults, round trips, the
 * alternative shapes the reader accepts and the exact wording of its errors. That wording also
 * shows which problem is reported first when an input has several.
 */
#include "zelvo-providers/declarative/provider_setup_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"

namespace zelvo_providers {
namespace {

using nlohmann::ordered_json;

// Malformed JSON makes `parse` throw instead of returning an error, so the texts passed here must
// be valid JSON. The error string then speaks only of the record's shape.
std::expected<ProviderSetupMetadata, std::string> read(const std::string& text) {
  return zelvo_common::read_from_value(ordered_json::parse(text), read_provider_setup_metadata);
}

// Success yields a marker text, so a case that was expected to fail shows up as a plain mismatch
// instead of asking a successful result for its error.
std::string error_of(const std::string& text) {
  auto r = read(text);
  return r ? std::string("<read>") : r.error();
}

// These three keys are the required ones; the reader fills in the other eight.
constexpr const char* kMinimal = R"({"category": "model", "setup_method": "single_api_key", "group": "additional"})";

TEST(ProviderSetupMetadata, SmallestObjectTakesDefaultsAndWritesAllElevenKeys) {
  auto r = read(kMinimal);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->category, ProviderSetupCategory::Model);
  EXPECT_EQ(r->setup_method, ProviderSetupMethod::SingleApiKey);
  EXPECT_EQ(r->group, ProviderSetupGroup::Additional);
  EXPECT_FALSE(r->acp);
  EXPECT_FALSE(r->docs_url);
  EXPECT_TRUE(r->aliases.empty());
  EXPECT_FALSE(r->native_connect_query);
  EXPECT_FALSE(r->binary_name);
  EXPECT_EQ(r->setup_capabilities, ProviderSetupCapabilities{});
  EXPECT_FALSE(r->show_only_when_installed);
  EXPECT_TRUE(r->field_overrides.empty());
  // Comparing text instead of parsed JSON also fixes the order of the keys, and shows that absent
  // optionals are written as null and not left out.
  EXPECT_EQ(zelvo_common::to_compact_json(*r),
            R"({"category":"model","acp":false,"setup_method":"single_api_key","group":"additional",)"
            R"("docs_url":null,"aliases":[],"native_connect_query":null,"binary_name":null,)"
            R"("setup_capabilities":{"install":false,"auth":false,"auth_status":false},)"
            R"("show_only_when_installed":false,"field_overrides":[]})");
}

TEST(ProviderSetupMetadata, FullRecordRoundTrips) {
  ProviderSetupMetadata m;
  m.category = ProviderSetupCategory::Agent;
  m.acp = true;
  m.setup_method = ProviderSetupMethod::CliAuth;
  m.group = ProviderSetupGroup::Default;
  m.docs_url = "https://example.com/docs";
  // The repeated alias is deliberate input: the list must come back with its order and duplicates
  // intact.
  m.aliases = {"norrick", "norrick-cli", "norrick"};
  m.native_connect_query = "";
  m.binary_name = "norrick";
  m.setup_capabilities = {true, true, false};
  m.show_only_when_installed = true;
  m.field_overrides = {{"NORRICK_HOST", "Host URL", "http://localhost:1234", "http://localhost:1234"},
                       {"NORRICK_TOKEN", "Token \"quoted\"", std::nullopt, std::nullopt}};
  const std::string text = zelvo_common::to_pretty_json(m);
  auto back = read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // The comparison above cannot show this, because an override without the key reads back as the
  // same record. Only the text tells whether the null was written.
  EXPECT_NE(text.find(R"("placeholder": null)"), std::string::npos);
}

TEST(ProviderSetupMetadata, EveryValueKindNameRoundTrips) {
  // The list is written by hand, so a new setup method is covered only once it is added here.
  for (auto method : {ProviderSetupMethod::None, ProviderSetupMethod::SingleApiKey, ProviderSetupMethod::ConfigFields,
                      ProviderSetupMethod::HostWithOauthFallback, ProviderSetupMethod::OauthBrowser,
                      ProviderSetupMethod::OauthDeviceCode, ProviderSetupMethod::CloudCredentials,
                      ProviderSetupMethod::Local, ProviderSetupMethod::CliAuth}) {
    // The name goes out through one function and comes back through the reader, so the two must
    // agree on every spelling.
    const std::string name(setup_method_name(method));
    auto r = read(R"({"category": "agent", "setup_method": ")" + name + R"(", "group": "default"})");
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(r->setup_method, method);
  }
  // The loop would still pass if writer and reader shared a wrong spelling, so a few names are
  // compared with literal text.
  EXPECT_EQ(setup_method_name(ProviderSetupMethod::HostWithOauthFallback), "host_with_oauth_fallback");
  EXPECT_EQ(setup_category_name(ProviderSetupCategory::Agent), "agent");
  EXPECT_EQ(setup_group_name(ProviderSetupGroup::Additional), "additional");
}

// A value kind may also be an object with one key and a null value, and a record may be an array
// in key order with trailing defaults left off. Unknown keys are ignored inside the nested
// objects, though the record itself refuses them. When a key is repeated, the last value counts:
// "model" followed by "agent" reads as Agent.
TEST(ProviderSetupMetadata, AcceptedShapes) {
  struct Case {
    const char* text;
    ProviderSetupCategory category;
  } cases[] = {
      {R"({"category": {"model": null}, "setup_method": "none", "group": "default"})", ProviderSetupCategory::Model},
      {R"(["agent", true, "cli_auth", "default"])", ProviderSetupCategory::Agent},
      {R"({"category": "agent", "setup_method": "none", "group": "default", "setup_capabilities":
          {"install": true, "auth": false, "auth_status": true, "extra": 1},
          "field_overrides": [{"key": "K", "label": "L", "other": [1]}]})",
       ProviderSetupCategory::Agent},
      {R"({"category": "model", "category": "agent", "setup_method": "none", "group": "default"})",
       ProviderSetupCategory::Agent},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->category, c.category) << c.text;
  }
  // The positions are category, acp, setup_method and group. Four elements are enough because
  // everything after group has a default.
  auto arr = read(R"(["agent", true, "cli_auth", "default"])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->acp);
  EXPECT_EQ(arr->setup_method, ProviderSetupMethod::CliAuth);
  auto extra = read(R"({"category": "agent", "setup_method": "none", "group": "default", "setup_capabilities":
          {"install": true, "auth": false, "auth_status": true, "extra": 1},
          "field_overrides": [{"key": "K", "label": "L"}]})");
  ASSERT_TRUE(extra);
  // The three flags differ in value, so swapping `auth` with either neighbour would be noticed.
  EXPECT_EQ(extra->setup_capabilities, (ProviderSetupCapabilities{true, false, true}));
  ASSERT_EQ(extra->field_overrides.size(), 1u);
  EXPECT_EQ(extra->field_overrides[0], (ProviderSetupFieldOverride{"K", "L", std::nullopt, std::nullopt}));
}

// Keys are handled in the order they appear and the first problem ends the reading. Missing fields
// are looked for only afterwards, in declaration order, so {"category": "model"} reports
// `setup_method` and not `group`. A default covers an absent key but not a null one: "acp" and
// "aliases" both refuse null. For a short array the number is the index of the first required
// element not there: ["agent"] reports 2, because acp at index 1 has a default and setup_method at
// index 2 does not.
TEST(ProviderSetupMetadata, ReadingErrors) {
  // The tail shared by the unknown-key cases. It names the keys in the same order as the writer
  // puts them out.
  const std::string accepted_keys =
      "expected one of `category`, `acp`, `setup_method`, `group`, `docs_url`, `aliases`, `native_connect_query`, "
      "`binary_name`, `setup_capabilities`, `show_only_when_installed`, `field_overrides`";
  struct Case {
    std::string text;
    // An owning string is needed because some expected messages are joined with `accepted_keys` at
    // run time, and a pointer into such a temporary would dangle.
    std::string error;
  } cases[] = {
      {R"({"category": "model", "setup_method": "single_api_key"})", "missing field `group`"},
      {R"({"category": "model"})", "missing field `setup_method`"},
      {R"({})", "missing field `category`"},
      {R"({"category": "Model", "setup_method": "none", "group": "default"})",
       "unknown variant `Model`, expected `agent` or `model`"},
      {R"({"category": {}, "setup_method": "none", "group": "default"})",
       "invalid value: map, expected map with a single key"},
      {R"({"category": {"agent": null, "model": null}, "setup_method": "none", "group": "default"})",
       "invalid value: map, expected map with a single key"},
      {R"({"category": 3, "setup_method": "none", "group": "default"})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"category": "model", "setup_method": "sso", "group": "default"})",
       "unknown variant `sso`, expected one of `none`, `single_api_key`, `config_fields`, "
       "`host_with_oauth_fallback`, `oauth_browser`, `oauth_device_code`, `cloud_credentials`, `local`, `cli_auth`"},
      {R"({"category": "model", "setup_method": "none", "group": "default", "icon": null})",
       "unknown field `icon`, " + accepted_keys},
      // A bad value before the unknown key is the first problem; after it, the unknown key is.
      {R"({"category": "model", "acp": 1, "icon": null, "setup_method": "none", "group": "default"})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"icon": null, "acp": 1})", "unknown field `icon`, " + accepted_keys},
      {R"({"category": "model", "acp": null, "setup_method": "none", "group": "default"})",
       "invalid type: null, expected a boolean"},
      {R"({"category": "model", "aliases": null, "setup_method": "none", "group": "default"})",
       "invalid type: null, expected a sequence"},
      {R"({"category": "model", "docs_url": 5, "setup_method": "none", "group": "default"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"category": "model", "setup_capabilities": null, "setup_method": "none", "group": "default"})",
       "invalid type: null, expected struct ProviderSetupCapabilities"},
      {R"({"category": "model", "setup_capabilities": {}, "setup_method": "none", "group": "default"})",
       "missing field `install`"},
      {R"({"category": "model", "setup_capabilities": {"install": true, "auth": false}, "setup_method": "none",
          "group": "default"})",
       "missing field `auth_status`"},
      {R"({"category": "model", "field_overrides": [{"label": "L"}], "setup_method": "none", "group": "default"})",
       "missing field `key`"},
      {R"({"category": "model", "field_overrides": [{"key": "K", "label": 2}], "setup_method": "none",
          "group": "default"})",
       "invalid type: integer `2`, expected a string"},
      {R"("model")", "invalid type: string \"model\", expected struct ProviderSetupMetadata"},
      {R"([])", "invalid length 0, expected struct ProviderSetupMetadata with 11 elements"},
      {R"(["agent"])", "invalid length 2, expected struct ProviderSetupMetadata with 11 elements"},
      {R"(["agent", true])", "invalid length 2, expected struct ProviderSetupMetadata with 11 elements"},
      {R"(["agent", true, "none"])", "invalid length 3, expected struct ProviderSetupMetadata with 11 elements"},
      {R"(["agent", true, "none", "default", null, [], null, null, [true, true, true], false, [], 1])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"category": "model", "setup_method": "none", "group": "default", "setup_capabilities": [true, true]})",
       "invalid length 2, expected struct ProviderSetupCapabilities with 3 elements"},
      {R"({"category": "model", "setup_method": "none", "group": "default", "field_overrides": [["K"]]})",
       "invalid length 1, expected struct ProviderSetupFieldOverride with 4 elements"},
  };
  // The whole message is compared, so rewording an error in the reader means changing the table
  // too.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// The object form of a value kind has room for a value, but only null may stand there: {"model":
// null} is read as Model, while {"model": 1} fails.
TEST(ProviderSetupMetadata, UnitVariantObjectWithAValueIsRefused) {
  // The shared reading layer names the expectation of a unit variant's value.
  EXPECT_EQ(error_of(R"({"category": {"model": 1}, "setup_method": "none", "group": "default"})"),
            "invalid type: integer `1`, expected unit variant");
}

}  // namespace
}  // namespace zelvo_providers
