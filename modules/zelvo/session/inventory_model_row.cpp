/*
 * Turns one database row into an inventory model, column by column, and leaves at the first column
 * that cannot be read or holds a negative limit.
 */
#include "zelvo/session/inventory_model_row.hpp"

#include <string>

#include "zelvo-common/try.hpp"

namespace zelvo::session {

namespace {

// BOOLEAN columns hold INTEGER: zero is false.
sql::Result<std::optional<bool>> optional_flag(const sql::Row& row, const char* column) {
  ZELVO_TRY(const auto value, row.optional_int64(column));
  if (!value) return std::optional<bool>();
  return std::optional<bool>(*value != 0);
}

}  // namespace

sql::Result<zelvo_provider_types::InventoryModel> read_inventory_model_row(const sql::Row& row) {
  zelvo_provider_types::InventoryModel m;
  ZELVO_TRY(m.model_id, row.text("model_id"));
  ZELVO_TRY(m.name, row.text("name"));
  ZELVO_TRY(m.family, row.optional_text("family"));
  ZELVO_TRY(const auto limit, row.optional_int64("context_limit"));
  // Checked before the cast to an unsigned type, in which a stored -1 would become
  // 18446744073709551615 rather than an error.
  if (limit && *limit < 0) {
    return std::unexpected(
        sql::Error{sql::Error::Kind::Column, 0, "column `context_limit`: " + std::to_string(*limit) + " is negative"});
  }
  if (limit) m.context_limit = static_cast<std::uint64_t>(*limit);
  ZELVO_TRY(m.reasoning, optional_flag(row, "reasoning"));
  ZELVO_TRY(const auto recommended, optional_flag(row, "recommended"));
  // Null and false become the same here, whereas `reasoning` stays unset on null.
  m.recommended = recommended.value_or(false);
  return m;
}

}  // namespace zelvo::session
