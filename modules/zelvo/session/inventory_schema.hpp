#pragma once

// The tables of the providers' cached model inventory, kept in the session database. The
// session store creates them; the inventory reads and writes them.

#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session {

// Creates provider_inventory_entries, provider_inventory_models and their index where missing,
// on the caller's open transaction; the first database error ends it.
sql::Result<void> inventory_create_tables(sql::Transaction& tx);

}  // namespace zelvo::session
