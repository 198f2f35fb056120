/*
 * Builds the session database's tables, indexes and triggers on a transaction the caller owns,
 * either in one go or by numbered steps from an older version. create_schema makes the final shape
 * and records only the current version, while migrate_schema reads the largest recorded version
 * and has run_migration apply each later step, recording it before the next. Both paths share some
 * table texts and helper routines, so editing one of those also changes what an old step makes.
 * The ledger totals stand outside the numbering: ensure_usage_ledger_totals sums the ledger once,
 * and triggers keep the sums from then on. The first failing statement ends the work with its
 * error, and undoing what already ran is left to the caller.
 */
#include "zelvo/session/schema.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelvo-common/log.hpp"
#include "zelvo/session/inventory_schema.hpp"

namespace zelvo::session {

namespace {

constexpr std::string_view kCreateSchemaVersion = R"(CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))";

// IF NOT EXISTS leaves an existing table as it is, so a column added here reaches older files only
// through a new step. Columns added by steps stand last in a migrated file, so queries must name
// columns and not rely on this order. The `thread_id` that step 10 adds to older files is absent
// here, so no query may count on it.
constexpr std::string_view kCreateSessions = R"(CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    user_set_name BOOLEAN DEFAULT FALSE,
    session_type TEXT NOT NULL DEFAULT 'user',
    working_dir TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    extension_data TEXT DEFAULT '{}',
    total_tokens INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER,
    cache_read_tokens INTEGER,
    cache_write_tokens INTEGER,
    accumulated_total_tokens INTEGER,
    accumulated_input_tokens INTEGER,
    accumulated_output_tokens INTEGER,
    accumulated_cache_read_tokens INTEGER,
    accumulated_cache_write_tokens INTEGER,
    accumulated_cost REAL,
    schedule_id TEXT,
    recipe_json TEXT,
    user_recipe_values_json TEXT,
    provider_name TEXT,
    model_config_json TEXT,
    zelvo_mode TEXT NOT NULL DEFAULT 'auto',
    archived_at TIMESTAMP,
    project_id TEXT,
    parent_session_id TEXT,
    system_prompt_override TEXT,
    system_prompt_extras_json TEXT,
    container_id TEXT
))";

// `created_timestamp` must be supplied by the writer, while `timestamp` defaults to the moment of
// the insert. AUTOINCREMENT never reuses an id, so among messages with equal times the id tells
// which was inserted later. The reference to sessions has no delete action: where foreign keys are
// enforced, a session's messages must go before its row.
constexpr std::string_view kCreateMessages = R"(CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    role TEXT NOT NULL,
    content_json TEXT NOT NULL,
    created_timestamp INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    tokens INTEGER,
    metadata_json TEXT
))";

// The ledger's final shape, shared by a new database and the rebuild of step 18: rows outlive
// their session (session_id nullable, no delete action).
constexpr std::string_view kUsageLedgerColumns = R"((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT REFERENCES sessions(id),
    provider TEXT,
    created_timestamp INTEGER NOT NULL,
    model TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    total_tokens INTEGER,
    cache_read_tokens INTEGER,
    cache_write_tokens INTEGER,
    cost REAL,
    cost_source TEXT,
    is_compaction INTEGER DEFAULT 0
))";

// `create_table` is the statement up to the column list, table name included, such as "CREATE
// TABLE usage_ledger_v2 ". Taking the name from the caller lets step 18 build the table beside the
// old one with exactly the columns a new database gets.
std::string create_usage_ledger(std::string_view create_table) {
  return std::string(create_table) + std::string(kUsageLedgerColumns);
}

// Run by create_schema after the tables, since an index on a missing table is an error. An older
// file gets an index only from a numbered step, so an entry added here needs one as well.
constexpr std::array<std::string_view, 8> kCreateIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_messages_message_id ON messages(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, created_timestamp, id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_type ON sessions(session_type)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_usage_ledger_session ON usage_ledger(session_id)",
};

// --- the numbered steps ----------------------------------------------------------------------------

constexpr std::string_view kCreateThreads = R"(CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'New Chat',
    user_set_name BOOLEAN DEFAULT FALSE,
    working_dir TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    archived_at TIMESTAMP,
    metadata_json TEXT DEFAULT '{}'
))";

// Only `thread_id` is a foreign key. `session_id` is plain text, so these rows neither need a
// session row nor block its deletion. Step 10 runs this text and create_schema does not, so a
// database may lack both thread tables.
constexpr std::string_view kCreateThreadMessages = R"(CREATE TABLE IF NOT EXISTS thread_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id TEXT NOT NULL REFERENCES threads(id),
    session_id TEXT,
    message_id TEXT,
    role TEXT NOT NULL,
    content_json TEXT NOT NULL,
    created_timestamp INTEGER NOT NULL,
    metadata_json TEXT DEFAULT '{}'
))";

// The ledger as versions 15 to 17 had it: every row bound to a session and deleted with it.
constexpr std::string_view kCreateInterimUsageLedger = R"(CREATE TABLE IF NOT EXISTS usage_ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    created_timestamp INTEGER NOT NULL,
    model TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    total_tokens INTEGER,
    cache_read_tokens INTEGER,
    cache_write_tokens INTEGER,
    cost REAL,
    cost_source TEXT,
    is_compaction INTEGER DEFAULT 0
))";

// Both column lists are spelled out because the two tables differ: the new one has `provider` in
// third place and the old one has none. Copied rows therefore have a NULL provider. Writing the
// ids explicitly also moves the AUTOINCREMENT counter, so new rows continue above the largest
// copied id.
constexpr std::string_view kCopyUsageLedger =
    "INSERT INTO usage_ledger_v2 (id, session_id, created_timestamp, model, input_tokens, output_tokens, "
    "total_tokens, cache_read_tokens, cache_write_tokens, cost, cost_source, is_compaction) "
    "SELECT id, session_id, created_timestamp, model, input_tokens, output_tokens, total_tokens, "
    "cache_read_tokens, cache_write_tokens, cost, cost_source, is_compaction FROM usage_ledger";

// Runs the statements in the order given and stops at the first failure; the earlier ones stay
// applied in the transaction. The list holds views, so a statement built at run time must be kept
// in a string that lives through the call, as `rebuilt` is in step 18.
StoreResult<void> run_all(sql::Transaction& tx, std::initializer_list<std::string_view> statements) {
  for (auto text : statements) {
    if (auto r = tx.run(text); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  return {};
}

// Whether `sessions` has the column. `guard` is either the query with the name as a literal or
// the parameterised one, with `name` then bound.
StoreResult<bool> sessions_has_column(sql::Transaction& tx, std::string_view guard, std::string_view name = {}) {
  auto stmt = tx.prepare(guard);
  if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
  // An empty name means the guard has no placeholder. Step 17 passes kColumnGuard with
  // "container_id", which is bound here; step 13 passes a query with the name written into it, and
  // nothing is bound.
  if (!name.empty()) stmt->bind(1, name);
  auto row = stmt->first_row();
  if (!row) return std::unexpected(StoreError::from(std::move(row.error())));
  // COUNT(*) yields a row even when nothing matches, so a missing column reads as 0 and not as a
  // missing row.
  auto count = row->int32(0);
  if (!count) return std::unexpected(StoreError::from(std::move(count.error())));
  return *count > 0;
}

constexpr std::string_view kColumnGuard = "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = ?";

// Adds each column of `names` (all of one SQL type) that `sessions` lacks, in order.
StoreResult<void> add_missing_sessions_columns(sql::Transaction& tx, std::initializer_list<std::string_view> names,
                                               std::string_view type) {
  // Each name is checked by itself, so a file that already has two of step 14's four columns
  // receives just the other two. The check is needed because SQLite's ADD COLUMN has no IF NOT
  // EXISTS and fails on a duplicate.
  for (auto name : names) {
    auto present = sessions_has_column(tx, kColumnGuard, name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    // The names are this file's constants; a column name cannot be a bound parameter.
    if (auto r = tx.run(fmt::format("ALTER TABLE sessions ADD COLUMN {} {}", name, type)); !r) {
      return std::unexpected(StoreError::from(std::move(r.error())));
    }
  }
  return {};
}

// Adds one column after its guard (the query with the name as a literal).
StoreResult<void> add_guarded(sql::Transaction& tx, std::string_view guard, std::string_view add) {
  auto present = sessions_has_column(tx, guard);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  return run_all(tx, {add});
}

// Lets run_migration return the result of the routines it shares with create_schema, which report
// plain SQL errors.
StoreResult<void> from_sql(sql::Result<void> r) {
  if (!r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

// The target name is a fixed string that does not follow this file's name, so a log filter for
// migrations has to use it as written.
std::shared_ptr<spdlog::logger> migration_log() { return zelvo_common::log_target("zelvo::session::session_manager"); }

}  // namespace

// The primary key allows one value per key and session. Where foreign keys are enforced, deleting
// a session deletes its tags. The index ends in `session_id`, so finding the sessions with a given
// key and value needs only the index. create_schema and step 19 both come here, which keeps new
// and migrated files alike.
sql::Result<void> ensure_session_tags_table(sql::Transaction& tx) {
  constexpr std::array<std::string_view, 2> statements = {
      R"(CREATE TABLE IF NOT EXISTS session_tags (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (session_id, key)
))",
      "CREATE INDEX IF NOT EXISTS idx_session_tags_key_value ON session_tags(key, value, session_id)",
  };
  for (auto text : statements) {
    if (auto r = tx.run(text); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

namespace {

// Rows detached from their session (session_id NULL) count for no session. A session's row goes
// when its last ledger row does, so that sums never keep the remainder of a float subtraction.
constexpr std::string_view kCreateLedgerTotals = R"(CREATE TABLE usage_ledger_totals (
    session_id TEXT PRIMARY KEY,
    row_count INTEGER NOT NULL,
    input_sum INTEGER NOT NULL,
    output_sum INTEGER NOT NULL,
    total_sum INTEGER NOT NULL,
    cache_read_sum INTEGER NOT NULL,
    cache_write_sum INTEGER NOT NULL,
    cost_sum REAL NOT NULL
))";

// SUM skips NULL amounts but is itself NULL when a session has nothing else, which the NOT NULL
// columns would refuse; COALESCE turns that into zero. Input tokens of 10, NULL and 5 give a
// row_count of 3 and an input_sum of 15. The values are inserted by position, so their order must
// match the columns of kCreateLedgerTotals.
constexpr std::string_view kSumLedger = R"(INSERT INTO usage_ledger_totals
SELECT session_id, COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0),
    COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_write_tokens), 0),
    COALESCE(SUM(cost), 0.0)
FROM usage_ledger WHERE session_id IS NOT NULL GROUP BY session_id)";

// The bodies of the triggers: a new row's amounts added to its session, an old row's taken off.
constexpr std::string_view kAddNewRow = R"(
  INSERT INTO usage_ledger_totals SELECT NEW.session_id, 1, COALESCE(NEW.input_tokens, 0),
      COALESCE(NEW.output_tokens, 0), COALESCE(NEW.total_tokens, 0), COALESCE(NEW.cache_read_tokens, 0),
      COALESCE(NEW.cache_write_tokens, 0), COALESCE(NEW.cost, 0.0) WHERE NEW.session_id IS NOT NULL
  ON CONFLICT (session_id) DO UPDATE SET row_count = row_count + 1, input_sum = input_sum + excluded.input_sum,
      output_sum = output_sum + excluded.output_sum, total_sum = total_sum + excluded.total_sum,
      cache_read_sum = cache_read_sum + excluded.cache_read_sum,
      cache_write_sum = cache_write_sum + excluded.cache_write_sum, cost_sum = cost_sum + excluded.cost_sum;)";
// The count is lowered first, so the DELETE sees the new value: removing a session's only ledger
// row takes row_count from 1 to 0 and the totals row goes. When OLD.session_id is NULL, the
// comparison matches nothing and both statements do nothing.
constexpr std::string_view kTakeOldRow = R"(
  UPDATE usage_ledger_totals SET row_count = row_count - 1,
      input_sum = input_sum - COALESCE(OLD.input_tokens, 0), output_sum = output_sum - COALESCE(OLD.output_tokens, 0),
      total_sum = total_sum - COALESCE(OLD.total_tokens, 0),
      cache_read_sum = cache_read_sum - COALESCE(OLD.cache_read_tokens, 0),
      cache_write_sum = cache_write_sum - COALESCE(OLD.cache_write_tokens, 0),
      cost_sum = cost_sum - COALESCE(OLD.cost, 0.0)
  WHERE session_id = OLD.session_id;
  DELETE FROM usage_ledger_totals WHERE session_id = OLD.session_id AND row_count <= 0;)";

// The parts are joined in the given order with nothing added between them, so each must end in its
// own semicolon. The trigger is created in the plain form and fails if its name exists.
std::string ledger_trigger(std::string_view name, std::string_view event, std::initializer_list<std::string_view> body) {
  std::string out = fmt::format("CREATE TRIGGER {} AFTER {} ON usage_ledger\nBEGIN", name, event);
  for (auto part : body) out += part;
  out += "\nEND";
  return out;
}

}  // namespace

// The table alone is probed and stands for the sums and triggers too, since all are made in the
// same transaction. After an error the caller must therefore roll back: a table committed without
// its triggers would pass this probe later, and its sums would no longer follow the ledger.
sql::Result<void> ensure_usage_ledger_totals(const sql::Transaction& tx) {
  auto probe = tx.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'usage_ledger_totals'");
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto row = probe->first_row();
  if (!row) return std::unexpected(std::move(row.error()));
  auto present = row->boolean(0);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  // An update moves the row's amounts from its old session to its new one.
  const std::string statements[] = {
      std::string(kCreateLedgerTotals),
      std::string(kSumLedger),
      ledger_trigger("usage_ledger_totals_insert", "INSERT", {kAddNewRow}),
      ledger_trigger("usage_ledger_totals_delete", "DELETE", {kTakeOldRow}),
      ledger_trigger("usage_ledger_totals_update",
                     "UPDATE OF session_id, input_tokens, output_tokens, total_tokens, cache_read_tokens, "
                     "cache_write_tokens, cost",
                     {kTakeOldRow, kAddNewRow}),
  };
  // The order matters: the table, then the sums of the rows already there, then the triggers,
  // which count later changes. The update trigger takes off before it adds. Changing an input
  // amount from 7 to 9 lowers the sum by 7 and raises it by 9; if it was the session's only ledger
  // row, the totals row is deleted and made again with 9. Moving the row to another session takes
  // 7 from the first and gives 9 to the second.
  for (const auto& text : statements) {
    if (auto r = tx.run(text); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Existing tables are not altered, yet the current version is recorded regardless of their
// columns. An older file must go through migrate_schema instead, or it would be marked current
// while lacking columns.
sql::Result<void> create_schema(sql::Transaction& tx) {
  if (auto r = tx.run(kCreateSchemaVersion); !r) return std::unexpected(std::move(r.error()));
  {
    auto record = tx.prepare("INSERT OR IGNORE INTO schema_version (version) VALUES (?)");
    if (!record) return std::unexpected(std::move(record.error()));
    // OR IGNORE lets a second run pass, since the version is the primary key and may already be
    // there. Only this one number is recorded, so a new database has no rows for the earlier
    // steps.
    record->bind(1, kSchemaVersion);
    if (auto r = record->run(); !r) return std::unexpected(std::move(r.error()));
  }
  // Kept in a named string because the loop below holds only a view of it.
  const std::string ledger = create_usage_ledger("CREATE TABLE IF NOT EXISTS usage_ledger ");
  for (std::string_view text : {kCreateSessions, kCreateMessages, std::string_view(ledger)}) {
    if (auto r = tx.run(text); !r) return std::unexpected(std::move(r.error()));
  }
  for (auto text : kCreateIndexes) {
    if (auto r = tx.run(text); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = ensure_session_tags_table(tx); !r) return r;
  return inventory_create_tables(tx);
}


// Each step expects the tables as the previous ones left them, so steps run in ascending order and
// once. Step 1 makes only the version table; `sessions` and `messages` must already exist, as step
// 2 alters the former. Steps 2 to 8 add columns unguarded and fail if one is present. A new step
// needs a case here, a higher kSchemaVersion and the same change in the texts create_schema runs.
StoreResult<void> run_migration(sql::Transaction& tx, std::int32_t version) {
  switch (version) {
    case 1:
      return run_all(tx, {kCreateSchemaVersion});
    case 2:
      return run_all(tx, {"ALTER TABLE sessions ADD COLUMN user_recipe_values_json TEXT"});
    case 3:
      return run_all(tx, {"ALTER TABLE messages ADD COLUMN metadata_json TEXT"});
    case 4:
      return run_all(tx, {"ALTER TABLE sessions ADD COLUMN name TEXT DEFAULT ''",
                          "ALTER TABLE sessions ADD COLUMN user_set_name BOOLEAN DEFAULT FALSE"});
    case 5:
      // SQLite accepts a NOT NULL column on an existing table only with a non-null default.
      // Existing sessions thus become 'user', which is the value step 9 looks for.
      return run_all(tx, {"ALTER TABLE sessions ADD COLUMN session_type TEXT NOT NULL DEFAULT 'user'",
                          "CREATE INDEX idx_sessions_type ON sessions(session_type)"});
    case 6:
      return run_all(tx, {"ALTER TABLE sessions ADD COLUMN provider_name TEXT",
                          "ALTER TABLE sessions ADD COLUMN model_config_json TEXT"});
    case 7:
      // The column must exist before it is filled, and filling it before indexing lets the index
      // be built once. Row 42 of session s1 gets "msg_s1_42"; the row id keeps these names
      // distinct within a session.
      return run_all(tx, {"ALTER TABLE messages ADD COLUMN message_id TEXT",
                          "UPDATE messages SET message_id = 'msg_' || session_id || '_' || id",
                          "CREATE INDEX idx_messages_message_id ON messages(message_id)"});
    case 8:
      return run_all(tx, {"ALTER TABLE sessions ADD COLUMN zelvo_mode TEXT NOT NULL DEFAULT 'auto'"});
    case 9:
      // Sessions the protocol server made before it had a session type of its own.
      return run_all(tx, {"UPDATE sessions SET session_type = 'acp' "
                          "WHERE session_type = 'user' AND name = 'ACP Session' AND user_set_name = 0"});
    case 10: {
      auto added = add_guarded(tx, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'thread_id'",
                               "ALTER TABLE sessions ADD COLUMN thread_id TEXT");
      if (!added) return added;
      // Run whether or not the column was already there, so a file with `thread_id` but no thread
      // tables still gets them. IF NOT EXISTS makes that harmless where they exist.
      return run_all(tx, {"CREATE INDEX IF NOT EXISTS idx_sessions_thread ON sessions(thread_id)", kCreateThreads,
                          kCreateThreadMessages,
                          "CREATE INDEX IF NOT EXISTS idx_thread_messages_thread ON thread_messages(thread_id)",
                          "CREATE INDEX IF NOT EXISTS idx_thread_messages_message_id ON thread_messages(message_id)"});
    }
    case 11:
      return from_sql(inventory_create_tables(tx));
    case 12: {
      // The two columns have separate guards, so a file that has one still receives the other.
      auto archived = add_guarded(tx, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'archived_at'",
                                  "ALTER TABLE sessions ADD COLUMN archived_at TIMESTAMP");
      if (!archived) return archived;
      return add_guarded(tx, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'project_id'",
                         "ALTER TABLE sessions ADD COLUMN project_id TEXT");
    }
    case 13:
      return add_guarded(tx, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'accumulated_cost'",
                         "ALTER TABLE sessions ADD COLUMN accumulated_cost REAL");
    case 14:
      // The columns have no default, so existing sessions read NULL, which keeps an unknown count
      // apart from a count of zero.
      return add_missing_sessions_columns(
          tx, {"cache_read_tokens", "cache_write_tokens", "accumulated_cache_read_tokens", "accumulated_cache_write_tokens"},
          "INTEGER");
    case 15: {
      auto present = sessions_has_column(
          tx, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'parent_session_id'");
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) {
        auto added = run_all(tx, {"ALTER TABLE sessions ADD COLUMN parent_session_id TEXT",
                                  "CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id)"});
        if (!added) return added;
      }
      // A file going from version 14 to 19 in one pass gets the interim ledger here and has it
      // rebuilt by step 18; if it had no ledger before, that copy moves no rows.
      return run_all(tx, {kCreateInterimUsageLedger,
                          "CREATE INDEX IF NOT EXISTS idx_usage_ledger_session ON usage_ledger(session_id)"});
    }
    case 16:
      // With the session fixed, the index entries are already in order of time and id. A
      // conversation can be read without sorting, and its newest time sits at the end of the
      // session's range.
      return run_all(tx, {"CREATE INDEX IF NOT EXISTS idx_messages_session_created ON messages(session_id, "
                          "created_timestamp, id)"});
    case 17:
      return add_missing_sessions_columns(tx, {"system_prompt_override", "system_prompt_extras_json", "container_id"},
                                          "TEXT");
    case 18: {
      // Ledger rows outlive their session from here on. The final table is built under a
      // temporary name in the plain form, so a leftover of that name stops the step; one
      // set-based copy keeps every id.
      const std::string rebuilt = create_usage_ledger("CREATE TABLE usage_ledger_v2 ");
      // ALTER TABLE cannot drop the NOT NULL or the cascade from `session_id`, hence the rebuild.
      // The copy must precede the drop, and the drop must precede the rename, which needs the name
      // free. Dropping the old table also drops its indexes, so the session index is created again
      // afterwards.
      return run_all(tx, {rebuilt, kCopyUsageLedger, "DROP TABLE usage_ledger",
                          "ALTER TABLE usage_ledger_v2 RENAME TO usage_ledger",
                          "CREATE INDEX IF NOT EXISTS idx_usage_ledger_session ON usage_ledger(session_id)",
                          "CREATE INDEX IF NOT EXISTS idx_usage_ledger_created ON usage_ledger(created_timestamp)"});
    }
    case 19:
      return from_sql(ensure_session_tags_table(tx));
    default:
      // Also reached when kSchemaVersion is raised without a matching case. migrate_schema then
      // returns this error before recording that version.
      return std::unexpected(StoreError{StoreError::Kind::Schema, fmt::format("Unknown migration version: {}", version), {}, {}});
  }
}

sql::Result<bool> has_schema_version_table(sql::Connection& connection) {
  auto probe =
      connection.prepare("SELECT EXISTS (SELECT name FROM sqlite_master WHERE type='table' AND name='schema_version')");
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto row = probe->first_row();
  if (!row) return std::unexpected(std::move(row.error()));
  return row->boolean(0);
}

sql::Result<std::int32_t> stored_schema_version(sql::Connection& connection) {
  auto exists = has_schema_version_table(connection);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Checked first because preparing a query on a missing table is an error, while a file without
  // the table simply counts as version 0.
  if (!*exists) return 0;
  auto query = connection.prepare("SELECT MAX(version) FROM schema_version");
  if (!query) return std::unexpected(std::move(query.error()));
  auto row = query->first_row();
  if (!row) return std::unexpected(std::move(row.error()));
  // MAX over an empty table gives one row holding NULL, hence the optional read. Rows 1 to 14 give
  // 14, and a new database's single row 19 gives 19.
  auto version = row->optional_int32(0);
  if (!version) return std::unexpected(std::move(version.error()));
  return version->value_or(0);
}

// The message says the file was left unchanged, so a caller must return this error before writing
// anything, as migrate_schema does.
StoreError newer_schema_error(std::int32_t stored) {
  return StoreError{StoreError::Kind::Schema,
                    fmt::format("The session database has schema version {}, newer than this program supports ({}); "
                                "it was left unchanged",
                                stored, kSchemaVersion),
                    {},
                    {}};
}

// A file at version 16 runs steps 17, 18 and 19 and gains a row for each. Only the largest
// recorded version counts, so a gap below it is not filled. If a step fails, the finished ones and
// part of the failed one remain in the transaction; the caller must roll back to restore the file.
StoreResult<void> migrate_schema(sql::Transaction& tx) {
  auto stored = stored_schema_version(tx.connection());
  if (!stored) return std::unexpected(StoreError::from(std::move(stored.error())));
  // This test must stand before the loop, which would run no step for a larger version and then
  // log that the migrations are complete.
  if (*stored > kSchemaVersion) return std::unexpected(newer_schema_error(*stored));
  if (*stored == kSchemaVersion) return {};
  auto log = migration_log();
  log->info("Running database migrations from v{} to v{}...", *stored, kSchemaVersion);
  for (std::int32_t v = *stored + 1; v <= kSchemaVersion; ++v) {
    log->info("  Applying migration v{}...", v);
    if (auto r = run_migration(tx, v); !r) return r;
    // Prepared anew after each step because for a file at version 0 the table exists only once
    // step 1 has run. A plain INSERT suffices, as `v` is above every recorded version.
    auto record = tx.prepare("INSERT INTO schema_version (version) VALUES (?)");
    if (!record) return std::unexpected(StoreError::from(std::move(record.error())));
    record->bind(1, v);
    if (auto r = record->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
    log->info("  ✓ Migration v{} complete", v);
  }
  log->info("All migrations complete");
  return {};
}

}  // namespace zelvo::session
