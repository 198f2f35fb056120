/*
 * Checks the SQLite schema of the session store along two routes: creating it in a new file and
 * migrating files left at versions 0 to 18 up to version 19. Migration tests first write an old
 * file with write_fixture, then let the store open it through open_store, and then inspect the
 * result over a separate plain connection. A newly created database serves as the reference for
 * what a migrated file must look like. Failure tests compare the file before and after, since a
 * failed creation or migration has to leave it as it was. A few tests call create_schema or
 * run_migration directly inside a transaction, to see how a single step behaves on a current
 * database.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/schema.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// --- schemas of older versions -------------------------------------------------------------------
//
// What the programs that wrote older files left in them, version by version: the tables the first
// version made, then what each later version added. Written out here on their own, so that the
// migration steps are checked against these texts rather than against themselves.

constexpr std::string_view kVersion1 = R"(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    description TEXT NOT NULL DEFAULT '',
    working_dir TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    extension_data TEXT DEFAULT '{}',
    total_tokens INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER,
    accumulated_total_tokens INTEGER,
    accumulated_input_tokens INTEGER,
    accumulated_output_tokens INTEGER,
    schedule_id TEXT,
    recipe_json TEXT
);
CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    role TEXT NOT NULL,
    content_json TEXT NOT NULL,
    created_timestamp INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    tokens INTEGER
);
CREATE INDEX idx_messages_session ON messages(session_id);
CREATE INDEX idx_messages_timestamp ON messages(timestamp);
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
)";

// Keyed by version, with gaps where a version brought no new table, column or index. Version 9 has
// no entry because its step only retypes existing sessions, so a fixture at 9 has the schema of
// one at 8 and differs in its recorded versions. Fixtures stop at 18, so 19 needs no text here.
// The entry for 18 drops the ledger of version 15 and makes it anew, which works because the
// fixture adds its ledger rows only after all schema texts have run.
const std::map<int, std::string_view> kAddedIn = {
    {2, "ALTER TABLE sessions ADD COLUMN user_recipe_values_json TEXT;"},
    {3, "ALTER TABLE messages ADD COLUMN metadata_json TEXT;"},
    {4, "ALTER TABLE sessions ADD COLUMN name TEXT DEFAULT ''; "
        "ALTER TABLE sessions ADD COLUMN user_set_name BOOLEAN DEFAULT FALSE;"},
    {5, "ALTER TABLE sessions ADD COLUMN session_type TEXT NOT NULL DEFAULT 'user'; "
        "CREATE INDEX idx_sessions_type ON sessions(session_type);"},
    {6, "ALTER TABLE sessions ADD COLUMN provider_name TEXT; ALTER TABLE sessions ADD COLUMN model_config_json TEXT;"},
    {7, "ALTER TABLE messages ADD COLUMN message_id TEXT; CREATE INDEX idx_messages_message_id ON messages(message_id);"},
    {8, "ALTER TABLE sessions ADD COLUMN zelvo_mode TEXT NOT NULL DEFAULT 'auto';"},
    {10, R"(ALTER TABLE sessions ADD COLUMN thread_id TEXT;
CREATE INDEX idx_sessions_thread ON sessions(thread_id);
CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'New Chat', user_set_name BOOLEAN DEFAULT FALSE,
    working_dir TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    archived_at TIMESTAMP, metadata_json TEXT DEFAULT '{}');
CREATE TABLE thread_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL REFERENCES threads(id),
    session_id TEXT, message_id TEXT, role TEXT NOT NULL, content_json TEXT NOT NULL,
    created_timestamp INTEGER NOT NULL, metadata_json TEXT DEFAULT '{}');
CREATE INDEX idx_thread_messages_thread ON thread_messages(thread_id);
CREATE INDEX idx_thread_messages_message_id ON thread_messages(message_id);)"},
    {11, R"(CREATE TABLE provider_inventory_entries (inventory_key TEXT PRIMARY KEY, provider_id TEXT NOT NULL,
    provider_family TEXT NOT NULL, last_updated_at TEXT, last_refresh_attempt_at TEXT, last_refresh_error TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE provider_inventory_models (inventory_key TEXT NOT NULL REFERENCES provider_inventory_entries(inventory_key)
    ON DELETE CASCADE, ordinal INTEGER NOT NULL, model_id TEXT NOT NULL, name TEXT NOT NULL, family TEXT,
    context_limit INTEGER, reasoning BOOLEAN, recommended BOOLEAN, PRIMARY KEY (inventory_key, ordinal));
CREATE INDEX idx_provider_inventory_provider_id ON provider_inventory_entries(provider_id);)"},
    {12, "ALTER TABLE sessions ADD COLUMN archived_at TIMESTAMP; ALTER TABLE sessions ADD COLUMN project_id TEXT;"},
    {13, "ALTER TABLE sessions ADD COLUMN accumulated_cost REAL;"},
    {14, "ALTER TABLE sessions ADD COLUMN cache_read_tokens INTEGER; ALTER TABLE sessions ADD COLUMN cache_write_tokens INTEGER; "
         "ALTER TABLE sessions ADD COLUMN accumulated_cache_read_tokens INTEGER; "
         "ALTER TABLE sessions ADD COLUMN accumulated_cache_write_tokens INTEGER;"},
    {15, R"(ALTER TABLE sessions ADD COLUMN parent_session_id TEXT;
CREATE INDEX idx_sessions_parent ON sessions(parent_session_id);
CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, created_timestamp INTEGER NOT NULL, model TEXT,
    input_tokens INTEGER, output_tokens INTEGER, total_tokens INTEGER, cache_read_tokens INTEGER,
    cache_write_tokens INTEGER, cost REAL, cost_source TEXT, is_compaction INTEGER DEFAULT 0);
CREATE INDEX idx_usage_ledger_session ON usage_ledger(session_id);)"},
    {16, "CREATE INDEX idx_messages_session_created ON messages(session_id, created_timestamp, id);"},
    {17, "ALTER TABLE sessions ADD COLUMN system_prompt_override TEXT; "
         "ALTER TABLE sessions ADD COLUMN system_prompt_extras_json TEXT; ALTER TABLE sessions ADD COLUMN container_id TEXT;"},
    {18, R"(DROP TABLE usage_ledger;
CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT REFERENCES sessions(id),
    provider TEXT, created_timestamp INTEGER NOT NULL, model TEXT, input_tokens INTEGER, output_tokens INTEGER,
    total_tokens INTEGER, cache_read_tokens INTEGER, cache_write_tokens INTEGER, cost REAL, cost_source TEXT,
    is_compaction INTEGER DEFAULT 0);
CREATE INDEX idx_usage_ledger_session ON usage_ledger(session_id);
CREATE INDEX idx_usage_ledger_created ON usage_ledger(created_timestamp);)"},
};

// A file as the program of `version` left it, with one session, one message (row id 42) and,
// from version 15 on, three ledger rows. Version 0 is a schema_version table without rows.
void write_fixture(const std::filesystem::path& path, int version, std::string_view extra_sql = "") {
  // The ASSERT macros return only from this helper, not from the test that called it. Callers
  // therefore check HasFatalFailure() straight afterwards; without that a test would go on with a
  // half-written file.
  std::filesystem::create_directories(path.parent_path());
  auto db = open_plain(path, true);
  // One transaction, so the file is synced once.
  ASSERT_TRUE(db->execute_script("BEGIN"));
  // Runs for version 0 as well, so such a file already has the first version's tables and data and
  // lacks only the version rows. Step 1 must therefore cope with tables that are already there.
  ASSERT_TRUE(db->execute_script(kVersion1));
  for (int v = 2; v <= version; ++v) {
    // A version without an entry is skipped here but still gets its row in schema_version below,
    // as version 9 shows.
    if (auto it = kAddedIn.find(v); it != kAddedIn.end()) {
      auto r = db->execute_script(it->second);
      ASSERT_TRUE(r) << "version " << v << ": " << r.error().message;
    }
  }
  for (int v = 1; v <= version; ++v) {
    ASSERT_TRUE(db->execute_script(fmt::format("INSERT INTO schema_version (version) VALUES ({})", v)));
  }
  // Inserted once all columns exist, so columns not named here take the defaults of the fixture's
  // version. From version 5 on, for example, session_type starts as 'user'.
  ASSERT_TRUE(db->execute_script(
      "INSERT INTO sessions (id, description, working_dir, input_tokens, accumulated_input_tokens) "
      "VALUES ('20240101_3', 'old description', '/work', 10, 100)"));
  // This name together with a cleared user_set_name is what step 9 looks for. Fixtures at versions
  // 4 to 8 therefore end up with session_type 'acp'. One at 9 or later stays 'user' because step 9
  // is not run on it, and one below 4 stays 'user' because its name column is only added during
  // migration, with an empty default.
  if (version >= 4) {
    ASSERT_TRUE(db->execute_script("UPDATE sessions SET name = 'ACP Session', user_set_name = 0"));
  }
  ASSERT_TRUE(db->execute_script(
      "INSERT INTO messages (id, session_id, role, content_json, created_timestamp) "
      "VALUES (42, '20240101_3', 'user', '[{\"type\":\"text\",\"text\":\"hi\"}]', 1700000000)"));
  // Marks an id that migration must not overwrite. Files below version 7 have no such column, and
  // their message gets an id from the back-fill of step 7 instead.
  if (version >= 7) {
    ASSERT_TRUE(db->execute_script("UPDATE messages SET message_id = 'kept-id'"));
  }
  // The ids 3, 7 and 9 have gaps on purpose: if the rebuild of the ledger in step 18 numbered rows
  // afresh, they would come out as 1, 2 and 3. The row with id 7 has no cost and is the only
  // compaction row, so both NULL and a set flag are carried through as well.
  if (version >= 15) {
    ASSERT_TRUE(db->execute_script(
        "INSERT INTO usage_ledger (id, session_id, created_timestamp, model, input_tokens, output_tokens, "
        "total_tokens, cost, cost_source, is_compaction) VALUES "
        "(3, '20240101_3', 1700000001, 'm1', 1, 2, 3, 0.5, 'estimated', 0), "
        "(7, '20240101_3', 1700000002, 'm2', 4, 5, 9, NULL, NULL, 1), "
        "(9, '20240101_3', 1700000003, 'm3', 6, 7, 13, 1.25, 'provider_reported', 0)"));
  }
  // Runs last, on top of the finished schema and data but before the commit, so a test can plant a
  // clashing index, a leftover table, an extra column or more rows as part of the same file.
  if (!extra_sql.empty()) {
    auto r = db->execute_script(extra_sql);
    ASSERT_THAT(r, HasValue());
  }
  ASSERT_TRUE(db->execute_script("COMMIT"));
}

// Asking the store for its session pool is what creates or migrates the database. Failures of
// either come back in the result, so the tests can look at the error's kind and message.
StoreResult<SessionPool> open_store(const std::filesystem::path& data_dir) {
  SessionStore store(data_dir);
  return run_async(session_store(store));
}

// Must name the same file the store uses below its data directory. Otherwise a fixture would be
// written where the store never looks, and the checks would read a different file.
std::filesystem::path database_in(const std::filesystem::path& data_dir) {
  return data_dir / "sessions" / "sessions.db";
}

// The dump of a file's schema: every object's type, name and SQL, and the recorded versions.
std::vector<std::string> schema_dump(sql::Connection& db) {
  // SQLite keeps a NULL in the sql column for indexes it makes itself, such as the one behind a
  // TEXT primary key. Joining with NULL gives NULL, so without COALESCE the whole entry would lose
  // its type and name. Sorting by name makes two dumps comparable whatever order the objects were
  // created in.
  auto objects = query_texts(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  auto versions = query_texts(db, "SELECT version FROM schema_version ORDER BY version");
  objects.insert(objects.end(), versions.begin(), versions.end());
  return objects;
}

using NewDatabase = OpenedStore;

// Takes the first set by value, so the caller's set is untouched. Names in b that a lacks are
// ignored, which means a check built on this permits the extra names but does not prove that they
// are there.
std::set<std::string> without(std::set<std::string> a, const std::set<std::string>& b) {
  for (const auto& x : b) a.erase(x);
  return a;
}

}  // namespace

// --- the schema of a new database ------------------------------------------------------------------

TEST(NewSchema, HasEveryTableColumnAndIndexAtVersion19) {
  NewDatabase n;
  auto& db = *n.db;
  // Creation records just the version it produces, as a single row. A migrated file differs here:
  // it holds one row for each version from 1 to 19.
  EXPECT_EQ(query_texts(db, "SELECT version FROM schema_version"), std::vector<std::string>{"19"});
  EXPECT_EQ(names_of(db, "table"),
            (std::set<std::string>{"schema_version", "sessions", "messages", "usage_ledger", "session_tags",
                                   "provider_inventory_entries", "provider_inventory_models"}));
  EXPECT_EQ(names_of(db, "index"),
            (std::set<std::string>{"idx_messages_session", "idx_messages_timestamp", "idx_messages_message_id",
                                   "idx_messages_session_created", "idx_sessions_updated", "idx_sessions_type",
                                   "idx_sessions_parent", "idx_usage_ledger_session", "idx_session_tags_key_value",
                                   "idx_provider_inventory_provider_id"}));
  // Compared as a list, so the column order counts too, not just the names.
  EXPECT_EQ(columns_of(db, "sessions"),
            (std::vector<std::string>{
                "id", "name", "description", "user_set_name", "session_type", "working_dir", "created_at", "updated_at",
                "extension_data", "total_tokens", "input_tokens", "output_tokens", "cache_read_tokens",
                "cache_write_tokens", "accumulated_total_tokens", "accumulated_input_tokens",
                "accumulated_output_tokens", "accumulated_cache_read_tokens", "accumulated_cache_write_tokens",
                "accumulated_cost", "schedule_id", "recipe_json", "user_recipe_values_json", "provider_name",
                "model_config_json", "zelvo_mode", "archived_at", "project_id", "parent_session_id",
                "system_prompt_override", "system_prompt_extras_json", "container_id"}));
  EXPECT_EQ(columns_of(db, "messages"),
            (std::vector<std::string>{"id", "message_id", "session_id", "role", "content_json", "created_timestamp",
                                      "timestamp", "tokens", "metadata_json"}));
  EXPECT_EQ(columns_of(db, "usage_ledger"),
            (std::vector<std::string>{"id", "session_id", "provider", "created_timestamp", "model", "input_tokens",
                                      "output_tokens", "total_tokens", "cache_read_tokens", "cache_write_tokens", "cost",
                                      "cost_source", "is_compaction"}));
  EXPECT_EQ(columns_of(db, "session_tags"), (std::vector<std::string>{"session_id", "key", "value"}));
  EXPECT_EQ(query_texts(db, "SELECT name FROM pragma_index_info('idx_messages_session_created') ORDER BY seqno"),
            (std::vector<std::string>{"session_id", "created_timestamp", "id"}));
  EXPECT_EQ(query_texts(db, "SELECT name FROM pragma_index_info('idx_session_tags_key_value') ORDER BY seqno"),
            (std::vector<std::string>{"key", "value", "session_id"}));
  // For each index SQLite also lists the rowid it stores at the end, with a cid of -1. The
  // condition cid >= 0 drops that entry and leaves the one for updated_at, whose desc value of 1
  // means descending order.
  EXPECT_EQ(query_texts(db, "SELECT desc FROM pragma_index_xinfo('idx_sessions_updated') WHERE cid >= 0"),
            std::vector<std::string>{"1"});
  // Indexes SQLite makes itself for primary keys have no SQL text, so LIKE gives NULL for them and
  // they are not counted. The check is about indexes the schema declares as unique.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql LIKE '%UNIQUE%'"), 0);
}

TEST(NewSchema, SessionRowWithOnlyIdAndDirectoryTakesTheDefaults) {
  NewDatabase n;
  auto& db = *n.db;
  ASSERT_TRUE(db.execute_script("INSERT INTO sessions (id, working_dir) VALUES ('s', '/w')"));
  // Within one statement SQLite uses a single value for the current time, so created_at and
  // updated_at must be equal. The age is compared with a margin of 60 seconds because the clock
  // moves on between insert and query. COALESCE returns the first value that is not NULL, so a
  // NULL in the last column proves that all eight listed columns are NULL at once.
  auto stmt = db.prepare(
      "SELECT name, description, user_set_name, session_type, extension_data, zelvo_mode, "
      "created_at = updated_at, abs(unixepoch(created_at) - unixepoch('now')) < 60, "
      "COALESCE(total_tokens, accumulated_cost, schedule_id, recipe_json, provider_name, archived_at, "
      "parent_session_id, container_id) FROM sessions");
  ASSERT_TRUE(stmt);
  auto row = stmt->first_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "");
  EXPECT_EQ(row->text(1), "");
  EXPECT_EQ(row->int64(2), 0);
  EXPECT_EQ(row->text(3), "user");
  EXPECT_EQ(row->text(4), "{}");
  EXPECT_EQ(row->text(5), "auto");
  EXPECT_EQ(row->int64(6), 1);
  EXPECT_EQ(row->int64(7), 1);
  EXPECT_EQ(row->optional_text(8).value(), std::optional<std::string>());
}

TEST(NewSchema, ForeignKeysAndTagRulesHold) {
  NewDatabase n;
  auto& db = *n.db;
  auto orphan = db.execute_script(
      "INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES ('none', 'user', '[]', 1)");
  ASSERT_FALSE(orphan);
  // The expected codes are SQLite's extended ones. The plain SQLITE_CONSTRAINT could not tell a
  // foreign key failure from a primary key failure, which this test needs to do. Foreign keys are
  // also enforced per connection, so the check shows that enforcement is switched on for this one.
  EXPECT_EQ(orphan.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

  ASSERT_TRUE(db.execute_script(
      "INSERT INTO sessions (id, working_dir) VALUES ('s', '/w');"
      "INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES ('s', 'user', '[]', 1);"
      "INSERT INTO usage_ledger (session_id, created_timestamp) VALUES ('s', 1);"
      "INSERT INTO session_tags (session_id, key, value) VALUES ('s', 'k', 'v');"));
  // The value differs ('w' instead of 'v') and the insert still fails, which shows that session_id
  // and key alone make up the primary key. A session has at most one value per key.
  auto duplicate_tag = db.execute_script("INSERT INTO session_tags (session_id, key, value) VALUES ('s', 'k', 'w')");
  ASSERT_FALSE(duplicate_tag);
  EXPECT_EQ(duplicate_tag.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // A message and a ledger row still refer to the session, so the delete is refused as a whole and
  // the tag stays too.
  auto referenced = db.execute_script("DELETE FROM sessions WHERE id = 's'");
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);

  // Once messages are gone and the ledger detached, the tags go with the session.
  ASSERT_TRUE(db.execute_script(
      "DELETE FROM messages; UPDATE usage_ledger SET session_id = NULL; DELETE FROM sessions WHERE id = 's';"));
  // The tag is never deleted explicitly, so a count of 0 shows that it cascades with its session.
  // The ledger row survives with a NULL session_id, so recorded usage can outlive the session it
  // came from.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM session_tags"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM usage_ledger"), 1);
}

// The dump covers the recorded versions as well as the objects, so a second version row would show
// up here just as a changed table would.
TEST(NewSchema, CreatingTwiceChangesNothing) {
  NewDatabase n;
  auto before = schema_dump(*n.db);
  auto tx = sql::Transaction::begin_immediate(*n.db);
  ASSERT_TRUE(tx);
  auto again = create_schema(*tx);
  ASSERT_THAT(again, HasValue());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(schema_dump(*n.db), before);
}

// What decides between creation and migration is whether schema_version exists, not whether the
// file is empty. Foreign tables in the file are left alone, and the empty log shows that no
// migration pass was started.
TEST(NewSchema, FileWithTablesButNoVersionTableTakesTheCreationPath) {
  TempDir dir;
  auto path = database_in(dir.path());
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope releases this connection before the store opens the same file.
    auto db = open_plain(path, true);
    ASSERT_TRUE(db->execute_script("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept');"));
  }
  StoreLog log;
  ASSERT_TRUE(open_store(dir.path()));
  auto db = open_plain(path);
  EXPECT_EQ(query_texts(*db, "SELECT body FROM notes"), std::vector<std::string>{"kept"});
  EXPECT_EQ(query_texts(*db, "SELECT version FROM schema_version"), std::vector<std::string>{"19"});
  EXPECT_TRUE(log.lines().empty());
}

TEST(NewSchema, CreationThatFailsLeavesTheFileWithoutTheSchema) {
  TempDir dir;
  auto path = database_in(dir.path());
  std::filesystem::create_directories(path.parent_path());
  {
    // An older messages table without the columns an index of the creation names.
    auto db = open_plain(path, true);
    ASSERT_TRUE(db->execute_script("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT)"));
  }
  // The second attempt must fail in the same way as the first. Had the first one left tables
  // behind, the next open might take another path or report another error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = open_store(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
    EXPECT_NE(r.error().message.find("timestamp"), std::string::npos) << r.error().message;
  }
  auto db = open_plain(path);
  // Only the table planted at the start remains, so the tables creation had made before the
  // failing index are rolled back with it.
  EXPECT_EQ(names_of(*db, "table"), std::set<std::string>{"messages"});
}

// --- migrations ------------------------------------------------------------------------------------

class EveryOlderVersion : public ::testing::TestWithParam<int> {};

TEST_P(EveryOlderVersion, IsBroughtToVersion19WithItsData) {
  const int version = GetParam();
  TempDir dir;
  auto path = database_in(dir.path());
  write_fixture(path, version);
  if (HasFatalFailure()) return;

  // Set up after the fixture is written and before the store is opened, so that it captures the
  // lines of the migration.
  StoreLog log;
  auto opened = open_store(dir.path());
  ASSERT_THAT(opened, HasValue());

  auto db = open_plain(path);
  std::vector<std::string> all_versions;
  for (int v = 1; v <= 19; ++v) all_versions.push_back(std::to_string(v));
  EXPECT_EQ(query_texts(*db, "SELECT version FROM schema_version ORDER BY version"), all_versions);

  // One opening line, two lines per step and one closing line. A file at version 17 runs steps 18
  // and 19 and so logs 1 + 2 * 2 + 1 = 6 lines; one at version 0 logs 40. The comparison is exact,
  // so an additional or reworded log line fails this test.
  std::vector<std::string> expected_log{fmt::format("info Running database migrations from v{} to v19...", version)};
  for (int v = version + 1; v <= 19; ++v) {
    expected_log.push_back(fmt::format("info   Applying migration v{}...", v));
    expected_log.push_back(fmt::format("info   ✓ Migration v{} complete", v));
  }
  expected_log.push_back("info All migrations complete");
  EXPECT_EQ(log.lines(), expected_log);

  // The same tables, columns and indexes as a new file, plus what older files keep for good.
  NewDatabase fresh;
  // New databases do not have these thread tables and indexes, nor the ledger index on
  // created_timestamp. Migration does not drop them, so they are taken out before the comparison.
  const std::set<std::string> kept_tables{"threads", "thread_messages"};
  const std::set<std::string> kept_indexes{"idx_sessions_thread", "idx_thread_messages_thread",
                                           "idx_thread_messages_message_id", "idx_usage_ledger_created"};
  EXPECT_EQ(without(names_of(*db, "table"), kept_tables), names_of(*fresh.db, "table"));
  EXPECT_EQ(without(names_of(*db, "index"), kept_indexes), names_of(*fresh.db, "index"));
  for (const char* table : {"sessions", "messages", "usage_ledger", "session_tags", "provider_inventory_entries",
                            "provider_inventory_models"}) {
    auto migrated = columns_of(*db, table);
    auto expected = columns_of(*fresh.db, table);
    // Compared as sets because ALTER TABLE adds a column at the end, so a migrated table has the
    // same columns as a new one in a different order. The sessions table also keeps thread_id from
    // version 10, which a new database lacks.
    std::set<std::string> a(migrated.begin(), migrated.end());
    std::set<std::string> b(expected.begin(), expected.end());
    if (std::string_view(table) == "sessions") b.insert("thread_id");
    EXPECT_EQ(a, b) << table;
  }
  // Here the order must match as well. Step 18 rebuilds the ledger rather than adding a column to
  // it, so provider comes third, as in a new database, and not last.
  EXPECT_EQ(columns_of(*db, "usage_ledger"), columns_of(*fresh.db, "usage_ledger"));

  // The data came through, with the back-fills of steps 7 and 9.
  EXPECT_EQ(query_texts(*db, "SELECT description || '|' || name || '|' || session_type || '|' || zelvo_mode || '|' || "
                             "input_tokens FROM sessions"),
            std::vector<std::string>{fmt::format("old description|{}|{}|auto|10",
                                                 version >= 4 ? "ACP Session" : "",
                                                 version >= 4 && version < 9 ? "acp" : "user")});
  // The back-fill of step 7 joins "msg_", the session id and the row id, so session 20240101_3 and
  // row 42 give msg_20240101_3_42. Files from version 7 on keep the id they had.
  EXPECT_EQ(query_texts(*db, "SELECT message_id FROM messages WHERE id = 42"),
            std::vector<std::string>{version >= 7 ? "kept-id" : "msg_20240101_3_42"});
  EXPECT_EQ(query_texts(*db, "SELECT content_json FROM messages"),
            std::vector<std::string>{R"([{"type":"text","text":"hi"}])"});
  // Ledger rows exist only in fixtures from version 15 on. The provider is NULL throughout because
  // the fixture does not set it and the migration does not make one up. COALESCE is needed since a
  // single NULL would turn the whole joined text into NULL.
  if (version >= 15) {
    EXPECT_EQ(query_texts(*db, "SELECT id || ':' || session_id || ':' || COALESCE(provider, 'NULL') || ':' || model || "
                               "':' || total_tokens || ':' || COALESCE(cost, 'NULL') || ':' || is_compaction "
                               "FROM usage_ledger ORDER BY id"),
              (std::vector<std::string>{"3:20240101_3:NULL:m1:3:0.5:0", "7:20240101_3:NULL:m2:9:NULL:1",
                                        "9:20240101_3:NULL:m3:13:1.25:0"}));
  }

  // The store works on it.
  SessionStore store(dir.path());
  auto created = run_async(create_session(store, dir.path(), "after", SessionType::User, zelvo::config::ZelvoMode::Chat));
  ASSERT_THAT(created, HasValue());
  EXPECT_EQ(created->zelvo_mode, zelvo::config::ZelvoMode::Chat);
}

// The end of Range is exclusive, so this runs versions 0 to 18. When a new schema version is
// added, the range has to grow along with the literal 19 used in these tests, and kAddedIn needs a
// text for what was the newest version until then.
INSTANTIATE_TEST_SUITE_P(Migrations, EveryOlderVersion, ::testing::Range(0, 19));

TEST(Migrations, StepThatFailsLeavesTheWholePassUndone) {
  TempDir dir;
  auto path = database_in(dir.path());
  // Version 4, with an index of the name step 5 creates.
  write_fixture(path, 4, "CREATE INDEX idx_sessions_type ON sessions(description)");
  if (HasFatalFailure()) return;
  // The lambda lets go of its connection on return, so nothing else holds the file open while the
  // store tries to migrate it.
  const auto before = [&] {
    auto db = open_plain(path);
    return schema_dump(*db);
  }();
  // Trying twice shows that a failed pass does not move the file forward: the second open starts
  // from version 4 again and meets the same clash.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = open_store(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
    EXPECT_EQ(r.error().message, "index idx_sessions_type already exists");
  }
  auto db = open_plain(path);
  EXPECT_EQ(schema_dump(*db), before);
  EXPECT_EQ(query_int(*db, "SELECT MAX(version) FROM schema_version"), 4);
  // The step that fails also adds this column, so its absence shows that no half of step 5 is left
  // in the file.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'session_type'"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM messages"), 1);
}

TEST(Migrations, LeftoverRebuildTableStopsStep18) {
  TempDir dir;
  auto path = database_in(dir.path());
  // Step 18 builds the new ledger under this name, so a table already using it makes the step
  // fail. The three old rows and the missing provider column then show that the original ledger is
  // untouched.
  write_fixture(path, 17, "CREATE TABLE usage_ledger_v2 (id INTEGER)");
  if (HasFatalFailure()) return;
  auto r = open_store(dir.path());
  ASSERT_THAT(r, ErrorIs("table usage_ledger_v2 already exists"));
  auto db = open_plain(path);
  EXPECT_EQ(query_int(*db, "SELECT MAX(version) FROM schema_version"), 17);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM usage_ledger"), 3);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM pragma_table_info('usage_ledger') WHERE name = 'provider'"), 0);
}

// Each case adds by hand a column that the next step would add, then checks where the columns end
// up. Because ALTER TABLE appends, the position tells who added a column: in the last case
// cache_write_tokens comes before cache_read_tokens, while step 14 on its own would add them the
// other way round.
TEST(Migrations, GuardedStepsAddOnlyWhatIsMissing) {
  struct Case {
    int version;
    const char* extra;
    std::vector<std::string> sessions_tail;  // the last columns of sessions after migrating
  };
  const Case cases[] = {
      // Step 10 finds thread_id and adds no column, but still makes the thread tables.
      {9, "ALTER TABLE sessions ADD COLUMN thread_id TEXT", {"zelvo_mode", "thread_id", "archived_at"}},
      // Step 12 adds project_id only.
      {11, "ALTER TABLE sessions ADD COLUMN archived_at TIMESTAMP", {"thread_id", "archived_at", "project_id", "accumulated_cost"}},
      // Step 14 adds the three others, in its order.
      {13,
       "ALTER TABLE sessions ADD COLUMN cache_write_tokens INTEGER",
       {"accumulated_cost", "cache_write_tokens", "cache_read_tokens", "accumulated_cache_read_tokens",
        "accumulated_cache_write_tokens", "parent_session_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    auto path = database_in(dir.path());
    write_fixture(path, c.version, c.extra);
    if (HasFatalFailure()) return;
    auto r = open_store(dir.path());
    ASSERT_THAT(r, HasValue());
    auto db = open_plain(path);
    auto columns = columns_of(*db, "sessions");
    // The comparison starts at the first expected name and covers as many columns as the case
    // lists. Columns of later steps may follow, as they do after archived_at in the first case.
    auto at = std::find(columns.begin(), columns.end(), c.sessions_tail.front());
    ASSERT_NE(at, columns.end());
    EXPECT_EQ(std::vector<std::string>(at, std::min(columns.end(), at + static_cast<long>(c.sessions_tail.size()))),
              c.sessions_tail);
    // This matters most for the case at version 9, where step 10 skips its column and must still
    // make the tables and the index. The other two fixtures already contain them.
    EXPECT_EQ(names_of(*db, "table").count("thread_messages"), 1u);
    EXPECT_EQ(names_of(*db, "index").count("idx_sessions_thread"), 1u);
  }
}

TEST(Migrations, ParentColumnAlreadyPresentGetsNoParentIndex) {
  TempDir dir;
  auto path = database_in(dir.path());
  write_fixture(path, 14, "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(open_store(dir.path()));
  auto db = open_plain(path);
  auto indexes = names_of(*db, "index");
  // Step 15 makes this index only together with the column, so a column that is already there
  // means no index. The ledger part of the step does not depend on that and is carried out all the
  // same.
  EXPECT_EQ(indexes.count("idx_sessions_parent"), 0u);
  EXPECT_EQ(indexes.count("idx_usage_ledger_session"), 1u);
  EXPECT_EQ(names_of(*db, "table").count("usage_ledger"), 1u);
}

// Each row but 'plain' misses one condition: 'named' has the flag set, 'null-flag' has NULL, which
// is not equal to 0, 'case' is spelled in lower case, and 'scheduled' is of another type. Only
// 'plain' and the fixture's own session meet them all and become 'acp'.
TEST(Migrations, AcpRetypingMatchesExactlyTheOldProtocolSessions) {
  TempDir dir;
  auto path = database_in(dir.path());
  write_fixture(path, 8,
                "INSERT INTO sessions (id, working_dir, name, user_set_name, session_type) VALUES "
                "('named', '/w', 'ACP Session', 1, 'user'), ('null-flag', '/w', 'ACP Session', NULL, 'user'), "
                "('case', '/w', 'acp session', 0, 'user'), ('scheduled', '/w', 'ACP Session', 0, 'scheduled'), "
                "('plain', '/w', 'ACP Session', 0, 'user')");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(open_store(dir.path()));
  auto db = open_plain(path);
  EXPECT_EQ(query_texts(*db, "SELECT id || ':' || session_type FROM sessions ORDER BY id"),
            (std::vector<std::string>{"20240101_3:acp", "case:user", "named:user", "null-flag:user", "plain:acp",
                                      "scheduled:scheduled"}));
}

TEST(Migrations, RebuiltLedgerAcceptsRowsWithoutASession) {
  TempDir dir;
  auto path = database_in(dir.path());
  write_fixture(path, 17);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(open_store(dir.path()));
  auto db = open_plain(path);
  // The ledger of version 15 declared session_id as NOT NULL, so this insert works only after the
  // rebuild in step 18.
  EXPECT_TRUE(db->execute_script("INSERT INTO usage_ledger (session_id, created_timestamp) VALUES (NULL, 5)"));
  // No cascading delete any more: the session cannot go while its ledger rows point at it.
  ASSERT_TRUE(db->execute_script("DELETE FROM messages"));
  auto r = db->execute_script("DELETE FROM sessions WHERE id = '20240101_3'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(Migrations, UnknownVersionChangesNothing) {
  NewDatabase n;
  auto before = schema_dump(*n.db);
  // The values 0 and 20 lie just outside the valid steps 1 to 19. Committing after the refusal is
  // deliberate: anything written before the error would be kept and would show up in the final
  // dump.
  for (int version : {0, 20, -1}) {
    auto tx = sql::Transaction::begin_immediate(*n.db);
    ASSERT_TRUE(tx);
    auto r = run_migration(*tx, version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Schema);
    EXPECT_EQ(r.error().message, fmt::format("Unknown migration version: {}", version));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(schema_dump(*n.db), before);
}

TEST(Migrations, StepsMeetingTheirOwnChangeAgainBehaveAsDocumented) {
  // Re-running every step on a current database: the guarded and "if not exists" steps pass,
  // the plain ones stop on what is already there.
  NewDatabase n;
  // Steps 2 to 8 add columns a new database already has, and SQLite refuses a duplicate column.
  // Step 9 only updates rows, so it can be repeated without an error.
  const std::set<int> fail = {2, 3, 4, 5, 6, 7, 8};
  for (int v = 1; v <= 19; ++v) {
    // Each step gets its own transaction, which is never committed and ends with the loop body.
    // SQLite does not nest transactions, so the next begin depends on the previous one being over.
    auto tx = sql::Transaction::begin_immediate(*n.db);
    ASSERT_TRUE(tx);
    auto r = run_migration(*tx, v);
    EXPECT_EQ(r.has_value(), !fail.contains(v)) << "step " << v << (r ? "" : ": " + r.error().message);
  }
}
