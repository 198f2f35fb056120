/*
 * Keeps each inventory key's entry row and ordered model rows in SQLite, and guards the shared set
 * of keys whose refresh is running. A public coroutine packs its arguments into a closure, on_pool
 * awaits the session store's pool and passes the closure to run_blocking, and the functions in
 * `blocking` issue the SQL there. SQL, parse and range failures come back as InventoryError
 * values. Recording an attempt rests on read_models, because the stored list time has to be read
 * before the row is written back. The key guards don't touch the database: they hold a shared
 * mutex and set a flag when an exception ends the hold.
 */
#include "zelvo/providers/inventory/inventory_store.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/inventory_model_row.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::providers {

namespace sql = zelvo::session::sql;

namespace {

// The function-local static looks the logger up once, on the first call, and that initialisation
// is thread-safe.
const std::shared_ptr<spdlog::logger>& inventory_log() {
  static const auto logger = zelvo_common::log_target("zelvo::providers::inventory");
  return logger;
}

// read_models takes these columns by position, 0 to 2, so a change of order here needs the same
// change there.
constexpr std::string_view kEntryRead =
    "SELECT last_updated_at, last_refresh_attempt_at, last_refresh_error\n"
    "FROM provider_inventory_entries\n"
    "WHERE inventory_key = ?";

// SQL promises no row order without ORDER BY; `ordinal` brings back the order in which
// store_models wrote the list.
constexpr std::string_view kModelsRead =
    "SELECT model_id, name, family, context_limit, reasoning, recommended\n"
    "FROM provider_inventory_models\n"
    "WHERE inventory_key = ?\n"
    "ORDER BY ordinal";

// Takes five parameters, since the error is a literal NULL in both the insert and the update
// branch. `excluded` is the row the INSERT proposed, so an existing key ends up with the same
// values as a new one.
constexpr std::string_view kUpsertClearingError =
    "INSERT INTO provider_inventory_entries (\n"
    "inventory_key,\nprovider_id,\nprovider_family,\nlast_updated_at,\nlast_refresh_attempt_at,\n"
    "last_refresh_error,\nupdated_at\n"
    ") VALUES (?, ?, ?, ?, ?, NULL, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(inventory_key) DO UPDATE SET\n"
    "provider_id = excluded.provider_id,\n"
    "provider_family = excluded.provider_family,\n"
    "last_updated_at = excluded.last_updated_at,\n"
    "last_refresh_attempt_at = excluded.last_refresh_attempt_at,\n"
    "last_refresh_error = NULL,\n"
    "updated_at = CURRENT_TIMESTAMP";

// Parameters 1 to 5 match kUpsertClearingError, which lets upsert bind them in shared code; the
// error is the sixth.
constexpr std::string_view kUpsertRecordingError =
    "INSERT INTO provider_inventory_entries (\n"
    "inventory_key,\nprovider_id,\nprovider_family,\nlast_updated_at,\nlast_refresh_attempt_at,\n"
    "last_refresh_error,\nupdated_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(inventory_key) DO UPDATE SET\n"
    "provider_id = excluded.provider_id,\n"
    "provider_family = excluded.provider_family,\n"
    "last_updated_at = excluded.last_updated_at,\n"
    "last_refresh_attempt_at = excluded.last_refresh_attempt_at,\n"
    "last_refresh_error = excluded.last_refresh_error,\n"
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view kModelsDelete = "DELETE FROM provider_inventory_models WHERE inventory_key = ?";

constexpr std::string_view kModelInsert =
    "INSERT INTO provider_inventory_models (\n"
    "inventory_key,\nordinal,\nmodel_id,\nname,\nfamily,\ncontext_limit,\nreasoning,\nrecommended\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The message of a failed conversion to a 64-bit signed integer.
constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";

// Keeps two outcomes apart: a NULL column is a success holding an empty optional, while text the
// parser rejects is an error carrying the parser's message.
InventoryResult<std::optional<zelvo_common::UtcDateTime>> stored_time(const std::optional<std::string>& text) {
  if (!text) return std::optional<zelvo_common::UtcDateTime>();
  auto parsed = zelvo_common::parse_rfc3339_relaxed(*text);
  if (!parsed) return std::unexpected(InventoryError{std::move(parsed.error()), std::nullopt});
  return std::optional<zelvo_common::UtcDateTime>(*parsed);
}

// An empty optional stays empty, so a list time that was NULL is written back as NULL.
std::optional<std::string> time_text(const std::optional<zelvo_common::UtcDateTime>& time) {
  if (!time) return std::nullopt;
  return inventory_time_text(*time);
}

namespace blocking {

// Gives an empty optional when the key has no entry row, and an entry with an empty `models` when
// the row exists without model rows. One bad timestamp or model row fails the whole read; no
// partial entry is returned.
InventoryResult<std::optional<ProviderInventoryEntry>> read_models(sql::ConnectionPool& pool, const std::string& key) {
  ZELVO_TRY(auto connection, pool.acquire());
  ProviderInventoryEntry entry;
  {
    // The enclosing block destroys this statement before the model query is prepared on the same
    // connection.
    ZELVO_TRY(auto stmt, connection->prepare(kEntryRead));
    stmt.bind(1, key);
    ZELVO_TRY(const bool found, stmt.step());
    if (!found) return std::optional<ProviderInventoryEntry>();
    const auto row = stmt.row();
    ZELVO_TRY(const auto updated, row.optional_text(0));
    auto updated_at = stored_time(updated);
    if (!updated_at) return std::unexpected(std::move(updated_at.error()));
    entry.last_updated_at = *updated_at;
    ZELVO_TRY(const auto attempted, row.optional_text(1));
    auto attempt_at = stored_time(attempted);
    if (!attempt_at) return std::unexpected(std::move(attempt_at.error()));
    entry.last_refresh_attempt_at = *attempt_at;
    ZELVO_TRY(entry.last_refresh_error, row.optional_text(2));
  }
  ZELVO_TRY(auto stmt, connection->prepare(kModelsRead));
  stmt.bind(1, key);
  // step() gives true for each row and false at the end; a failure of it leaves the function
  // through ZELVO_TRY.
  for (;;) {
    ZELVO_TRY(const bool more, stmt.step());
    if (!more) break;
    ZELVO_TRY(auto model, session::read_inventory_model_row(stmt.row()));
    entry.models.push_back(std::move(model));
  }
  return std::optional<ProviderInventoryEntry>(std::move(entry));
}

// Takes a connection rather than the pool so that store_models can run it inside its open
// transaction. An engaged `error` selects the six-parameter statement, even when the string is
// empty.
InventoryResult<void> upsert(sql::Connection& connection, const InventoryIdentity& identity,
                             const std::optional<std::string>& updated_at, const std::string& attempt_at,
                             const std::optional<std::string>& error) {
  ZELVO_TRY(auto stmt, connection.prepare(error ? kUpsertRecordingError : kUpsertClearingError));
  stmt.bind(1, identity.inventory_key)
      .bind(2, identity.provider_id)
      .bind(3, identity.provider_family)
      .bind(4, updated_at)
      .bind(5, attempt_at);
  // This test must agree with the one that chose the statement, because the clearing statement has
  // no sixth placeholder.
  if (error) stmt.bind(6, *error);
  ZELVO_TRY([[maybe_unused]] auto changed, stmt.run());
  return {};
}

// Writes the entry row, drops the old models and inserts the new ones in one transaction. An early
// return skips the commit, so the former list and times remain. With empty `rows` the list is
// cleared and the entry still counts as updated.
InventoryResult<void> store_models(sql::ConnectionPool& pool, const InventoryIdentity& identity,
                                   const std::vector<ProviderInventoryModel>& rows,
                                   const zelvo_common::UtcDateTime& now) {
  const auto now_text = inventory_time_text(now);
  ZELVO_TRY(auto connection, pool.acquire());
  // Declared after `connection`, so it is destroyed first and its connection still exists at that
  // moment.
  ZELVO_TRY(auto tx, sql::Transaction::begin_deferred(*connection));
  // One timestamp fills both columns, since a stored list is also the latest attempt; the empty
  // error clears an earlier failure.
  if (auto r = upsert(*connection, identity, now_text, now_text, std::nullopt); !r) return r;
  {
    // The old rows must go first: after a list of five, a new list of three would otherwise share
    // the key with leftovers.
    ZELVO_TRY(auto del, connection->prepare(kModelsDelete));
    del.bind(1, identity.inventory_key);
    ZELVO_TRY([[maybe_unused]] auto deleted, del.run());
  }
  std::int64_t ordinal = 0;
  for (const auto& row : rows) {
    std::optional<std::int64_t> limit;
    if (row.context_limit) {
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits; one more returns the
      // error here, and rows already inserted in this transaction are not committed.
      if (*row.context_limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(InventoryError{std::string(kIntegerConversion), std::nullopt});
      }
      limit = static_cast<std::int64_t>(*row.context_limit);
    }
    // Ordinals count up from 0, so three rows get 0, 1 and 2, the order kModelsRead sorts by.
    ZELVO_TRY(auto insert, connection->prepare(kModelInsert));
    insert.bind(1, identity.inventory_key)
        .bind(2, ordinal++)
        .bind(3, row.model_id)
        .bind(4, row.name)
        .bind(5, row.family)
        .bind(6, limit)
        .bind(7, row.reasoning)
        .bind(8, row.recommended);
    ZELVO_TRY([[maybe_unused]] auto inserted, insert.run());
  }
  ZELVO_CHECK(tx.commit());
  return {};
}

// Reads the entry, then writes it back with the stored list time, attempt time now and `error`.
InventoryResult<void> record_attempt(sql::ConnectionPool& pool, const InventoryIdentity& identity,
                                     const std::optional<std::string>& error) {
  // read_models gives its connection back before the one below is acquired, so this function holds
  // one at a time. If the stored entry can't be read, the attempt is not recorded.
  auto stored = read_models(pool, identity.inventory_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto now = inventory_now();
  // Stays empty for a key without an entry; the upsert then creates a row with a NULL list time,
  // meaning attempted but not yet listed.
  std::optional<zelvo_common::UtcDateTime> updated;
  if (*stored) updated = (*stored)->last_updated_at;
  ZELVO_TRY(auto connection, pool.acquire());
  return upsert(*connection, identity, time_text(updated), inventory_time_text(now), error);
}

}  // namespace blocking

// Opens the session database (first use) and runs `work(pool)` on the blocking threads.
template <class T, class F>
boost::asio::awaitable<InventoryResult<T>> on_pool(const ProviderInventory& inventory, F work) {
  // `inventory` may be a reference here because the callers hold it by value in their own
  // coroutine frame and await this call.
  auto pool = co_await session::session_store(inventory.store());
  if (!pool) co_return std::unexpected(InventoryError{pool.error().display(), std::nullopt});
  // The job owns both the pool handle and the work, so nothing it uses on the blocking thread
  // lives in the caller's locals.
  auto job = [p = std::move(*pool), w = std::move(work)]() mutable -> InventoryResult<T> { return w(*p); };
  auto result = co_await zelvo_common::run_blocking(std::move(job));
  co_return result;
}

}  // namespace

// Remembers how many exceptions are in flight at the start. A guard created while another
// exception is already unwinding starts at 1 and, left normally, still sees 1, so it doesn't mark
// the lock.
RefreshingKeysReadGuard::RefreshingKeysReadGuard(RefreshingKeys& keys)
    : keys_(&keys), lock_(keys.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}
RefreshingKeysReadGuard::~RefreshingKeysReadGuard() {
  // A moved-from guard no longer owns the lock and is skipped. The flag is set while the mutex is
  // still held, because `lock_` is released after this body ends.
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) {
    keys_->failed_.store(true, std::memory_order_release);
  }
}
// The set's std::less<> comparator finds a string_view without building a std::string.
bool RefreshingKeysReadGuard::contains(std::string_view key) const { return keys_->keys_.contains(key); }

RefreshingKeysWriteGuard::RefreshingKeysWriteGuard(RefreshingKeys& keys)
    : keys_(&keys), lock_(keys.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}
RefreshingKeysWriteGuard::~RefreshingKeysWriteGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) {
    keys_->failed_.store(true, std::memory_order_release);
  }
}
// The reference may be used only while the guard lives; after that the set is no longer locked.
std::set<std::string, std::less<>>& RefreshingKeysWriteGuard::keys() { return keys_->keys_; }

RefreshingKeysReadGuard RefreshingKeys::read() {
  RefreshingKeysReadGuard guard(*this);
  // Tested after the lock is taken, so a failure marked by the holder just before is seen. The
  // guard is moved through the take-over and back, and the lock stays held throughout.
  if (failed()) return inventory_read_lock(std::move(guard), kRefreshingKeysLock);
  return guard;
}

RefreshingKeysWriteGuard RefreshingKeys::write() {
  RefreshingKeysWriteGuard guard(*this);
  if (failed()) return inventory_write_lock(std::move(guard), kRefreshingKeysLock);
  return guard;
}

RefreshingKeysReadGuard inventory_read_lock(RefreshingKeysReadGuard guard, std::string_view lock_name) {
  inventory_log()->warn("recovering poisoned provider inventory read lock lock={}", lock_name);
  return guard;
}

RefreshingKeysWriteGuard inventory_write_lock(RefreshingKeysWriteGuard guard, std::string_view lock_name) {
  inventory_log()->warn("recovering poisoned provider inventory write lock lock={}", lock_name);
  return guard;
}

// Each constructed service gets its own key set, so two services built over the same store don't
// see each other's running refreshes; copies of one service do.
ProviderInventory::ProviderInventory(std::shared_ptr<session::SessionStore> store,
                                     std::shared_ptr<const config::Config> config)
    : store_(std::move(store)), refreshing_keys_(std::make_shared<RefreshingKeys>()), config_(std::move(config)) {}

const config::Config& ProviderInventory::config() const { return config_ ? *config_ : config::Config::global(); }

std::string inventory_time_text(const zelvo_common::UtcDateTime& time) { return session::stored_archive_time(time); }

zelvo_common::UtcDateTime inventory_now() {
  const auto now = std::chrono::system_clock::now();
  // floor rounds down even before the epoch, which keeps the nanoseconds in 0 to 999999999: -0.25
  // s becomes second -1 and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return zelvo_common::UtcDateTime{
      std::chrono::sys_seconds(seconds),
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count())};
}

boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryEntry>>> inventory_read_models(
    ProviderInventory inventory, InventoryIdentity identity) {
  auto work = [key = std::move(identity.inventory_key)](sql::ConnectionPool& pool) {
    return blocking::read_models(pool, key);
  };
  auto result = co_await on_pool<std::optional<ProviderInventoryEntry>>(inventory, std::move(work));
  co_return result;
}

boost::asio::awaitable<InventoryResult<void>> inventory_store_models(ProviderInventory inventory,
                                                                     InventoryIdentity identity,
                                                                     std::vector<std::string> model_ids) {
  // Taken before the work is queued, so the stored time is that of the call, not of the moment a
  // blocking thread picks it up.
  const auto now = inventory_now();
  std::vector<std::string> kept;
  kept.reserve(model_ids.size());
  for (auto& id : model_ids) {
    if (zelvo_provider_types::is_chat_model_id(id)) kept.push_back(std::move(id));
  }
  // Must come before the lambda below, which moves `identity` away.
  auto rows = zelvo_provider_types::canonical_inventory_models(identity.provider_family, kept);
  auto work = [identity = std::move(identity), rows = std::move(rows), now](sql::ConnectionPool& pool) {
    return blocking::store_models(pool, identity, rows, now);
  };
  auto result = co_await on_pool<void>(inventory, std::move(work));
  co_return result;
}

boost::asio::awaitable<InventoryResult<void>> inventory_record_attempt_start(ProviderInventory inventory,
                                                                             InventoryIdentity identity) {
  // The empty error selects the statement that sets last_refresh_error to NULL.
  auto work = [identity = std::move(identity)](sql::ConnectionPool& pool) {
    return blocking::record_attempt(pool, identity, std::nullopt);
  };
  auto result = co_await on_pool<void>(inventory, std::move(work));
  co_return result;
}

boost::asio::awaitable<InventoryResult<void>> inventory_record_attempt_result(ProviderInventory inventory,
                                                                              InventoryIdentity identity,
                                                                              std::string error) {
  // Wrapping the text in an optional makes even an empty message count as a recorded error.
  auto work = [identity = std::move(identity), error = std::move(error)](sql::ConnectionPool& pool) {
    return blocking::record_attempt(pool, identity, std::optional<std::string>(error));
  };
  auto result = co_await on_pool<void>(inventory, std::move(work));
  co_return result;
}

}  // namespace zelvo::providers
