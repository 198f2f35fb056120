/*
 * Checks how stored session and message rows turn into C++ values, and which bad contents fail a
 * row and which are merely dropped. The session tests write a row with SQL text, read it back
 * through a SELECT and hand it to the decoder, so SQLite's own column types take part in the
 * result. The timestamp, Azure field and message row tests call their functions directly on
 * literal input. The SQL fragments are compared as text and also run by SQLite, because they must
 * follow the same rules as the C++ readers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/azure_persisted_fields.hpp"
#include "zelvo/session/session_rows.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

struct Rows : OpenedStore {
  // Inserts a session row with the given extra columns ("name, description" / "'a', 'b'").
  void insert(std::string_view id, std::string_view columns = "", std::string_view values = "") {
    // Columns and values are pasted in as SQL text, so callers bring their own quotes and can also
    // pass NULL or a blob such as X'01'. With both empty, insert("c") gives VALUES ('c', '/w')
    // without a trailing comma, and the other columns keep their table defaults.
    std::string sql = "INSERT INTO sessions (id, working_dir" + std::string(columns.empty() ? "" : ", ") +
                      std::string(columns) + ") VALUES ('" + std::string(id) + "', '/w'" +
                      std::string(values.empty() ? "" : ", ") + std::string(values) + ")";
    run(sql);
  }

  sql::Result<Session> decode(std::string_view id, std::string_view extra_columns = "") {
    // The extra columns follow the star directly, so a non-empty argument has to begin with a
    // comma, as in ", 3 AS message_count". They stand in for values that a query computes next to
    // the table's own columns.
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

// The description is used only when the name is empty: "b" has both and keeps "own". Row "c" sets
// neither and still decodes, with an empty name.
TEST(SessionFromRow, EmptyNameFallsBackToTheDescription) {
  Rows r;
  r.insert("a", "name, description", "'', 'from description'");
  r.insert("b", "name, description", "'own', 'ignored'");
  r.insert("c");
  EXPECT_EQ(r.decode("a")->name, "from description");
  EXPECT_EQ(r.decode("b")->name, "own");
  EXPECT_EQ(r.decode("c")->name, "");
}

// Matching is by exact spelling, including case and underscore: "Sub_Agent" and "sub-agent" both
// become User instead of failing the row. An unmatched mode text likewise becomes Auto.
TEST(SessionFromRow, TypeAndModeTextsAreReadExactly) {
  Rows r;
  const std::pair<const char*, SessionType> types[] = {
      {"sub_agent", SessionType::SubAgent}, {"acp", SessionType::Acp},     {"Sub_Agent", SessionType::User},
      {"sub-agent", SessionType::User},     {"", SessionType::User},       {"gateway", SessionType::Gateway},
  };
  int i = 0;
  for (const auto& [text, type] : types) {
    // The counter gives each case its own id, t0 to t5, so every decode reads back the row
    // inserted just before it.
    const auto id = "t" + std::to_string(i++);
    r.insert(id, "session_type", "'" + std::string(text) + "'");
    EXPECT_EQ(r.decode(id)->session_type, type) << text;
  }
  r.insert("m1", "zelvo_mode", "'smart_approve'");
  r.insert("m2", "zelvo_mode", "'SMART_APPROVE'");
  EXPECT_EQ(r.decode("m1")->zelvo_mode, zelvo::config::ZelvoMode::SmartApprove);
  EXPECT_EQ(r.decode("m2")->zelvo_mode, zelvo::config::ZelvoMode::Auto);
}

// Three outcomes are told apart: a readable column fills its field, unreadable text in most JSON
// columns leaves the field empty, and unreadable extras fail the whole row.
TEST(SessionFromRow, JsonColumnsThatDoNotParseAreDroppedExceptTheExtras) {
  Rows r;
  r.insert("good", "extension_data, user_recipe_values_json, model_config_json, system_prompt_extras_json",
           R"('{"todo.v0":{"items":[1]},"x.v1":"y"}', '{"p":"1"}',
              '{"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null}',
              '{"b":"2","a":"1"}')");
  auto good = r.decode("good");
  ASSERT_THAT(good, HasValue());
  EXPECT_EQ(good->extension_data.size(), 2u);
  EXPECT_EQ(good->extension_data.at("todo.v0"), nlohmann::ordered_json::parse(R"({"items":[1]})"));
  EXPECT_EQ(good->user_recipe_values, (std::map<std::string, std::string>{{"p", "1"}}));
  ASSERT_TRUE(good->model_config);
  EXPECT_EQ(good->model_config->model_name, "m");
  // The extras are an ordered list of pairs, so "b" stays before "a" as stored. Reading them
  // through a sorted map would swap the two.
  EXPECT_EQ(good->system_prompt_extras, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));

  // The three texts fail in different ways: one is not JSON, '[1]' is valid JSON but not a map of
  // strings, and the last is cut off in the middle of a key. Each costs only its own field.
  r.insert("bad", "extension_data, user_recipe_values_json, model_config_json",
           R"('not json', '[1]', '{"model_name":"m","temp')");
  auto bad = r.decode("bad");
  ASSERT_THAT(bad, HasValue());
  EXPECT_TRUE(bad->extension_data.empty());
  EXPECT_FALSE(bad->user_recipe_values);
  EXPECT_FALSE(bad->model_config);
  EXPECT_TRUE(bad->system_prompt_extras.empty());

  // '[]' is valid JSON, but an array where an object of extras is needed. The error must name the
  // column, so that the failing row can be diagnosed.
  r.insert("extras", "system_prompt_extras_json", "'[]'");
  auto extras = r.decode("extras");
  ASSERT_FALSE(extras);
  EXPECT_EQ(extras.error().kind, sql::Error::Kind::Column);
  EXPECT_NE(extras.error().message.find("system_prompt_extras_json"), std::string::npos);

  // An explicit NULL bypasses the column's default. It is a wrong column type, not unreadable
  // JSON, so the row fails where 'not json' was only dropped.
  r.insert("null-ext", "extension_data", "NULL");
  auto null_ext = r.decode("null-ext");
  ASSERT_THAT(null_ext, ErrorIs("column `extension_data`: expected TEXT, found NULL"));
}

TEST(SessionFromRow, StrictColumnsFailTheRowLenientOnesTakeTheirDefault) {
  Rows r;
  // SQLite keeps text that is no number as TEXT even in a numeric column, so these values really
  // reach the decoder with the wrong type. The blob does the same for project_id.
  r.insert("lenient", "cache_read_tokens, accumulated_cost, project_id, user_set_name", "'many', 'free', X'01', 'yes'");
  auto lenient = r.decode("lenient");
  ASSERT_THAT(lenient, HasValue());
  EXPECT_FALSE(lenient->usage.cache_read_input_tokens);
  EXPECT_FALSE(lenient->accumulated_cost);
  EXPECT_FALSE(lenient->project_id);
  EXPECT_FALSE(lenient->user_set_name);

  r.insert("strict", "input_tokens", "'many'");
  auto strict = r.decode("strict");
  ASSERT_THAT(strict, ErrorIs("column `input_tokens`: expected INTEGER, found TEXT"));

  // The value is a proper INTEGER, but 3000000000 exceeds the signed 32-bit maximum of 2147483647.
  // The row fails; the count is not wrapped or cut short.
  r.insert("wide", "accumulated_total_tokens", "3000000000");
  EXPECT_FALSE(r.decode("wide"));
}

TEST(SessionFromRow, EveryFieldComesFromItsColumn) {
  Rows r;
  // The ten token counts are all different, so a mix-up of two columns shows. The two dates also
  // differ in form: one has a T and an offset, the other a space and no offset, and both are read
  // as UTC.
  r.insert("full",
           "name, user_set_name, session_type, created_at, updated_at, total_tokens, input_tokens, output_tokens, "
           "cache_read_tokens, cache_write_tokens, accumulated_total_tokens, accumulated_input_tokens, "
           "accumulated_output_tokens, accumulated_cache_read_tokens, accumulated_cache_write_tokens, accumulated_cost, "
           "schedule_id, provider_name, zelvo_mode, archived_at, project_id, parent_session_id, system_prompt_override, "
           "container_id",
           "'n', 1, 'scheduled', '2024-05-01T13:45:00+00:00', '2024-05-01 13:46:00', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5, "
           "'job', 'openai', 'chat', '2024-06-01 00:00:00', 'proj', 'parent', 'be brief', 'ctr'");
  auto s = r.decode("full", ", 3 AS message_count, 1700000000000 AS last_message_timestamp");
  ASSERT_THAT(s, HasValue());
  const auto may1 = sys_days(year{2024} / May / 1);
  EXPECT_EQ(s->id, "full");
  EXPECT_EQ(s->working_dir, "/w");
  EXPECT_EQ(s->name, "n");
  EXPECT_TRUE(s->user_set_name);
  EXPECT_EQ(s->session_type, SessionType::Scheduled);
  EXPECT_EQ(s->created_at, utc(may1 + 13h + 45min));
  EXPECT_EQ(s->updated_at, utc(may1 + 13h + 46min));
  // Usage lists input, output, total, cache read, cache write, while the columns above start with
  // the total. Total 1, input 2 and output 3 therefore appear as 2, 3, 1.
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
  // The query supplied 1700000000000, which is above the seconds threshold and is divided by 1000
  // before it becomes a date.
  EXPECT_EQ(s->last_message_at, utc(sys_days(year{2023} / November / 14) + 22h + 13min + 20s));
  EXPECT_FALSE(s->conversation);
  EXPECT_FALSE(s->last_message_snippet);
}

// Values above 10'000'000'000 count as milliseconds; that value itself is still seconds. One step
// further, 10'000'000'001 / 1000 gives 10'000'000 seconds, so the date falls from 2286 back to
// 1970. The integer extremes give no date, even though the maximum is divided by 1000 first.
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

// Text that cannot be read as a recipe loses only the recipe, whether it is cut off or valid JSON
// of another shape. A blob is a wrong column type and fails the row.
TEST(SessionFromRow, RecipeJsonIsReadAsARecipeAndDroppedWhenItDoesNotRead) {
  Rows r;
  r.insert("good", "recipe_json", R"('{"version":"1.0.0","title":"T","description":"D","prompt":"go"}')");
  r.insert("bad", "recipe_json", R"('{"version":"1.0.0","title":"T"')");
  r.insert("not-recipe", "recipe_json", "'[1,2]'");
  auto good = r.decode("good");
  ASSERT_THAT(good, HasValue());
  ASSERT_TRUE(good->recipe);
  EXPECT_EQ(good->recipe->title, "T");
  EXPECT_EQ(good->recipe->prompt, "go");
  for (const char* id : {"bad", "not-recipe"}) {
    auto s = r.decode(id);
    ASSERT_THAT(s, HasValue());
    EXPECT_FALSE(s->recipe) << id;
  }
  r.insert("wrong-type", "recipe_json", "X'01'");
  EXPECT_FALSE(r.decode("wrong-type"));
}

TEST(SessionFromRow, AzureFoundryTakesModelNameAndRequestParamsFromASecondReading) {
  Rows r;
  // The general reader strips the effort suffix; the Azure deployment name must survive whole.
  const std::string config =
      R"('{"model_name":"gpt-5-high","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null,"request_params":{"a":1}}')";
  // Both rows store the same configuration, so any difference in the decoded model comes from the
  // provider name alone.
  r.insert("azure", "provider_name, model_config_json", "'azure_foundry', " + config);
  r.insert("openai", "provider_name, model_config_json", "'openai', " + config);
  // The array form of a configuration reads as one, but holds more values than the second
  // reading accepts.
  r.insert("azure-bad", "provider_name, model_config_json",
           R"('azure_foundry', '["m",null,null,null,false,null,null,null,null]')");
  r.insert("openai-array", "provider_name, model_config_json",
           R"('openai', '["m",null,null,null,false,null,null,null,null]')");
  r.insert("azure-none", "provider_name, model_config_json",
           R"('azure_foundry', '{"model_name":"m","temperature":null,"max_tokens":null,"toolshim":false,"toolshim_model":null}')");

  auto azure = r.decode("azure");
  ASSERT_TRUE(azure && azure->model_config);
  EXPECT_EQ(azure->model_config->model_name, "gpt-5-high");
  EXPECT_EQ(azure->model_config->request_params, nlohmann::ordered_json::parse(R"({"a":1})"));

  auto openai = r.decode("openai");
  ASSERT_TRUE(openai && openai->model_config);
  EXPECT_EQ(openai->model_config->model_name, "gpt-5");
  // The general reader does not lose the suffix it strips: "gpt-5-high" becomes "gpt-5" plus a
  // thinking_effort of "high" in the request parameters.
  EXPECT_EQ(openai->model_config->request_params->at("thinking_effort"), "high");

  // For Azure both readings must succeed. This nine-value array passes the general one, as the
  // openai row shows, but when the second fails the whole configuration is dropped while the row
  // still decodes.
  auto bad = r.decode("azure-bad");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->model_config);
  auto array = r.decode("openai-array");
  ASSERT_TRUE(array && array->model_config);
  EXPECT_EQ(array->model_config->model_name, "m");

  auto none = r.decode("azure-none");
  ASSERT_TRUE(none && none->model_config);
  EXPECT_FALSE(none->model_config->request_params);
}

TEST(AzurePersistedFields, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::optional<AzurePersistedFields> expected;
  };
  // Wrapping the parsed value in an optional keeps an empty object, obj("{}"), distinct from
  // absent or null parameters, which are nullopt.
  const auto obj = [](const char* t) { return std::optional(nlohmann::ordered_json::parse(t)); };
  // Unknown members are skipped, but a repeated model_name or request_params is an error. Inside
  // request_params a repeated key is allowed and the last one wins, so k becomes 2. The array form
  // takes one or two values, and nothing may follow the closing bracket or brace.
  const Case cases[] = {
      {R"({"model_name":"m","temperature":0.5,"toolshim":false})", AzurePersistedFields{"m", std::nullopt}},
      {R"( {"model_name":"m","request_params":null} )", AzurePersistedFields{"m", std::nullopt}},
      {R"({"request_params":{},"model_name":"m"})", AzurePersistedFields{"m", obj("{}")}},
      {R"({"model_name":"m","request_params":{"k":1,"k":2}})", AzurePersistedFields{"m", obj(R"({"k":2})")}},
      {R"(["m"])", AzurePersistedFields{"m", std::nullopt}},
      {R"(["m",{"x":true}])", AzurePersistedFields{"m", obj(R"({"x":true})")}},
      {R"({"request_params":{}})", std::nullopt},
      {R"({"model_name":"a","model_name":"b"})", std::nullopt},
      {R"({"model_name":"m","request_params":{},"request_params":{}})", std::nullopt},
      {R"({"model_name":7})", std::nullopt},
      {R"({"model_name":"m","request_params":"x"})", std::nullopt},
      {"[]", std::nullopt},
      {R"(["m",null,1])", std::nullopt},
      {R"("m")", std::nullopt},
      {R"({"model_name":"m"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_azure_persisted_fields(std::string_view(c.text));
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // A missing member is noticed only when the object ends, so the reported column 21 is that of
  // the closing brace.
  EXPECT_EQ(read_azure_persisted_fields(std::string_view(R"({"request_params":{}})")).error(),
            "missing field `model_name` at line 1 column 21");
  // The first bad value in document order wins, also over a bad value of an earlier member.
  EXPECT_EQ(read_azure_persisted_fields(std::string_view(R"({"request_params":5,"model_name":7})")).error(),
            "invalid type: integer `5`, expected a map at line 1 column 19");
}

// The result has two layers: the outer one fails when the content cannot be read, the inner one is
// empty when the row is not a message to show. Hence the double checks before each use.
TEST(StoredMessageRows, RowsBecomeMessagesByTheStoredRules) {
  using zelvo_provider_types::Role;
  const std::string text_item = R"([{"type":"text","text":"hi"}])";
  auto user = message_from_stored_row({"user", text_item, 1'700'000'000'000, std::nullopt, "m1"});
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->id, "m1");
  EXPECT_EQ((*user)->role, Role::User);
  EXPECT_EQ((*user)->created, 1'700'000'000'000);  // milliseconds are not converted here
  ASSERT_EQ((*user)->content.size(), 1u);
  EXPECT_EQ((*user)->metadata, zelvo_provider_types::MessageMetadata{});

  auto hidden = message_from_stored_row({"assistant", "[]", 5, R"({"userVisible":false,"agentVisible":true})", std::nullopt});
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_EQ((*hidden)->role, Role::Assistant);
  EXPECT_FALSE((*hidden)->id);
  EXPECT_FALSE((*hidden)->metadata.user_visible);

  // Unreadable metadata does not cost the message; it gets the same default metadata as a row that
  // has none.
  auto broken_metadata = message_from_stored_row({"user", "[]", 5, "{not json", std::nullopt});
  ASSERT_TRUE(broken_metadata && *broken_metadata);
  EXPECT_EQ((*broken_metadata)->metadata, zelvo_provider_types::MessageMetadata{});

  // The role is judged before the content is parsed, so a row with another role is skipped without
  // an error even though its content is not JSON. Case counts here too: "User" is skipped.
  for (const char* role : {"system", "User", ""}) {
    auto other = message_from_stored_row({role, "not even json", 5, std::nullopt, std::nullopt});
    ASSERT_TRUE(other) << role;
    EXPECT_FALSE(*other) << role;
  }
  // With a valid role the content must be an array of known item types. Broken JSON, a bare object
  // and an unknown type are all errors, not empty messages.
  for (const char* content : {"{not json", R"({"type":"text","text":"x"})", R"([{"type":"nothing"}])"}) {
    EXPECT_FALSE(message_from_stored_row({"user", content, 5, std::nullopt, std::nullopt})) << content;
  }
}

TEST(StoredMessageRows, SqlFragmentsCountVisibilityAndSeconds) {
  EXPECT_EQ(user_visible_condition("metadata_json"), "COALESCE(json_extract(metadata_json, '$.userVisible'), 1) != 0");
  EXPECT_EQ(timestamp_seconds_expr("created_timestamp"),
            "CASE WHEN created_timestamp > 10000000000 THEN created_timestamp / 1000 ELSE created_timestamp END");

  // Evaluated by SQLite itself over the rows they are meant for.
  OpenedStore s;
  s.run("CREATE TABLE t (m TEXT, ts INTEGER)");
  s.run(R"(INSERT INTO t VALUES ('{"userVisible":true}', 10000000000), ('{"userVisible":false}', 10000000001),
          ('{}', 1700000000999), (NULL, 5))");
  // Only an explicit false hides a message. A missing key or NULL metadata makes json_extract
  // yield NULL, which COALESCE turns into 1, so three of the four rows count.
  EXPECT_EQ(query_int(*s.db, "SELECT COUNT(*) FROM t WHERE " + user_visible_condition("m")), 3);
  // Integer division drops the milliseconds: 1700000000999 becomes 1700000000. The first two rows
  // sit on either side of the threshold.
  EXPECT_EQ(query_texts(*s.db, "SELECT " + timestamp_seconds_expr("ts") + " FROM t ORDER BY rowid"),
            (std::vector<std::string>{"10000000000", "10000000", "1700000000", "5"}));
}

// The threshold in this text is the same one that stored_timestamp_to_datetime applies. Changing
// only one of them would make SQL and decoded rows disagree about the same stored value.
TEST(MessageSqlFragments, TextsNameTheirColumnAndTheThreshold) {
  EXPECT_EQ(user_visible_condition("metadata_json"), "COALESCE(json_extract(metadata_json, '$.userVisible'), 1) != 0");
  EXPECT_EQ(timestamp_seconds_expr("created_timestamp"),
            "CASE WHEN created_timestamp > 10000000000 THEN created_timestamp / 1000 ELSE created_timestamp END");
}
