/*
 * Builds a provider's status from the current settings, joins it with the stored model list into a
 * view, and decides whether that list should be refreshed. The view and the decision both start
 * from inventory_provider_status, which reads on a blocking thread and then computes the key that
 * selects the stored entry. In its result an error is a failure, while an empty optional is an
 * unregistered id. The set of refreshing keys is shared state: a planned decision adds its key,
 * which stays there until inventory_release_keys or an InventoryRefreshGuard removes it.
 */
#include "zelvo/providers/inventory/inventory_planning.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"

namespace zelvo::providers {

namespace {

const std::shared_ptr<spdlog::logger>& inventory_log() {
  static const auto logger = zelvo_common::log_target("zelvo::providers::inventory");
  return logger;
}

// Tests that a check is present, then that it holds a callable, and only then calls it; a provider
// without a check counts as failing it.
bool run_check(const ProviderConfiguredCheck& check) { return check && *check && (*check)(); }

// Carries the raw identity inputs beside the status because the key is still to be computed; until
// then status.identity is empty.
struct ReadStatus {
  ProviderInventoryStatus status;
  InventoryIdentityInputs inputs;
};

// Everything of the status is read from the configuration, the secret store and the registry:
// blocking work. The key is computed by the caller, off these threads: OpenSSL keeps state per
// thread that the long-lived blocking threads would never give back.
std::optional<ReadStatus> read_status(const config::Config& config, const ProviderRegistry& registry,
                                      const std::string& id) {
  auto entry = provider_registry_entry(registry, id);
  if (!entry) return std::nullopt;
  const auto& metadata = entry->metadata;
  auto inputs = resolve_identity_inputs(*entry);
  // A failing resolver does not hide the provider. The default inputs hold no settings, so the key
  // then depends on the family alone.
  if (!inputs) inputs = default_identity_inputs(id);

  ReadStatus read{{}, std::move(*inputs)};
  auto& status = read.status;
  status.provider_id = metadata.name;
  status.display_name = metadata.display_name;
  status.description = metadata.description;
  status.default_model = metadata.default_model;
  status.config_keys = metadata.config_keys;
  status.setup_steps = metadata.setup_steps;
  status.known_models = metadata.known_models;
  status.replacement = metadata.replacement();
  status.available = run_check(entry->configured_check);
  status.acp = metadata.setup && metadata.setup->acp;
  if (status.acp) {
    // An outside agent counts as configured once the user has set it up, not merely installed.
    const auto saved = config::read_providers_config(config, id);
    status.configured = saved && saved->enabled && saved->configured;
  } else {
    // Without an outside agent, the check that decides available decides configured too.
    status.configured = run_check(entry->configured_check);
  }
  // Either side can switch this on: the global setting or the provider's own entry.
  status.toolshim = toolshim_setting(config) || entry->toolshim;
  status.deprecated = metadata.deprecated();
  status.visible_in_setup = !status.deprecated;
  status.supports_refresh = entry->supports_refresh;
  status.provider_type = entry->provider_type;
  return read;
}

// The age of `then` at `now` is more than `limit`; a time in the future is never old.
bool older_than(const zelvo_common::UtcDateTime& then, const zelvo_common::UtcDateTime& now,
                std::chrono::seconds limit) {
  using std::chrono::nanoseconds;
  // The nanosecond parts become signed durations before they are subtracted, so their difference
  // may be negative. From 10 s + 900,000,000 ns to 12 s + 100,000,000 ns the age is 2 s - 0.8 s =
  // 1.2 s. An age equal to the limit is not yet old.
  const auto age = (now.seconds - then.seconds) + (nanoseconds(now.nanos) - nanoseconds(then.nanos));
  return age > limit;
}

}  // namespace

std::string_view skip_reason_name(InventoryRefreshSkipReason reason) {
  switch (reason) {
    case InventoryRefreshSkipReason::unknown_provider: return "unknown_provider";
    case InventoryRefreshSkipReason::not_configured: return "not_configured";
    case InventoryRefreshSkipReason::does_not_support_refresh: return "does_not_support_refresh";
    case InventoryRefreshSkipReason::already_refreshing: return "already_refreshing";
    case InventoryRefreshSkipReason::backoff: return "backoff";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown_provider";
}

bool toolshim_setting(const config::Config& config) {
  auto value = config.get_param<std::optional<bool>>("ZELVO_TOOLSHIM");
  // There are two layers to pass: the lookup must succeed, and the optional inside it must hold a
  // value. A miss at either one gives false.
  return value && value->value_or(false);
}

boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryStatus>>> inventory_provider_status(
    ProviderInventory inventory, RegistryHandle registry, std::string provider_id) {
  using Result = InventoryResult<std::optional<ProviderInventoryStatus>>;
  // The job owns its registry handle, id and inventory copy, since it runs on another thread while
  // this coroutine is suspended.
  auto work = [inventory, registry = std::move(registry), id = std::move(provider_id)] {
    return read_status(inventory.config(), *registry, id);
  };
  auto read = co_await zelvo_common::run_blocking(std::move(work));
  if (!read) co_return std::optional<ProviderInventoryStatus>();
  auto identity = compute_inventory_key(std::move(read->inputs));
  // Without a key no stored entry can be found, so this is an error and not the empty result of an
  // unknown id.
  if (!identity) co_return Result(std::unexpect, InventoryError(std::move(identity.error())));
  read->status.identity = std::move(*identity);
  co_return std::optional<ProviderInventoryStatus>(std::move(read->status));
}

boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryView>>> inventory_entry_view(
    ProviderInventory inventory, RegistryHandle registry, std::string provider_id) {
  using Result = InventoryResult<std::optional<ProviderInventoryView>>;
  auto status = co_await inventory_provider_status(inventory, std::move(registry), std::move(provider_id));
  if (!status) co_return Result(std::unexpect, std::move(status.error()));
  if (!*status) co_return std::optional<ProviderInventoryView>();
  auto& s = **status;
  // The lookup goes by the current identity, so after a change of settings the list stored under
  // the former key is no longer shown.
  auto stored = co_await inventory_read_models(inventory, s.identity);
  if (!stored) co_return Result(std::unexpect, std::move(stored.error()));

  ProviderInventoryView view;
  // The read guard is a temporary that ends with this statement, so it is not held across a
  // suspension. The flag is a snapshot and may be outdated by the time the view is used.
  view.refreshing = inventory.refreshing_keys().read().contains(s.identity.inventory_key);
  view.models = inventory_merge_models(*stored, s.identity.provider_family, s.known_models, s.supports_refresh);
  // With no stored entry the error and both times stay empty, which tells a client that nothing
  // has been attempted under this key.
  if (*stored) {
    view.last_refresh_error = (*stored)->last_refresh_error;
    view.last_updated_at = (*stored)->last_updated_at;
    view.last_refresh_attempt_at = (*stored)->last_refresh_attempt_at;
  }
  view.provider_id = std::move(s.provider_id);
  view.display_name = std::move(s.display_name);
  view.description = std::move(s.description);
  view.default_model = std::move(s.default_model);
  view.config_keys = std::move(s.config_keys);
  view.setup_steps = std::move(s.setup_steps);
  view.replacement = std::move(s.replacement);
  view.configured = s.configured;
  view.available = s.available;
  view.acp = s.acp;
  view.visible_in_setup = s.visible_in_setup;
  view.deprecated = s.deprecated;
  view.supports_refresh = s.supports_refresh;
  view.provider_type = s.provider_type;
  co_return std::optional<ProviderInventoryView>(std::move(view));
}

boost::asio::awaitable<std::optional<ProviderInventoryView>> inventory_get_entry(ProviderInventory inventory,
                                                                                 RegistryHandle registry,
                                                                                 std::string provider_id) {
  // The id is copied here, not moved, because the warning below still needs it.
  auto view = co_await inventory_entry_view(std::move(inventory), std::move(registry), provider_id);
  if (!view) {
    inventory_log()->warn("failed to look up provider inventory entry provider={} error={}", provider_id,
                          view.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*view);
}

std::vector<ProviderInventoryModel> inventory_merge_models(const std::optional<ProviderInventoryEntry>& stored,
                                                           std::string_view family,
                                                           const std::vector<zelvo_provider_types::ModelInfo>& known,
                                                           bool refreshable) {
  auto fallback = zelvo_provider_types::known_inventory_models(family, known);
  // An entry may exist with no models and no update time, for instance when only an attempt was
  // recorded; it counts as nothing stored.
  if (!refreshable || !stored || (stored->models.empty() && !stored->last_updated_at)) return fallback;
  std::vector<ProviderInventoryModel> merged = stored->models;
  // The views point into the strings of `stored`, which does not change here. Views into `merged`
  // could dangle as soon as push_back reallocates it. With stored models a, b and known models b,
  // c the result is a, b, c, and b is the stored row.
  std::set<std::string_view> ids;
  for (const auto& m : stored->models) ids.insert(m.model_id);
  for (auto& m : fallback) {
    if (!ids.contains(m.model_id)) merged.push_back(std::move(m));
  }
  return merged;
}

std::vector<std::string> inventory_refresh_candidates(const ProviderRegistry& registry,
                                                      std::vector<std::string> requested) {
  if (requested.empty()) {
    for (auto& [metadata, type] : registry.list_metadata()) requested.push_back(std::move(metadata.name));
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b. It also fixes the order in which plans and listings go through the
  // candidates.
  std::sort(requested.begin(), requested.end());
  requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
  return requested;
}

bool inventory_refresh_due(const std::optional<zelvo_common::UtcDateTime>& last_updated_at,
                           const std::optional<zelvo_common::UtcDateTime>& last_refresh_attempt_at,
                           const zelvo_common::UtcDateTime& now) {
  // Once a list has been stored its age alone decides, and the attempt time is not looked at. A
  // list exactly 24 hours old is not due; one a second older is.
  if (last_updated_at) return older_than(*last_updated_at, now, std::chrono::hours(24));
  if (!last_refresh_attempt_at) return true;
  // Only attempts without a stored list get here: after a failed attempt 5 hours ago the provider
  // waits, after 7 hours it is due.
  return older_than(*last_refresh_attempt_at, now, std::chrono::hours(6));
}

boost::asio::awaitable<InventoryResult<InventoryRefreshDecision>> inventory_refresh_decision(
    ProviderInventory inventory, RegistryHandle registry, std::string candidate, bool force) {
  using Result = InventoryResult<InventoryRefreshDecision>;
  auto status = co_await inventory_provider_status(inventory, std::move(registry), candidate);
  if (!status) co_return Result(std::unexpect, std::move(status.error()));
  if (!*status) {
    co_return InventoryRefreshDecision(
        SkippedInventoryRefresh{std::move(candidate), InventoryRefreshSkipReason::unknown_provider});
  }
  auto& s = **status;
  auto skip = [&s](InventoryRefreshSkipReason reason) {
    return InventoryRefreshDecision(SkippedInventoryRefresh{s.provider_id, reason});
  };
  // The order of these tests decides which reason is reported: a provider that is neither
  // refreshable nor configured is skipped as does_not_support_refresh.
  if (!s.supports_refresh) co_return skip(InventoryRefreshSkipReason::does_not_support_refresh);
  if (!s.configured) co_return skip(InventoryRefreshSkipReason::not_configured);
  // Read even when forced, so a store that cannot be read stops a forced refresh as well. Force
  // lifts the backoff rule only, not the skips above or the mark below.
  auto stored = co_await inventory_read_models(inventory, s.identity);
  if (!stored) co_return Result(std::unexpect, std::move(stored.error()));
  if (!force) {
    std::optional<zelvo_common::UtcDateTime> updated;
    std::optional<zelvo_common::UtcDateTime> attempted;
    if (*stored) {
      updated = (*stored)->last_updated_at;
      attempted = (*stored)->last_refresh_attempt_at;
    }
    if (!inventory_refresh_due(updated, attempted, inventory_now())) {
      co_return skip(InventoryRefreshSkipReason::backoff);
    }
  }
  {
    auto guard = inventory.refreshing_keys().write();
    // The insert tests and marks in one step under the write guard. Checking first and inserting
    // under a later guard would let two planners start the same refresh.
    if (!guard.keys().insert(s.identity.inventory_key).second) {
      co_return skip(InventoryRefreshSkipReason::already_refreshing);
    }
  }
  // The key is now marked, so whoever receives this status must see that the mark is removed, or
  // later decisions for the key end in already_refreshing.
  co_return InventoryRefreshDecision(std::move(s));
}

void inventory_release_keys(const ProviderInventory& inventory, const std::vector<InventoryIdentity>& identities) {
  // One write guard covers the whole list. A key that occurs twice is erased the first time and
  // simply not found the second.
  auto guard = inventory.refreshing_keys().write();
  for (const auto& identity : identities) {
    if (auto found = guard.keys().find(identity.inventory_key); found != guard.keys().end()) guard.keys().erase(found);
  }
}

}  // namespace zelvo::providers
