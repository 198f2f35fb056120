#pragma once

// Bringing model lists up to date. A plan runs its candidates through the refresh decision one
// after the other, marks each started refresh's key and records the attempt's start; a run holds
// that mark in an InventoryRefreshGuard, confirms the configuration is still the planned one,
// asks the provider, and stores the list or records the failure. A run never fails its caller:
// what goes wrong is logged under the caller's context text and, where it can be, stored as the
// entry's last error.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo/providers/inventory/inventory_planning.hpp"

namespace zelvo::providers {

struct StartedInventoryRefresh {
  std::string provider_id;
  InventoryIdentity identity;  // its key is marked and its attempt start recorded
  bool toolshim = false;       // handed to the provider's model listing
  bool operator==(const StartedInventoryRefresh&) const = default;
};

struct InventoryRefreshPlan {
  std::vector<StartedInventoryRefresh> started;  // in candidate order
  std::vector<SkippedInventoryRefresh> skipped;  // in candidate order
};

inline constexpr std::string_view kRefreshTaskPanicked = "provider inventory refresh task panicked";
inline constexpr std::string_view kEntryTaskPanicked = "provider inventory task panicked";

// Every started refresh of the plan holds a mark that only its run (or inventory_release_keys)
// removes: the caller runs each one. A failure releases what this call marked.
boost::asio::awaitable<InventoryResult<InventoryRefreshPlan>> inventory_plan_refreshes(
    ProviderInventory inventory, RegistryHandle registry, std::vector<std::string> provider_ids, bool force);

// Holds the mark of one started refresh and removes it exactly once: at `release`, or when the
// guard ends however the refresh ended.
class InventoryRefreshGuard {
 public:
  InventoryRefreshGuard(std::string inventory_key, std::shared_ptr<RefreshingKeys> refreshing_keys);
  ~InventoryRefreshGuard();
  InventoryRefreshGuard(const InventoryRefreshGuard&) = delete;
  InventoryRefreshGuard& operator=(const InventoryRefreshGuard&) = delete;

  void release();
  bool released() const { return released_; }

 private:
  std::string inventory_key_;
  std::shared_ptr<RefreshingKeys> refreshing_keys_;
  bool released_ = false;
};

using ProviderInstance = std::shared_ptr<const zelvo_provider_types::Provider>;

// Runs one started refresh to its end with `provider`; never fails.
boost::asio::awaitable<void> inventory_run_refresh(ProviderInventory inventory, RegistryHandle registry,
                                                   StartedInventoryRefresh started, std::string context,
                                                   ProviderInstance provider);

// The same on a task of its own on `executor`, so that the caller (a turn, a request) does not
// wait for the provider.
void inventory_spawn_refresh(const boost::asio::any_io_executor& executor, ProviderInventory inventory,
                             RegistryHandle registry, StartedInventoryRefresh started, std::string context,
                             ProviderInstance provider);

// Plans the provider without force, runs its refresh when one starts, then puts the provider's
// current view into `view` (left as it was when there is none).
boost::asio::awaitable<void> inventory_refresh_provider(ProviderInventory inventory, RegistryHandle registry,
                                                        std::string provider_id, std::string context,
                                                        ProviderInstance provider,
                                                        std::optional<ProviderInventoryView>& view);

// The result of one entry-view task: a failure (kEntryTaskPanicked with its cause for a task
// that threw), none for an unregistered id, or the view.
using EntryTaskResult = InventoryResult<std::optional<ProviderInventoryView>>;

// One task per candidate, all started at once, results in candidate order.
boost::asio::awaitable<std::vector<EntryTaskResult>> inventory_spawn_entry_tasks(std::vector<std::string> candidates,
                                                                               ProviderInventory inventory,
                                                                               RegistryHandle registry);

// The views of the requested providers (every registered one when none is requested), in
// candidate order, unregistered ids left out; the first failure in that order fails the call.
boost::asio::awaitable<InventoryResult<std::vector<ProviderInventoryView>>> inventory_list_entries(
    ProviderInventory inventory, RegistryHandle registry, std::vector<std::string> provider_ids);

}  // namespace zelvo::providers
