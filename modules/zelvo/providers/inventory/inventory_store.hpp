#pragma once

// The stored model inventory: per configuration key, the models the provider offered at its
// last successful refresh and how its last attempt went, in the tables provider_inventory_entries
// and provider_inventory_models of sessions.db. Every statement runs on the session store's
// serving pool on the blocking threads; only the store of a model list is one transaction.
//
// The service object ProviderInventory also carries `refreshing_keys`, the keys whose refresh is
// running, behind a plain read-write lock. A holder that leaves the lock by an exception marks it
// as failed; later holders take it over with a warning and go on with the set as it was left.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo-provider-types/model_inventory_entry.hpp"
#include "zelvo/providers/inventory/inventory_identity.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo::providers {

using ProviderInventoryModel = zelvo_provider_types::InventoryModel;

struct ProviderInventoryEntry {
  std::optional<zelvo_common::UtcDateTime> last_updated_at;
  std::optional<zelvo_common::UtcDateTime> last_refresh_attempt_at;
  std::optional<std::string> last_refresh_error;
  std::vector<ProviderInventoryModel> models;  // in stored order
  bool operator==(const ProviderInventoryEntry&) const = default;
};

// A failure of an inventory operation: the SQL layer's, the time parser's or the conversion's
// message unchanged, or the inventory's own; `cause` only where the inventory wraps another.
struct InventoryError {
  InventoryError() = default;
  InventoryError(std::string message, std::optional<std::string> cause = std::nullopt)  // NOLINT
      : message(std::move(message)), cause(std::move(cause)) {}
  explicit InventoryError(session::sql::Error e) : message(std::move(e.message)) {}

  std::string message;
  std::optional<std::string> cause;
  std::string display() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const InventoryError&) const = default;
};

template <class T>
using InventoryResult = std::expected<T, InventoryError>;

inline constexpr std::string_view kRefreshingKeysLock = "refreshing_keys";

class RefreshingKeys;

// A hold of the lock of `refreshing_keys`; a hold left during stack unwinding marks the lock as
// failed.
class RefreshingKeysReadGuard {
 public:
  explicit RefreshingKeysReadGuard(RefreshingKeys& keys);
  ~RefreshingKeysReadGuard();
  RefreshingKeysReadGuard(RefreshingKeysReadGuard&&) noexcept = default;
  RefreshingKeysReadGuard(const RefreshingKeysReadGuard&) = delete;
  RefreshingKeysReadGuard& operator=(const RefreshingKeysReadGuard&) = delete;
  bool contains(std::string_view key) const;

 private:
  RefreshingKeys* keys_;
  std::shared_lock<std::shared_mutex> lock_;
  int unwinding_at_entry_;
};

class RefreshingKeysWriteGuard {
 public:
  explicit RefreshingKeysWriteGuard(RefreshingKeys& keys);
  ~RefreshingKeysWriteGuard();
  RefreshingKeysWriteGuard(RefreshingKeysWriteGuard&&) noexcept = default;
  RefreshingKeysWriteGuard(const RefreshingKeysWriteGuard&) = delete;
  RefreshingKeysWriteGuard& operator=(const RefreshingKeysWriteGuard&) = delete;
  std::set<std::string, std::less<>>& keys();

 private:
  RefreshingKeys* keys_;
  std::unique_lock<std::shared_mutex> lock_;
  int unwinding_at_entry_;
};

class RefreshingKeys {
 public:
  // The lock taken as usual; a lock that an earlier holder left failed is taken over through
  // inventory_read_lock / inventory_write_lock.
  RefreshingKeysReadGuard read();
  RefreshingKeysWriteGuard write();
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  friend class RefreshingKeysReadGuard;
  friend class RefreshingKeysWriteGuard;
  std::shared_mutex mutex_;
  std::set<std::string, std::less<>> keys_;
  std::atomic<bool> failed_{false};
};

// The take-over of a failed lock: a warning naming the lock, then the guard as usual. The mark
// stays, so every later hold warns again.
RefreshingKeysReadGuard inventory_read_lock(RefreshingKeysReadGuard guard, std::string_view lock_name);
RefreshingKeysWriteGuard inventory_write_lock(RefreshingKeysWriteGuard guard, std::string_view lock_name);

// The inventory service: the session store and the shared `refreshing_keys`; copies share both.
// The configuration it reads is the process-wide one unless another is given.
class ProviderInventory {
 public:
  explicit ProviderInventory(std::shared_ptr<session::SessionStore> store,
                             std::shared_ptr<const config::Config> config = nullptr);

  session::SessionStore& store() const { return *store_; }
  RefreshingKeys& refreshing_keys() const { return *refreshing_keys_; }
  const std::shared_ptr<RefreshingKeys>& refreshing_keys_handle() const { return refreshing_keys_; }
  const config::Config& config() const;

 private:
  std::shared_ptr<session::SessionStore> store_;
  std::shared_ptr<RefreshingKeys> refreshing_keys_;
  std::shared_ptr<const config::Config> config_;
};

// RFC 3339 in UTC ending in +00:00, with 0, 3, 6 or 9 fraction digits.
std::string inventory_time_text(const zelvo_common::UtcDateTime& time);
zelvo_common::UtcDateTime inventory_now();

// None when the key has no entry row.
boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryEntry>>> inventory_read_models(
    ProviderInventory inventory, InventoryIdentity identity);

// Replaces the key's list with the chat models among `model_ids`, as canonical rows, and marks
// the entry updated now; all or nothing.
boost::asio::awaitable<InventoryResult<void>> inventory_store_models(ProviderInventory inventory,
                                                                     InventoryIdentity identity,
                                                                     std::vector<std::string> model_ids);

// An attempt begins now: the error is cleared, the stored list and its time kept.
boost::asio::awaitable<InventoryResult<void>> inventory_record_attempt_start(ProviderInventory inventory,
                                                                             InventoryIdentity identity);

// An attempt failed now with `error`: the stored list and its time kept.
boost::asio::awaitable<InventoryResult<void>> inventory_record_attempt_result(ProviderInventory inventory,
                                                                              InventoryIdentity identity,
                                                                              std::string error);

}  // namespace zelvo::providers
