/*
 * Creates the inventory tables and their index by running a fixed list of statements in order.
 * Nothing is committed here, so after an error the caller decides what becomes of the statements
 * already run.
 */
#include "zelvo/session/inventory_schema.hpp"

#include <array>
#include <string_view>

namespace zelvo::session {

namespace {

// The index follows the table it is built on, which must exist by then. IF NOT EXISTS makes a
// rerun harmless, but also leaves an existing table with other columns as it is.
constexpr std::array<std::string_view, 3> kStatements = {
    R"(CREATE TABLE IF NOT EXISTS provider_inventory_entries (
    inventory_key TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    provider_family TEXT NOT NULL,
    last_updated_at TEXT,
    last_refresh_attempt_at TEXT,
    last_refresh_error TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS provider_inventory_models (
    inventory_key TEXT NOT NULL REFERENCES provider_inventory_entries(inventory_key) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    model_id TEXT NOT NULL,
    name TEXT NOT NULL,
    family TEXT,
    context_limit INTEGER,
    reasoning BOOLEAN,
    recommended BOOLEAN,
    PRIMARY KEY (inventory_key, ordinal)
))",
    "CREATE INDEX IF NOT EXISTS idx_provider_inventory_provider_id ON provider_inventory_entries(provider_id)",
};

}  // namespace

sql::Result<void> inventory_create_tables(sql::Transaction& tx) {
  for (auto text : kStatements) {
    if (auto r = tx.run(text); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace zelvo::session
