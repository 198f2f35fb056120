/*
 * Plans refreshes, runs them and lists the resulting views. Planning marks a key and records the
 * attempt's start for each candidate that passes the decision; a run then takes over the mark,
 * checks the identity, fetches the models and stores either the list or the error. The marks in
 * the shared key set tie the two halves together, so a started refresh has to be run or have its
 * key released. Exceptions from a provider's listing or from an entry view are turned into
 * ordinary failures.
 */
#include "zelvo/providers/inventory/inventory_refresh.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-common/join_all.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo::providers {

namespace {

const std::shared_ptr<spdlog::logger>& inventory_log() {
  static const auto logger = zelvo_common::log_target("zelvo::providers::inventory");
  return logger;
}

void log_refresh_problem(std::string_view message, std::string_view provider, std::string_view context,
                         std::string_view error) {
  inventory_log()->warn("{} provider={} context={} error={}", message, provider, context, error);
}

// The model listing, with a throwing provider turned into a failure text.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_models(ProviderInstance provider,
                                                                                        bool toolshim) {
  // The empty handler falls through to the fixed failure text at the end, so a thrown exception's
  // own message is not kept. An error the provider returns keeps its text.
  try {
    auto models = co_await provider->fetch_recommended_models(toolshim);
    if (!models) co_return std::unexpected(models.error().to_string());
    co_return std::move(*models);
  } catch (...) {
    // A provider that throws fails this refresh only, not the task that runs it.
  }
  co_return std::unexpected(std::string(kRefreshTaskPanicked));
}

// One entry view with a throwing task turned into the failure of that task.
boost::asio::awaitable<EntryTaskResult> entry_task(ProviderInventory inventory, RegistryHandle registry,
                                                   std::string provider_id) {
  // Filled by whichever handler runs and kept as the cause beside the fixed message. A failure
  // that the view returns normally passes through unchanged.
  std::string cause;
  try {
    auto view = co_await inventory_entry_view(std::move(inventory), std::move(registry), std::move(provider_id));
    co_return view;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown exception";
  }
  co_return EntryTaskResult(std::unexpect, InventoryError(std::string(kEntryTaskPanicked), std::move(cause)));
}

}  // namespace

boost::asio::awaitable<InventoryResult<InventoryRefreshPlan>> inventory_plan_refreshes(
    ProviderInventory inventory, RegistryHandle registry, std::vector<std::string> provider_ids, bool force) {
  using Result = InventoryResult<InventoryRefreshPlan>;
  InventoryRefreshPlan plan;
  std::vector<InventoryIdentity> marked;
  std::optional<InventoryError> failure;
  for (auto& candidate : inventory_refresh_candidates(*registry, std::move(provider_ids))) {
    auto decision = co_await inventory_refresh_decision(inventory, registry, std::move(candidate), force);
    if (!decision) {
      // Leaves the loop instead of returning, because the marks of earlier candidates must still
      // be released below.
      failure = std::move(decision.error());
      break;
    }
    if (auto* skipped = std::get_if<SkippedInventoryRefresh>(&*decision)) {
      plan.skipped.push_back(std::move(*skipped));
      continue;
    }
    auto& status = std::get<ProviderInventoryStatus>(*decision);
    // Noted before the attempt is recorded, so that a failed recording releases this candidate's
    // mark too. If a is started and recording b fails, both a and b are released and no plan is
    // returned.
    marked.push_back(status.identity);
    auto recorded = co_await inventory_record_attempt_start(inventory, status.identity);
    if (!recorded) {
      failure = std::move(recorded.error());
      break;
    }
    plan.started.push_back(StartedInventoryRefresh{status.provider_id, status.identity, status.toolshim});
  }
  if (failure) {
    // Undoes the marks only; attempt starts already recorded stay in the store.
    inventory_release_keys(inventory, marked);
    co_return Result(std::unexpect, std::move(*failure));
  }
  co_return plan;
}

// Does not insert the key: it takes over a mark the refresh decision has already made. The shared
// handle keeps the key set alive for as long as the guard.
InventoryRefreshGuard::InventoryRefreshGuard(std::string inventory_key, std::shared_ptr<RefreshingKeys> refreshing_keys)
    : inventory_key_(std::move(inventory_key)), refreshing_keys_(std::move(refreshing_keys)) {}

InventoryRefreshGuard::~InventoryRefreshGuard() { release(); }

void InventoryRefreshGuard::release() {
  // Once the mark is gone another plan may set the same key again. Without this test the
  // destructor, running after an explicit release, would erase that newer mark.
  if (released_) return;
  {
    auto guard = refreshing_keys_->write();
    if (auto found = guard.keys().find(inventory_key_); found != guard.keys().end()) guard.keys().erase(found);
  }
  released_ = true;
}

boost::asio::awaitable<void> inventory_run_refresh(ProviderInventory inventory, RegistryHandle registry,
                                                   StartedInventoryRefresh started, std::string context,
                                                   ProviderInstance provider) {
  // Created before the first suspension, so each way out of the coroutine, an exception included,
  // removes the mark.
  InventoryRefreshGuard guard(started.identity.inventory_key, inventory.refreshing_keys_handle());
  std::optional<std::string> failure;
  // The settings may have changed between plan and run. Checking first keeps models fetched under
  // the new settings from being stored under the old key.
  auto checked = co_await inventory_check_identity(registry, started.provider_id, started.identity);
  if (!checked) {
    failure = std::move(checked.error());
  } else {
    auto models = co_await list_models(provider, started.toolshim);
    if (!models) {
      failure = std::move(models.error());
    } else {
      auto stored = co_await inventory_store_models(inventory, started.identity, std::move(*models));
      if (!stored) {
        // A failed store is only logged, not recorded as the entry's error; the guard's destructor
        // then removes the mark.
        log_refresh_problem("failed to store refreshed provider inventory", started.provider_id, context,
                            stored.error().display());
      } else {
        // Released only after the list is stored, so that no second refresh of this key can start
        // while the write is under way.
        guard.release();
      }
    }
  }
  if (failure) {
    // Recorded under the planned identity, even when the failure is that the provider now resolves
    // to another one.
    auto recorded = co_await inventory_record_attempt_result(inventory, started.identity, *failure);
    if (!recorded) {
      log_refresh_problem("failed to store provider inventory refresh error", started.provider_id, context,
                          recorded.error().display());
    } else {
      guard.release();
    }
    log_refresh_problem("provider inventory refresh failed", started.provider_id, context, *failure);
  }
}

void inventory_spawn_refresh(const boost::asio::any_io_executor& executor, ProviderInventory inventory,
                             RegistryHandle registry, StartedInventoryRefresh started, std::string context,
                             ProviderInstance provider) {
  // The arguments are moved into the coroutine, so the task does not depend on the caller's
  // variables. With detached nobody receives its outcome, which is why the run logs its own
  // problems.
  boost::asio::co_spawn(executor,
                        inventory_run_refresh(std::move(inventory), std::move(registry), std::move(started),
                                              std::move(context), std::move(provider)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> inventory_refresh_provider(ProviderInventory inventory, RegistryHandle registry,
                                                        std::string provider_id, std::string context,
                                                        ProviderInstance provider,
                                                        std::optional<ProviderInventoryView>& view) {
  {
    // Holds exactly one id, since an empty list would plan every registered provider.
    std::vector<std::string> ids{provider_id};
    auto plan = co_await inventory_plan_refreshes(inventory, registry, std::move(ids), false);
    if (!plan) {
      log_refresh_problem("failed to plan provider inventory refresh", provider_id, context, plan.error().display());
    } else {
      for (auto& started : plan->started) {
        if (started.provider_id != provider_id) continue;
        // Awaited here, not spawned, so that the view read below already reflects the outcome.
        co_await inventory_run_refresh(inventory, registry, std::move(started), context, provider);
        break;
      }
    }
  }
  // Also reached when planning failed or the provider was skipped; the caller then gets the view
  // as it stands. `view` is a reference and must outlive this coroutine.
  auto current = co_await inventory_get_entry(std::move(inventory), std::move(registry), provider_id);
  if (current) view = std::move(current);
}

boost::asio::awaitable<std::vector<EntryTaskResult>> inventory_spawn_entry_tasks(std::vector<std::string> candidates,
                                                                               ProviderInventory inventory,
                                                                               RegistryHandle registry) {
  std::vector<boost::asio::awaitable<EntryTaskResult>> tasks;
  tasks.reserve(candidates.size());
  // Creating an awaitable does not start it; the work begins in join_all. Each task therefore owns
  // its id and its copies of the handles.
  for (auto& id : candidates) tasks.push_back(entry_task(inventory, registry, std::move(id)));
  auto results = co_await zelvo_common::join_all(std::move(tasks));
  co_return results;
}

boost::asio::awaitable<InventoryResult<std::vector<ProviderInventoryView>>> inventory_list_entries(
    ProviderInventory inventory, RegistryHandle registry, std::vector<std::string> provider_ids) {
  using Result = InventoryResult<std::vector<ProviderInventoryView>>;
  auto candidates = inventory_refresh_candidates(*registry, std::move(provider_ids));
  auto results = co_await inventory_spawn_entry_tasks(std::move(candidates), std::move(inventory), std::move(registry));
  std::vector<ProviderInventoryView> views;
  for (auto& result : results) {
    // By now all the tasks have ended, so the error returned depends on candidate order and not on
    // which task failed first. Views already collected are dropped.
    if (!result) co_return Result(std::unexpect, std::move(result.error()));
    // An empty result is an unregistered id: from view a, none, view c the list is a, c.
    if (*result) views.push_back(std::move(**result));
  }
  co_return views;
}

}  // namespace zelvo::providers
