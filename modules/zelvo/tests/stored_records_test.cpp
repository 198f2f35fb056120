/*
 * Pins the exact JSON text of records kept with a session: recipes, usage and inference data, the
 * session summary and app resource metadata. Each test fills a record step by step and compares
 * what written returns with a whole document, so a renamed key, a changed order or a member that
 * newly appears shows up as a difference. The cases concentrate on what is left out, what is
 * written although empty, and what becomes null.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/stored_records.hpp"

using namespace zelvo::session;
using namespace std::chrono;
using zelvo_common::to_compact_json;
using zelvo_common::to_json_value;

namespace {

// The compact text, checked against the generic value so that both writers agree.
template <class T>
std::string written(const T& record) {
  const std::string text = to_compact_json(record);
  // A member added to only one of the two writers fails here, whichever test uses the record.
  EXPECT_EQ(zelvo_common::to_compact_text(to_json_value(record)), text);
  return text;
}

}  // namespace

// The order of keys comes from the writer, not from the order of assignment: activities is set
// before settings below but is written after it.
TEST(StoredRecords, RecipesKeepTheirKeyOrderAndOmitAbsentMembers) {
  zelvo::recipe::Recipe bare;
  bare.title = "T";
  bare.description = "D";
  // The version is not set here, so "1.0.0" is the default of a new recipe.
  EXPECT_EQ(written(bare), R"({"version":"1.0.0","title":"T","description":"D"})");

  auto full = bare;
  // A list or object that is present but empty is written as [] or {}; only an absent one is left
  // out.
  full.activities = std::vector<std::string>{};
  full.settings = zelvo::recipe::Settings{};
  full.retry = zelvo::recipe::RetryConfig{};
  full.retry->max_retries = 2;
  // The two absent members differ: values is written as null, while the last one does not appear
  // at all.
  full.sub_recipes = std::vector<zelvo::recipe::SubRecipe>{{"s", "p.yaml", std::nullopt, false, std::nullopt}};
  full.parameters = std::vector<zelvo::recipe::RecipeParameter>{{"k", zelvo::recipe::RecipeParameterInputType::Select,
                                                                 zelvo::recipe::RecipeParameterRequirement::UserPrompt,
                                                                 "d", std::nullopt, std::vector<std::string>{"a"}}};
  EXPECT_EQ(written(full),
            R"({"version":"1.0.0","title":"T","description":"D","settings":{},"activities":[],)"
            R"("parameters":[{"key":"k","input_type":"select","requirement":"user_prompt","description":"d","options":["a"]}],)"
            R"("sub_recipes":[{"name":"s","path":"p.yaml","values":null,"sequential_when_repeated":false}],)"
            R"("retry":{"max_retries":2,"checks":[]}})");

  zelvo::recipe::Settings model_only;
  model_only.zelvo_model = "m";
  EXPECT_EQ(written(model_only), R"({"zelvo_model":"m"})");
  zelvo::recipe::RetryConfig retry;
  // Only the command is given; the writer adds the type "Shell".
  retry.checks.push_back({"make test"});
  EXPECT_EQ(written(retry), R"({"max_retries":0,"checks":[{"type":"Shell","command":"make test"}]})");
}

TEST(StoredRecords, MessageUsageAndInferenceRecords) {
  zelvo_provider_types::MessageUsage usage;
  // A false is_compaction is left out, unlike the false flags of the session summary, which are
  // written.
  EXPECT_EQ(written(usage), "{}");
  usage.is_compaction = true;
  EXPECT_EQ(written(usage), R"({"isCompaction":true})");
  // Starts afresh, so that isCompaction is gone from the next text.
  usage = {};
  usage.input_tokens = 1;
  usage.cost = 0.5;
  usage.cost_source = zelvo_provider_types::CostSource::ProviderReported;
  usage.time_to_first_token_ms = 7;
  EXPECT_EQ(written(usage), R"({"inputTokens":1,"cost":0.5,"costSource":"provider_reported","timeToFirstTokenMs":7})");

  zelvo_provider_types::InferenceMetadata inference;
  // Provider and requested model are written even when empty; the provider's session id appears
  // only once set.
  EXPECT_EQ(written(inference), R"({"provider":"","requestedModel":""})");
  inference.provider_session_id = "ps";
  EXPECT_EQ(written(inference), R"({"provider":"","requestedModel":"","providerSessionId":"ps"})");
}

TEST(StoredRecords, SessionSummary) {
  Session s;
  s.created_at = {sys_days(year{2024} / May / 1) + 8h, 0};
  s.session_type = SessionType::SubAgent;
  // The zero count and the false flags are written, while unset times and names are left out.
  EXPECT_EQ(written(session_meta(s)),
            R"({"messageCount":0,"createdAt":"2024-05-01T08:00:00Z","userSetName":false,"sessionType":"sub_agent","hasRecipe":false})");

  s.message_count = 3;
  // The second member counts nanoseconds: 500'000'000 is half a second and is written as ".500",
  // while zero gives no fraction.
  s.last_message_at = zelvo_common::UtcDateTime{sys_days(year{2024} / May / 2), 500'000'000};
  s.archived_at = zelvo_common::UtcDateTime{sys_days(year{2024} / May / 3), 0};
  s.user_set_name = true;
  // Only the presence of a recipe matters: an empty one gives "hasRecipe":true, and nothing of its
  // content enters the summary.
  s.recipe = zelvo::recipe::Recipe{};
  s.project_id = "p";
  s.provider_name = "openai";
  s.model_config = zelvo_provider_types::bare_model_config("gpt-4o");
  s.last_message_snippet = "hi";
  EXPECT_EQ(written(session_meta(s)),
            R"({"messageCount":3,"createdAt":"2024-05-01T08:00:00Z","lastMessageAt":"2024-05-02T00:00:00.500Z",)"
            R"("archivedAt":"2024-05-03T00:00:00Z","userSetName":true,"sessionType":"sub_agent","hasRecipe":true,)"
            R"("projectId":"p","providerId":"openai","modelId":"gpt-4o","lastMessageSnippet":"hi"})");
}

TEST(StoredRecords, AppResourceMetadata) {
  EXPECT_EQ(written(ResourceMetadata{}), "{}");
  UiMetadata ui;
  // A ui that is present but empty is written as {}, without keys for its permissions.
  EXPECT_EQ(written(ResourceMetadata{ui}), R"({"ui":{}})");
  // A permission that is not granted is left out rather than written as false.
  ui.permissions.camera = true;
  EXPECT_EQ(written(ui), R"({"permissions":{"camera":true}})");
  ui.permissions = {true, true, true, true};
  ui.csp = CspMetadata{};
  ui.csp->frame_domains = std::vector<std::string>{"a.example"};
  // Set after frame_domains but written before it. The empty list stays as [], and lists that were
  // never set do not appear.
  ui.csp->connect_domains = std::vector<std::string>{};
  ui.domain = "d";
  // An unset preference is left out, as in the texts above, so an explicit false has to be written
  // to be told apart from it.
  ui.prefers_border = false;
  EXPECT_EQ(written(ui), R"({"csp":{"connectDomains":[],"frameDomains":["a.example"]},)"
                         R"("permissions":{"camera":true,"microphone":true,"geolocation":true,"clipboardWrite":true},)"
                         R"("domain":"d","prefersBorder":false})");
}
