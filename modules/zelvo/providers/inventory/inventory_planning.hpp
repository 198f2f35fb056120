#pragma once

// What the inventory knows of one registered provider (its status, built afresh on every
// request), the entry view that clients are shown (status, stored entry, merged model list and
// whether a refresh is running), and the per-candidate refresh decision: the skip rules in their
// fixed order, the freshness rule (a stored list is left alone for a day, a provider without one
// is retried at most every six hours) and the test-and-mark of `refreshing_keys`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/providers/inventory/inventory_store.hpp"

namespace zelvo::providers {

struct ProviderInventoryStatus {
  std::string provider_id;
  std::string display_name;
  std::string description;
  std::string default_model;
  InventoryIdentity identity;
  std::vector<ProviderConfigKey> config_keys;
  std::vector<std::string> setup_steps;
  std::vector<zelvo_provider_types::ModelInfo> known_models;
  std::optional<std::string> replacement;
  bool configured = false;
  bool available = false;
  bool acp = false;
  bool visible_in_setup = true;
  bool deprecated = false;
  bool supports_refresh = false;
  bool toolshim = false;
  ProviderType provider_type = ProviderType::Builtin;
};

struct ProviderInventoryView {
  std::string provider_id;
  std::string display_name;
  std::string description;
  std::string default_model;
  std::vector<ProviderConfigKey> config_keys;
  std::vector<std::string> setup_steps;
  std::optional<std::string> replacement;
  std::vector<ProviderInventoryModel> models;
  std::optional<std::string> last_refresh_error;
  std::optional<zelvo_common::UtcDateTime> last_updated_at;
  std::optional<zelvo_common::UtcDateTime> last_refresh_attempt_at;
  bool configured = false;
  bool available = false;
  bool acp = false;
  bool visible_in_setup = true;
  bool deprecated = false;
  bool supports_refresh = false;
  bool refreshing = false;
  ProviderType provider_type = ProviderType::Builtin;
};

enum class InventoryRefreshSkipReason : std::uint8_t {
  unknown_provider = 0,
  not_configured = 1,
  does_not_support_refresh = 2,
  already_refreshing = 3,
  backoff = 4,
};

// "unknown_provider", "not_configured", ...
std::string_view skip_reason_name(InventoryRefreshSkipReason reason);

struct SkippedInventoryRefresh {
  std::string provider_id;
  InventoryRefreshSkipReason reason = InventoryRefreshSkipReason::unknown_provider;
  bool operator==(const SkippedInventoryRefresh&) const = default;
};

// Planned: the status, whose key is now in `refreshing_keys`.
using InventoryRefreshDecision = std::variant<ProviderInventoryStatus, SkippedInventoryRefresh>;

// The setting ZELVO_TOOLSHIM: true only for a present boolean true.
bool toolshim_setting(const config::Config& config);

// None for an id the registry lacks. A resolver that fails gives way to the default inputs.
boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryStatus>>> inventory_provider_status(
    ProviderInventory inventory, RegistryHandle registry, std::string provider_id);

// The status with the entry stored under its current key; none for an id the registry lacks.
boost::asio::awaitable<InventoryResult<std::optional<ProviderInventoryView>>> inventory_entry_view(
    ProviderInventory inventory, RegistryHandle registry, std::string provider_id);

// The view, or none: an unknown id, or a failure, which is logged.
boost::asio::awaitable<std::optional<ProviderInventoryView>> inventory_get_entry(ProviderInventory inventory,
                                                                                 RegistryHandle registry,
                                                                                 std::string provider_id);

// The stored models, then the fallback rows of the known models that the stored list lacks; the
// fallback rows alone for a provider that cannot refresh or has stored nothing yet.
std::vector<ProviderInventoryModel> inventory_merge_models(const std::optional<ProviderInventoryEntry>& stored,
                                                           std::string_view family,
                                                           const std::vector<zelvo_provider_types::ModelInfo>& known,
                                                           bool refreshable);

// The requested ids, or every registered id when none is requested; sorted, without repeats.
std::vector<std::string> inventory_refresh_candidates(const ProviderRegistry& registry,
                                                      std::vector<std::string> requested);

bool inventory_refresh_due(const std::optional<zelvo_common::UtcDateTime>& last_updated_at,
                           const std::optional<zelvo_common::UtcDateTime>& last_refresh_attempt_at,
                           const zelvo_common::UtcDateTime& now);

boost::asio::awaitable<InventoryResult<InventoryRefreshDecision>> inventory_refresh_decision(
    ProviderInventory inventory, RegistryHandle registry, std::string candidate, bool force);

// Removes the keys of `identities` from `refreshing_keys`; absent ones are ignored.
void inventory_release_keys(const ProviderInventory& inventory, const std::vector<InventoryIdentity>& identities);

}  // namespace zelvo::providers
