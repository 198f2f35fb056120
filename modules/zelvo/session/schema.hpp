#pragma once

// The schema of the session database: what a new file receives, the numbered steps that bring
// an older file to the current version, and the pass that applies them. Every routine here runs
// on a transaction its caller began with "BEGIN IMMEDIATE" and neither commits nor rolls back.

#include <cstdint>

#include "zelvo/session/sql/sqlite.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

inline constexpr std::int32_t kSchemaVersion = 19;

// The whole current schema, each object only where it is missing, and the current version
// recorded: running it on a database that has everything changes nothing.
sql::Result<void> create_schema(sql::Transaction& tx);

// session_tags and its key/value index, where missing.
sql::Result<void> ensure_session_tags_table(sql::Transaction& tx);

// The running sums of each session's ledger rows (usage_ledger_totals), kept by triggers on
// usage_ledger in the transaction of every change to it, whoever makes it. No schema version
// records them: the first ledger write makes them where they are missing, summing the rows the
// ledger already holds, so that a file stays readable and writable by programs of the same
// version that never make them.
sql::Result<void> ensure_usage_ledger_totals(const sql::Transaction& tx);

// One numbered step, 1 to 19. Records no version and logs nothing. Any other version fails
// with "Unknown migration version: <version>".
StoreResult<void> run_migration(sql::Transaction& tx, std::int32_t version);

// Whether the file has a schema_version table: a file without one gets the whole schema.
sql::Result<bool> has_schema_version_table(sql::Connection& connection);

// The largest recorded version; 0 without a schema_version table or without rows.
sql::Result<std::int32_t> stored_schema_version(sql::Connection& connection);

// The migration pass inside `tx`: every step above the stored version, each followed by
// recording its version, with the progress logged. A file at the current version is left as it
// is; one recorded by a newer program is refused with `newer_schema_error`.
StoreResult<void> migrate_schema(sql::Transaction& tx);

StoreError newer_schema_error(std::int32_t stored);

}  // namespace zelvo::session
