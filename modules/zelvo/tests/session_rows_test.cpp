#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "zelvo/session/session_rows.hpp"
#include "zelvo/tests/store_test_support.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono;

namespace {

struct Rows : OpenedStore {
  // Inserts a session row with the given extra columns ("name, description" / "'a', 'b'").
  void insert(std::string_view id, std::string_view columns = "", std::string_view values = "") {
    std::string sql = "INSERT INTO sessions (id, working_dir" + std::string(columns.empty() ? "" : ", ") +
                      std::string(columns) + ") VALUES ('" + std::string(id) + "', '/w'" +
                      std::string(values.empty() ? "" : ", ") + std::string(values) + ")";
    run(sql);
  }

  sql::Result<Session> decode(std::string_view id, std::string_view extra_columns = "") {
    auto stmt = db->prepare("SELECT *" + std::string(extra_columns) + " FROM sessions WHERE id = ?");
    EXPECT_TRUE(stmt);
    stmt->bind(1, id);
    auto row = stmt->first_row();
    if (!row) return std::unexpected(row.error());
    return session_from_row(*row);
  }
};

zelvo_common::UtcDateTime utc(sys_seconds s) { return {s, 0}; }

}  // namespace

TEST(SessionFromRow, EmptyNameFallsBackToTheDescription) {
  Rows r;
  r.insert("a", "name, description", "'', 'from description'");
  r.insert("b", "name, description", "'own', 'ignored'");
  r.insert("c");
  EXPECT_EQ(r.decode("a")->name, "from description");
  EXPECT_EQ(r.decode("b")->name, "own");
  EXPECT_EQ(r.decode("c")->name, "");
}

TEST(SessionFromRow, TypeAndModeTextsAreReadExactly) {
  Rows r;
  const std::pair<const char*, SessionType> types[] = {
      {"sub_agent", SessionType::SubAgent}, {"acp", SessionType::Acp},     {"Sub_Agent", SessionType::User},
      {"sub-agent", SessionType::User},     {"", SessionType::User},       {"gateway", SessionType::Gateway},
  };
  int i = 0;
  for (const auto& [text, type] : types) {
    const auto id = "t" + std::to_string(i++);
    r.insert(id, "session_type", "'" + std::string(text) + "'");
    EXPECT_EQ(r.decode(id)->session_type, type) << text;
  }
  r.insert("m1", "zelvo_mode", "'smart_approve'");
  r.insert("m2", "zelvo_mode", "'SMART_APPROVE'");
  EXPECT_EQ(r.decode("m1")->zelvo_mode, zelvo::config::ZelvoMode::SmartApprove);
  EXPECT_EQ(r.decode("m2")->zelvo_mode, zelvo::config::ZelvoMode::Auto);
}

TEST(SessionFromRow, JsonColumnsThatDoNotParseAreDroppedExceptTheExtras) {
  Rows r;
  r.insert("good", "extension_data, user_recipe_values_json, model_config_json, system_prompt_extras_json",
           R"('{"todo.v0":{"items":[1]},"x.v1":"y"}', '{"p":"1"}',
              '{"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null}',
              '{"b":"2","a":"1"}')");
  auto good = r.decode("good");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->extension_data.size(), 2u);
  EXPECT_EQ(good->extension_data.at("todo.v0"), nlohmann::ordered_json::parse(R"({"items":[1]})"));
  EXPECT_EQ(good->user_recipe_values, (std::map<std::string, std::string>{{"p", "1"}}));
  ASSERT_TRUE(good->model_config);
  EXPECT_EQ(good->model_config->model_name, "m");
  EXPECT_EQ(good->system_prompt_extras, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));

  r.insert("bad", "extension_data, user_recipe_values_json, model_config_json",
           R"('not json', '[1]', '{"model_name":"m","temp')");
  auto bad = r.decode("bad");
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_TRUE(bad->extension_data.empty());
  EXPECT_FALSE(bad->user_recipe_values);
  EXPECT_FALSE(bad->model_config);
  EXPECT_TRUE(bad->system_prompt_extras.empty());

  r.insert("extras", "system_prompt_extras_json", "'[]'");
  auto extras = r.decode("extras");
  ASSERT_FALSE(extras);
  EXPECT_EQ(extras.error().kind, sql::Error::Kind::Column);
  EXPECT_NE(extras.error().message.find("system_prompt_extras_json"), std::string::npos);

  r.insert("null-ext", "extension_data", "NULL");
  auto null_ext = r.decode("null-ext");
  ASSERT_FALSE(null_ext);
  EXPECT_EQ(null_ext.error().message, "column `extension_data`: expected TEXT, found NULL");
}

TEST(SessionFromRow, StrictColumnsFailTheRowLenientOnesTakeTheirDefault) {
  Rows r;
  r.insert("lenient", "cache_read_tokens, accumulated_cost, project_id, user_set_name", "'many', 'free', X'01', 'yes'");
  auto lenient = r.decode("lenient");
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_FALSE(lenient->usage.cache_read_input_tokens);
  EXPECT_FALSE(lenient->accumulated_cost);
  EXPECT_FALSE(lenient->project_id);
  EXPECT_FALSE(lenient->user_set_name);

  r.insert("strict", "input_tokens", "'many'");
  auto strict = r.decode("strict");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "column `input_tokens`: expected INTEGER, found TEXT");

  r.insert("wide", "accumulated_total_tokens", "3000000000");
  EXPECT_FALSE(r.decode("wide"));
}

TEST(SessionFromRow, EveryFieldComesFromItsColumn) {
  Rows r;
  r.insert("full",
           "name, user_set_name, session_type, created_at, updated_at, total_tokens, input_tokens, output_tokens, "
           "cache_read_tokens, cache_write_tokens, accumulated_total_tokens, accumulated_input_tokens, "
           "accumulated_output_tokens, accumulated_cache_read_tokens, accumulated_cache_write_tokens, accumulated_cost, "
           "schedule_id, provider_name, zelvo_mode, archived_at, project_id, parent_session_id, system_prompt_override, "
           "container_id",
           "'n', 1, 'scheduled', '2024-05-01T13:45:00+00:00', '2024-05-01 13:46:00', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5, "
           "'job', 'openai', 'chat', '2024-06-01 00:00:00', 'proj', 'parent', 'be brief', 'ctr'");
  auto s = r.decode("full", ", 3 AS message_count, 1700000000000 AS last_message_timestamp");
  ASSERT_TRUE(s) << s.error().message;
  const auto may1 = sys_days(year{2024} / May / 1);
  EXPECT_EQ(s->id, "full");
  EXPECT_EQ(s->working_dir, "/w");
  EXPECT_EQ(s->name, "n");
  EXPECT_TRUE(s->user_set_name);
  EXPECT_EQ(s->session_type, SessionType::Scheduled);
  EXPECT_EQ(s->created_at, utc(may1 + 13h + 45min));
  EXPECT_EQ(s->updated_at, utc(may1 + 13h + 46min));
  EXPECT_EQ(s->usage, (zelvo_provider_types::Usage{2, 3, 1, 4, 5}));
  EXPECT_EQ(s->accumulated_usage, (zelvo_provider_types::Usage{7, 8, 6, 9, 10}));
  EXPECT_EQ(s->accumulated_cost, 0.5);
  EXPECT_EQ(s->schedule_id, "job");
  EXPECT_EQ(s->provider_name, "openai");
  EXPECT_EQ(s->zelvo_mode, zelvo::config::ZelvoMode::Chat);
  EXPECT_EQ(s->archived_at, utc(sys_days(year{2024} / June / 1)));
  EXPECT_EQ(s->project_id, "proj");
  EXPECT_EQ(s->parent_session_id, "parent");
  EXPECT_EQ(s->system_prompt_override, "be brief");
  EXPECT_EQ(s->container, Container{"ctr"});
  EXPECT_EQ(s->message_count, 3u);
  EXPECT_EQ(s->last_message_at, utc(sys_days(year{2023} / November / 14) + 22h + 13min + 20s));
  EXPECT_FALSE(s->conversation);
  EXPECT_FALSE(s->last_message_snippet);
}

TEST(StoredTimestamp, SecondsOrMillisecondsToUtc) {
  const auto nov14 = utc(sys_days(year{2023} / November / 14) + 22h + 13min + 20s);
  const std::pair<std::int64_t, std::optional<zelvo_common::UtcDateTime>> cases[] = {
      {1'700'000'000, nov14},
      {1'700'000'000'000, nov14},
      {1'700'000'000'999, nov14},
      {10'000'000'000, utc(sys_days(year{2286} / November / 20) + 17h + 46min + 40s)},
      {10'000'000'001, utc(sys_days(year{1970} / April / 26) + 17h + 46min + 40s)},
      {-1, utc(sys_days(year{1969} / December / 31) + 23h + 59min + 59s)},
      {0, utc(sys_days(year{1970} / January / 1))},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(stored_timestamp_to_datetime(stored), expected) << stored;
}

TEST(MessageSqlFragments, TextsNameTheirColumnAndTheThreshold) {
  EXPECT_EQ(user_visible_condition("metadata_json"), "COALESCE(json_extract(metadata_json, '$.userVisible'), 1) != 0");
  EXPECT_EQ(timestamp_seconds_expr("created_timestamp"),
            "CASE WHEN created_timestamp > 10000000000 THEN created_timestamp / 1000 ELSE created_timestamp END");
}

TEST(MessageSqlFragments, EvaluateInSqliteAsVisibilityAndSeconds) {
  OpenedStore s;
  // Evaluated over bound values: the fragments are expressions over whatever they are given.
  const std::pair<std::optional<std::string>, std::int64_t> visibility[] = {
      {std::nullopt, 1},          {R"({})", 1}, {R"({"userVisible":true})", 1}, {R"({"userVisible":false})", 0},
      {R"({"agentVisible":false})", 1},
  };
  for (const auto& [metadata, visible] : visibility) {
    auto stmt = s.db->prepare("SELECT " + user_visible_condition("?"));
    ASSERT_TRUE(stmt);
    stmt->bind(1, metadata);
    auto row = stmt->first_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), visible) << metadata.value_or("NULL");
  }
  const std::pair<std::int64_t, std::int64_t> times[] = {
      {1'700'000'000, 1'700'000'000}, {1'700'000'000'999, 1'700'000'000}, {10'000'000'000, 10'000'000'000},
      {10'000'000'001, 10'000'000}, {-5, -5}};
  for (const auto& [stored, seconds] : times) {
    auto stmt = s.db->prepare("SELECT " + timestamp_seconds_expr("?1"));
    ASSERT_TRUE(stmt);
    stmt->bind(1, stored);
    auto row = stmt->first_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), seconds) << stored;
  }
}
