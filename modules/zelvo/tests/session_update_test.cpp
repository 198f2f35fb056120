/*
 * Checks how changes to a session row are collected, turned into one UPDATE and stored. An update
 * starts from new_session_update, passes by value through setters that each mark a field, and ends
 * either in session_update_statement, which shows the SQL and bound values without a database, or
 * in apply_session_update, which runs it. A field left unset is absent from the statement, whereas
 * one set to nothing is written as NULL. Most tests back-date updated_at first and read columns
 * over a second connection, so they see the stored text and whether the row moved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/system_prompt_extras.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono;
using zelvo::config::ZelvoMode;
using zelvo_provider_types::Usage;
using zelvo_testing::HasValue;

namespace {

// A store with one session whose updated_at lies in the past, so that a move is visible.
struct Updated {
  // Declared first because the store's initializer uses its path. Members are destroyed in
  // reverse, so the connection and this reference to the store go before the directory.
  TempDir dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dir.path());
  std::string id;
  std::unique_ptr<sql::Connection> db;

  Updated() {
    auto s = run_async(create_session(*store, "/w", "start", SessionType::User, ZelvoMode::Auto));
    EXPECT_THAT(s, HasValue());
    if (s) id = s->id;
    // Has to follow the creation above, which makes the store open and so brings the database file
    // into being.
    db = open_plain(store->database_path());
    // No WHERE is needed, since the table holds just the session created here.
    EXPECT_TRUE(db->execute_script("UPDATE sessions SET updated_at = '2001-02-03 04:05:06'"));
  }
  SessionUpdate update() const { return new_session_update(store, id); }
  StoreResult<void> apply(SessionUpdate u) { return run_async(apply_session_update(std::move(u))); }
  // Gives the stored text without the store's parsing. A NULL comes back as "<null>" and a missing
  // row as "<no row>", so the two can be told apart. The name is pasted into the SQL and may be
  // any column.
  std::string column(std::string_view name) {
    auto v = query_texts(*db, "SELECT " + std::string(name) + " FROM sessions WHERE id = '" + id + "'");
    return v.empty() ? "<no row>" : v.front();
  }
  // Reads through the store. A failed read is recorded as a test failure and a blank Session is
  // returned, so the caller's checks still run without touching an empty result.
  Session read() {
    auto s = run_async(get_session(*store, id, false));
    EXPECT_THAT(s, HasValue());
    return s ? *s : Session{};
  }
};

std::string sql_of(const SessionUpdate& u) {
  auto s = session_update_statement(u);
  return s ? s->sql : "<none>";
}

}  // namespace

TEST(SessionUpdate, NothingSetDoesNoDatabaseWorkAtAll) {
  // Not even the store is opened: the database file is never made.
  TempDir dir;
  auto store = std::make_shared<SessionStore>(dir.path());
  // Both setters get blank text and so mark nothing. Applying then succeeds even though no session
  // "nope" exists, because the id is never looked up.
  auto blank_names = session_update_generated_name(session_update_user_name(new_session_update(store, "nope"), " \t\n"), "");
  EXPECT_TRUE(run_async(apply_session_update(std::move(blank_names))));
  EXPECT_FALSE(std::filesystem::exists(store->database_path()));

  Updated u;
  EXPECT_TRUE(u.apply(u.update()));
  EXPECT_EQ(u.column("updated_at"), "2001-02-03 04:05:06");
  EXPECT_EQ(u.column("name"), "start");
}

TEST(SessionUpdate, ASessionWithoutRowIsNotFound) {
  Updated u;
  auto r = u.apply(session_update_zelvo_mode(new_session_update(u.store, "20990101_7"), ZelvoMode::Chat));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(r.error().message, "Session not found: 20990101_7");
  // The session that does exist keeps the mode it was created with.
  EXPECT_EQ(u.column("zelvo_mode"), "auto");
}

TEST(SessionUpdate, StatementNamesTheSetColumnsInTableOrder) {
  // The store may be null here, since building a statement does not use it. `base` is copied into
  // every setter call, so each case below starts from an empty update.
  const auto base = new_session_update(nullptr, "s1");
  const std::string suffix = "updated_at = datetime('now') WHERE id = ?";

  auto mode = session_update_statement(session_update_zelvo_mode(base, ZelvoMode::Approve));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->sql, "UPDATE sessions SET zelvo_mode = ?, " + suffix);
  EXPECT_EQ(mode->values, (std::vector<BoundValue>{std::string("approve"), std::string("s1")}));

  // Setter order does not matter; the last value of a field wins.
  auto ordered = session_update_user_name(session_update_container_id(base, "c"), "first");
  ordered = session_update_user_name(std::move(ordered), "second");
  auto stmt = session_update_statement(ordered);
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->sql, "UPDATE sessions SET name = ?, user_set_name = ?, container_id = ?, " + suffix);
  // Values follow the column order, with the id last for the WHERE clause. One user name fills two
  // columns: the text, and 1 as the mark that the user chose it.
  EXPECT_EQ(stmt->values, (std::vector<BoundValue>{std::string("second"), std::int64_t{1}, std::string("c"),
                                                   std::string("s1")}));

  Usage partial;
  // Setting a usage replaces all five counters: total 12 and input 10 are bound and the other
  // three become NULL. The blank Usage{} adds five more NULLs, so ten values precede the id.
  partial.input_tokens = 10;
  partial.total_tokens = 12;
  auto usage = session_update_statement(session_update_accumulated_usage(session_update_usage(base, partial), Usage{}));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->sql,
            "UPDATE sessions SET total_tokens = ?, input_tokens = ?, output_tokens = ?, cache_read_tokens = ?, "
            "cache_write_tokens = ?, accumulated_total_tokens = ?, accumulated_input_tokens = ?, "
            "accumulated_output_tokens = ?, accumulated_cache_read_tokens = ?, accumulated_cache_write_tokens = ?, " +
                suffix);
  const BoundValue null;
  EXPECT_EQ(usage->values, (std::vector<BoundValue>{std::int64_t{12}, std::int64_t{10}, null, null, null, null, null,
                                                    null, null, null, std::string("s1")}));

  // A field set to clear is named and bound to NULL.
  auto cleared = session_update_statement(session_update_recipe(base, std::nullopt));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->sql, "UPDATE sessions SET recipe_json = ?, " + suffix);
  EXPECT_EQ(cleared->values, (std::vector<BoundValue>{null, std::string("s1")}));

  // After all the setter calls above, the update they started from still has nothing set.
  EXPECT_EQ(sql_of(base), "<none>");
}

// The keys of a recipe's parameters; none when it has no list at all.
std::optional<std::vector<std::string>> parameter_keys(const std::optional<zelvo::recipe::Recipe>& recipe) {
  // A missing recipe and a missing list both give nullopt, while an empty list gives an empty
  // vector. The cases below depend on that difference.
  if (!recipe || !recipe->parameters) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& p : *recipe->parameters) keys.push_back(p.key);
  return keys;
}

TEST(SessionUpdate, AStoredRecipeKeepsOnlyTheParametersItsTextStillReads) {
  using Keys = std::optional<std::vector<std::string>>;
  // `given` is the list before storing and `stored` the one read back; nullopt means that the
  // recipe has no list. The empty-list case spells out its vector, because plain Keys{} would be
  // nullopt as well.
  struct Case {
    const char* name;
    const char* prompt;
    Keys given;
    Keys stored;
  };
  // In the first case the prompt reads days and then city, yet the result is city, days: the order
  // comes from the list, and `unused` drops out. When nothing remains, the list itself disappears
  // instead of being stored empty.
  const Case cases[] = {
      {"the read ones stay, in list order", "Plan {{ days }} days in {{ city | upper }}",
       Keys{{"city", "unused", "days"}}, Keys{{"city", "days"}}},
      {"the recipe directory never counts", "See {{ recipe_dir }}/notes", Keys{{"recipe_dir"}}, std::nullopt},
      {"a rendered text reads none", "Plan 3 days in Lisbon", Keys{{"city"}}, std::nullopt},
      {"an empty list goes", "Plan {{ city }}", Keys{std::vector<std::string>{}}, std::nullopt},
      {"no list stays none", "Plan {{ city }}", std::nullopt, std::nullopt},
      {"a text that is no template keeps them all", "Plan {% if %}", Keys{{"city"}}, Keys{{"city"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so no recipe from an earlier case can be read back by mistake.
    Updated u;
    zelvo::recipe::Recipe recipe;
    recipe.title = "Trip";
    recipe.description = "a trip";
    recipe.prompt = c.prompt;
    if (c.given) {
      // Makes the list present even when no key follows, which is what the empty-list case needs.
      recipe.parameters.emplace();
      for (const auto& key : *c.given) recipe.parameters->push_back(zelvo::recipe::RecipeParameter{.key = key});
    }
    ASSERT_TRUE(u.apply(session_update_recipe(u.update(), recipe)));
    EXPECT_EQ(parameter_keys(u.read().recipe), c.stored);
  }
}

TEST(SessionUpdate, EveryFieldIsStoredAndReadBack) {
  Updated u;
  zelvo::recipe::Recipe recipe;
  recipe.title = "R";
  recipe.description = "D";
  recipe.prompt = "go";
  auto config = zelvo_provider_types::bare_model_config("claude-x");
  config.temperature = 0.5f;
  config.context_limit = 1000;  // never stored
  ExtensionData data{{"todo.v0", nlohmann::ordered_json{{"content", "x"}}}};
  // The second member holds the nanoseconds within the second.
  const zelvo_common::UtcDateTime archived{sys_days(year{2024} / May / 1) + 13h + 45min, 0};

  auto up = u.update();
  up = session_update_container_id(std::move(up), "ctr");
  // Given with b before a on purpose: extras keep their insertion order, and sorting anywhere on
  // the way would show up in the checks below.
  up = session_update_system_prompt_extras(std::move(up), {{"b", "2"}, {"a", "1"}});
  up = session_update_system_prompt_override(std::move(up), "be brief");
  up = session_update_parent_session_id(std::move(up), "parent");
  up = session_update_project_id(std::move(up), "proj");
  up = session_update_archived_at(std::move(up), archived);
  up = session_update_session_type(std::move(up), SessionType::SubAgent);
  up = session_update_zelvo_mode(std::move(up), ZelvoMode::SmartApprove);
  up = session_update_model_config(std::move(up), config);
  up = session_update_provider_name(std::move(up), "anthropic");
  up = session_update_user_recipe_values(std::move(up), std::map<std::string, std::string>{{"p", "v"}});
  up = session_update_recipe(std::move(up), recipe);
  up = session_update_schedule_id(std::move(up), "job");
  up = session_update_accumulated_cost(std::move(up), 0.25);
  up = session_update_accumulated_usage(std::move(up), Usage{1, 2, 3, 4, 5});
  // The members run input, output, total, cache read, cache write, so the gap lands in
  // cache_read_tokens and is stored as NULL.
  up = session_update_usage(std::move(up), Usage{6, 7, 13, std::nullopt, 9});
  up = session_update_extension_data(std::move(up), data);
  up = session_update_working_dir(std::move(up), "/elsewhere");
  // The padding is trimmed away. A generated name also writes 0 to user_set_name, where a user's
  // name writes 1.
  up = session_update_generated_name(std::move(up), "  Plan  ");
  ASSERT_TRUE(u.apply(std::move(up)));

  const Session s = u.read();
  EXPECT_EQ(s.name, "Plan");
  EXPECT_FALSE(s.user_set_name);
  EXPECT_EQ(s.session_type, SessionType::SubAgent);
  EXPECT_EQ(s.working_dir, "/elsewhere");
  EXPECT_EQ(s.extension_data, data);
  EXPECT_EQ(s.usage, (Usage{6, 7, 13, std::nullopt, 9}));
  EXPECT_EQ(s.accumulated_usage, (Usage{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.accumulated_cost, 0.25);
  EXPECT_EQ(s.schedule_id, "job");
  EXPECT_EQ(s.recipe, recipe);
  EXPECT_EQ(s.user_recipe_values, (std::map<std::string, std::string>{{"p", "v"}}));
  EXPECT_EQ(s.provider_name, "anthropic");
  // The limit is dropped on storing, so the expected value has to lose it before the comparison.
  config.context_limit.reset();
  EXPECT_EQ(s.model_config, config);
  EXPECT_EQ(s.zelvo_mode, ZelvoMode::SmartApprove);
  EXPECT_EQ(s.archived_at, archived);
  EXPECT_EQ(s.project_id, "proj");
  EXPECT_EQ(s.parent_session_id, "parent");
  EXPECT_EQ(s.system_prompt_override, "be brief");
  EXPECT_EQ(s.system_prompt_extras, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(s.container, Container{"ctr"});
  EXPECT_NE(u.column("updated_at"), "2001-02-03 04:05:06");

  // The stored texts themselves: compact JSON, the configuration without its context limit.
  EXPECT_EQ(u.column("recipe_json"), R"({"version":"1.0.0","title":"R","description":"D","prompt":"go"})");
  // Unset options such as max_tokens are written as null, but context_limit has no key at all.
  EXPECT_EQ(u.column("model_config_json"),
            R"({"model_name":"claude-x","temperature":0.5,"max_tokens":null,"toolshim":false,"toolshim_model":null})");
  EXPECT_EQ(u.column("extension_data"), R"({"todo.v0":{"content":"x"}})");
  EXPECT_EQ(u.column("system_prompt_extras_json"), R"({"b":"2","a":"1"})");
  EXPECT_EQ(u.column("user_recipe_values_json"), R"({"p":"v"})");
  EXPECT_EQ(u.column("archived_at"), "2024-05-01T13:45:00+00:00");
  EXPECT_EQ(u.column("cache_read_tokens"), "<null>");
  EXPECT_EQ(u.column("user_set_name"), "0");
}

TEST(SessionUpdate, ClearingWritesNullAndUnsetColumnsAreLeftAlone) {
  Updated u;
  auto set = session_update_container_id(u.update(), "c");
  set = session_update_system_prompt_override(std::move(set), "o");
  set = session_update_project_id(std::move(set), "p");
  set = session_update_schedule_id(std::move(set), "s");
  set = session_update_accumulated_cost(std::move(set), 1.5);
  set = session_update_archived_at(std::move(set), zelvo_common::UtcDateTime{sys_days(year{2024} / May / 1), 0});
  // An empty map is a value, not a clearing: it is stored as {} and the column does not become
  // NULL.
  set = session_update_user_recipe_values(std::move(set), std::map<std::string, std::string>{});
  zelvo::recipe::Recipe recipe;
  set = session_update_recipe(std::move(set), recipe);
  ASSERT_TRUE(u.apply(std::move(set)));
  ASSERT_TRUE(u.apply(session_update_user_name(u.update(), "mine")));
  EXPECT_EQ(u.column("container_id"), "c");  // the second update did not touch it
  EXPECT_EQ(u.column("user_recipe_values_json"), "{}");

  // Passing nullopt marks the field as set with no value, so its column is named in the UPDATE and
  // bound to NULL. Not calling the setter would leave the old value in place.
  auto clear = session_update_container_id(u.update(), std::nullopt);
  clear = session_update_system_prompt_override(std::move(clear), std::nullopt);
  clear = session_update_project_id(std::move(clear), std::nullopt);
  clear = session_update_schedule_id(std::move(clear), std::nullopt);
  clear = session_update_accumulated_cost(std::move(clear), std::nullopt);
  clear = session_update_archived_at(std::move(clear), std::nullopt);
  clear = session_update_user_recipe_values(std::move(clear), std::nullopt);
  clear = session_update_recipe(std::move(clear), std::nullopt);
  ASSERT_TRUE(u.apply(std::move(clear)));
  for (const char* column : {"container_id", "system_prompt_override", "project_id", "schedule_id", "accumulated_cost",
                             "archived_at", "user_recipe_values_json", "recipe_json"}) {
    EXPECT_EQ(u.column(column), "<null>") << column;
  }
  // The clearing update named neither of these columns, so the user's name from the step before
  // remains.
  EXPECT_EQ(u.column("name"), "mine");
  EXPECT_EQ(u.column("user_set_name"), "1");
}

TEST(SessionUpdate, NamesAreTrimmedAndBlankNamesIgnored) {
  Updated u;
  ASSERT_TRUE(u.apply(session_update_user_name(u.update(), "\u3000 Plan \n")));
  EXPECT_EQ(u.column("name"), "Plan");
  EXPECT_EQ(u.column("user_set_name"), "1");
  // The rename above moved the time, so it is set back to make another move visible.
  ASSERT_TRUE(u.db->execute_script("UPDATE sessions SET updated_at = '2001-02-03 04:05:06'"));
  // Blank: nothing set, so the row stays exactly as it was.
  ASSERT_TRUE(u.apply(session_update_generated_name(u.update(), " \u00a0\t")));
  EXPECT_EQ(u.column("name"), "Plan");
  EXPECT_EQ(u.column("user_set_name"), "1");
  EXPECT_EQ(u.column("updated_at"), "2001-02-03 04:05:06");
}

TEST(SessionUpdate, ArchiveTimesAndPathsTakeTheirStoredForms) {
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 123'000'000 ns
  // gives .123, while 1 ns needs all nine digits.
  const auto day = sys_days(year{2024} / May / 1) + 13h;
  const std::pair<zelvo_common::UtcDateTime, const char*> times[] = {
      {{day, 0}, "2024-05-01T13:00:00+00:00"},
      {{day, 123'000'000}, "2024-05-01T13:00:00.123+00:00"},
      {{day, 123'456'000}, "2024-05-01T13:00:00.123456+00:00"},
      {{day, 1}, "2024-05-01T13:00:00.000000001+00:00"},
  };
  for (const auto& [time, text] : times) EXPECT_EQ(stored_archive_time(time), text);

  Updated u;
  // The byte \xff is not valid UTF-8 and is stored as U+FFFD, the bytes ef bf bd. The literal is
  // split because b is a hex digit and would otherwise become part of the escape.
  ASSERT_TRUE(u.apply(session_update_working_dir(u.update(), std::filesystem::path("/tmp/a\xff" "b"))));
  EXPECT_EQ(u.column("working_dir"), "/tmp/a\xef\xbf\xbd" "b");
  // Uses the time with .123 seconds, so a loss of the fraction on either way would be noticed.
  ASSERT_TRUE(u.apply(session_update_archived_at(u.update(), times[1].first)));
  EXPECT_EQ(u.read().archived_at, times[1].first);
}

TEST(SessionUpdate, ArchiveTimesAtTheEndsOfTheRangeAreReadBack) {
  // The offsets push the UTC time out of the years 0000 to 9999. Midnight on 0000-01-01 at +01:00
  // is 23:00 on the last day of the year before, and 23:30 on 9999-12-31 at -01:00 is 00:30 in the
  // year 10000.
  for (const char* edge : {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00.25+23:59", "9999-12-31T23:30:00-01:00",
                           "9999-12-31T23:59:59.999999999-23:59"}) {
    auto time = zelvo_common::parse_rfc3339(edge);
    ASSERT_TRUE(time) << edge;
    // The text form is tried by itself first, so a failure here points at formatting or parsing
    // and not at the database.
    auto stored = zelvo_common::parse_stored_date_time(stored_archive_time(*time));
    ASSERT_TRUE(stored) << stored_archive_time(*time) << ": " << stored.error();
    EXPECT_EQ(*stored, *time) << edge;
    Updated u;
    ASSERT_TRUE(u.apply(session_update_archived_at(u.update(), *time)));
    EXPECT_EQ(u.read().archived_at, *time) << edge;
  }
}

TEST(SessionUpdate, AFailedStatementLeavesTheRowAsItWas) {
  Updated u;
  // A trigger that refuses one value makes the UPDATE itself fail inside the transaction.
  ASSERT_TRUE(u.db->execute_script(
      "CREATE TRIGGER refuse BEFORE UPDATE OF name ON sessions WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Both fields travel in one UPDATE, so refusing the name must also keep the mode and the time
  // from changing.
  auto r = u.apply(session_update_zelvo_mode(session_update_user_name(u.update(), "bad"), ZelvoMode::Chat));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(u.column("name"), "start");
  EXPECT_EQ(u.column("zelvo_mode"), "auto");
  EXPECT_EQ(u.column("updated_at"), "2001-02-03 04:05:06");
}

TEST(SystemPromptExtra, ANewKeyGoesLastAndAnExistingOneKeepsItsPlace) {
  Updated u;
  ASSERT_THAT(u.apply(session_update_system_prompt_extras(u.update(), {{"first", "a"}, {"second", "b"}})), HasValue());
  // `first` already exists, so its value changes in place; removing and adding it again would move
  // it behind `second`.
  ASSERT_THAT(run_async(store_set_system_prompt_extra(*u.store, u.id, "first", "changed")), HasValue());
  ASSERT_THAT(run_async(store_set_system_prompt_extra(*u.store, u.id, "third", "c")), HasValue());
  EXPECT_EQ(u.read().system_prompt_extras,
            (std::vector<std::pair<std::string, std::string>>{{"first", "changed"}, {"second", "b"}, {"third", "c"}}));
  EXPECT_NE(u.column("updated_at"), "2001-02-03 04:05:06");
}

TEST(SystemPromptExtra, ASessionWithoutExtrasGetsThemAndAMissingSessionFails) {
  Updated u;
  // The session was created without extras, so this call has to start the object as well as add
  // the key.
  ASSERT_THAT(run_async(store_set_system_prompt_extra(*u.store, u.id, "additional", "be brief")), HasValue());
  EXPECT_EQ(u.column("system_prompt_extras_json"), R"({"additional":"be brief"})");
  // Like an update with a field set, this reports an id without a row instead of creating
  // anything.
  auto missing = run_async(store_set_system_prompt_extra(*u.store, "20990101_1", "additional", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Session not found: 20990101_1");
}
