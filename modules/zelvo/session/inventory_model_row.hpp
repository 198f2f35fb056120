#pragma once

// One stored row of provider_inventory_models read back as the inventory entry it was written
// from.

#include "zelvo-provider-types/model_inventory_entry.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session {

// Reads the columns model_id, name, family, context_limit, reasoning and recommended, in this
// order; the first column that fails ends the row with its error. A negative context limit is
// an error; a null `recommended` reads as false.
sql::Result<zelvo_provider_types::InventoryModel> read_inventory_model_row(const sql::Row& row);

}  // namespace zelvo::session
