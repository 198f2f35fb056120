/*
 * Checks how a stored inventory row becomes an InventoryModel and which column is named when a
 * value does not fit. Each case is an SQL values list that read_stored writes to a fresh database
 * and reads back, so cases cannot affect one another.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/core/store_test_support.hpp"
#include "zelvo/session/inventory_model_row.hpp"
#include "zelvo/session/sql/sqlite.hpp"

using namespace zelvo::session;
using zelvo_provider_types::InventoryModel;

namespace {

// Reads back the one row that `values` (an SQL values list) writes to a table shaped like the
// stored inventory's.
sql::Result<InventoryModel> read_stored(const std::string& values) {
  // Declared first so that it is destroyed last, after the connection to the file inside it has
  // closed.
  zelvo_testing::TempDir dir;
  sql::ConnectionOptions options;
  options.file = dir.path() / "inventory.db";
  auto db = sql::Connection::open(options);
  EXPECT_TRUE(db);
  // The columns carry no NOT NULL or CHECK, and SQLite keeps text such as 'big' in an INTEGER
  // column when it cannot convert it, so bad values do reach the reader.
  EXPECT_TRUE((*db)->execute_script(
      "CREATE TABLE m (model_id TEXT, name TEXT, family TEXT, context_limit INTEGER, reasoning BOOLEAN,"
      " recommended BOOLEAN); INSERT INTO m VALUES (" + values + ")"));
  auto select = (*db)->prepare("SELECT model_id, name, family, context_limit, reasoning, recommended FROM m");
  EXPECT_TRUE(select);
  auto row = select->first_row();
  if (!row) return std::unexpected(row.error());
  return read_inventory_model_row(*row);
}

TEST(InventoryModelRow, ReadsStoredEntriesBack) {
  // NULL becomes an absent family, limit or reasoning, but a plain false for recommended. A stored
  // limit of 0 stays 0 and is not taken as absent.
  const struct {
    const char* values;
    InventoryModel expected;
  } cases[] = {
      {"'gpt-4o', 'GPT-4o', 'gpt', 128000, 0, 1", {"gpt-4o", "GPT-4o", "gpt", 128000, false, true}},
      {"'m', 'M', NULL, NULL, NULL, NULL", {"m", "M", std::nullopt, std::nullopt, std::nullopt, false}},
      {"'m', 'M', 'f', 0, 1, 0", {"m", "M", "f", 0, true, false}},
  };
  for (const auto& c : cases) {
    const auto model = read_stored(c.values);
    ASSERT_TRUE(model) << c.values << ": " << model.error().message;
    EXPECT_EQ(*model, c.expected) << c.values;
  }
}

TEST(InventoryModelRow, TheFirstFailingColumnEndsTheRow) {
  // Several rows hold more than one bad value to pin the order of checks: the first has four, and
  // only model_id, the leftmost, is reported.
  const struct {
    const char* values;
    const char* column;
  } cases[] = {
      {"NULL, NULL, NULL, -1, 'x', NULL", "model_id"},
      {"'m', NULL, NULL, -1, NULL, NULL", "name"},
      {"'m', 'M', X'41', -1, NULL, NULL", "family"},  // a blob is not text
      {"'m', 'M', NULL, -1, 'x', NULL", "context_limit"},
      {"'m', 'M', NULL, 'big', NULL, NULL", "context_limit"},
      {"'m', 'M', NULL, 1, 'yes', 'x'", "reasoning"},
      {"'m', 'M', NULL, 1, 1, 'x'", "recommended"},
  };
  for (const auto& c : cases) {
    const auto model = read_stored(c.values);
    ASSERT_FALSE(model) << c.values;
    EXPECT_EQ(model.error().kind, sql::Error::Kind::Column) << c.values;
    EXPECT_NE(model.error().message.find(std::string("`") + c.column + "`"), std::string::npos)
        << c.values << ": " << model.error().message;
  }
  // The message quotes the rejected number as well as the column.
  const auto negative = read_stored("'m', 'M', NULL, -5, NULL, NULL");
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message.find("-5 is negative"), std::string::npos) << negative.error().message;
}

}  // namespace
