#pragma once

// The table of provider kinds the agent can talk to, keyed by provider id. An entry describes a
// kind (its metadata and flags) and holds the shared callables that build a provider of that
// kind, resolve its model-inventory identity, tell whether it is configured and clear its stored
// sign-in state. Lookups hand out copies: the callables are shared, everything else is
// duplicated, so a copy stays usable whatever happens to the table afterwards.
//
// The table's lock is a plain read-write lock held only to find, copy, insert or remove; it is
// never held while a provider is built, an identity resolved or a hook run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/provider_metadata.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::providers {

using zelvo_providers::ProviderConfigKey;
using zelvo_providers::ProviderMetadata;
using zelvo_providers::ProviderTlsConfig;

using ProviderHandle = std::shared_ptr<zelvo_provider_types::Provider>;
using ProviderCreation = boost::asio::awaitable<std::expected<ProviderHandle, std::string>>;

// How a kind came into the registry.
enum class ProviderType : std::uint8_t { Preferred = 0, Builtin = 1, Declarative = 2, Custom = 3 };

// Builds a new provider from the extensions it is given, the directory an outside agent runs in
// (none: the kind's default), the TLS client settings and whether the provider is only made for
// a probe (a check or a sign-in, not a session). Every call makes a new provider; calls may run
// concurrently.
using ProviderConstructor = std::function<ProviderCreation(
    std::vector<config::ExtensionConfig> extensions, std::optional<std::filesystem::path> working_dir,
    std::optional<ProviderTlsConfig> tls, bool probe)>;

// What identifies one configuration of a provider for the model inventory. The secret inputs are
// only ever hashed: never stored, shown or logged.
struct InventoryIdentityInputs {
  std::string provider_id;
  std::string provider_family;
  std::map<std::string, std::string> public_inputs;
  std::map<std::string, std::string> secret_inputs;
  bool operator==(const InventoryIdentityInputs&) const = default;
};

using IdentityResolverFn = std::function<std::expected<InventoryIdentityInputs, std::string>()>;
// Shared so that a marker resolver can be recognised by identity.
using InventoryIdentityResolver = std::shared_ptr<const IdentityResolverFn>;
// Whether the kind is configured, from the current configuration.
using ProviderConfiguredCheck = std::shared_ptr<const std::function<bool()>>;
// Removes the kind's stored sign-in state; a fresh awaitable per call.
using ProviderCleanupHook =
    std::shared_ptr<const std::function<boost::asio::awaitable<std::expected<void, std::string>>()>>;

struct ProviderRegistryEntry {
  ProviderMetadata metadata;
  // The provider id under which the canonical model registry describes this kind's models.
  std::optional<std::string> catalog_provider_id;
  // The registry's TLS client settings when the entry was registered; handed to every creation.
  std::optional<ProviderTlsConfig> tls;
  ProviderConstructor constructor;
  InventoryIdentityResolver identity_resolver;
  ProviderConfiguredCheck configured_check;
  ProviderCleanupHook cleanup_hook;  // null: the kind keeps no sign-in state
  // The kind can list its models, so its inventory can be refreshed.
  bool supports_refresh = false;
  // Sessions of this kind call tools through the tool-call shim.
  bool toolshim = false;
  // Each session gets its own provider, built in its working directory with its extensions;
  // otherwise one provider serves every session.
  bool uses_working_dir = false;
  // The provider keeps the conversation's context itself (an outside agent): its sessions get
  // only in-process extensions.
  bool manages_own_context = false;
  ProviderType provider_type = ProviderType::Builtin;
};

class ProviderRegistry {
 public:
  ProviderRegistry() = default;
  explicit ProviderRegistry(std::optional<ProviderTlsConfig> tls) : tls_(std::move(tls)) {}
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  const std::optional<ProviderTlsConfig>& tls() const { return tls_; }

  // Stores the entry under its metadata's name, replacing (and keeping nothing of) an entry of
  // that name.
  void insert_entry(ProviderRegistryEntry entry);
  // A copy of the entry stored under exactly `name` (no case folding, no trimming), or
  // "Unknown provider: <name>".
  std::expected<ProviderRegistryEntry, std::string> entry(std::string_view name) const;
  // Attaches the hook to the entry of exactly `name`; nothing when there is none.
  void set_cleanup_hook(std::string_view name, ProviderCleanupHook hook);
  // Removes every entry whose id passes the test.
  void remove_entries(const std::function<bool(std::string_view id)>& test);
  // Every entry's metadata and type, in the table's (unspecified) order.
  std::vector<std::pair<ProviderMetadata, ProviderType>> list_metadata() const;

 private:
  std::optional<ProviderTlsConfig> tls_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ProviderRegistryEntry> entries_;
};

std::expected<ProviderRegistryEntry, std::string> provider_registry_entry(const ProviderRegistry& registry,
                                                                           std::string_view name);

// One call of the entry's constructor with a copy of the entry's TLS settings: without a working
// directory, in `working_dir`, or for a probe. The constructor's error comes back unchanged.
ProviderCreation registry_entry_create(const ProviderRegistryEntry& entry,
                                       std::vector<config::ExtensionConfig> extensions);
ProviderCreation registry_entry_create_in_dir(const ProviderRegistryEntry& entry,
                                              std::vector<config::ExtensionConfig> extensions,
                                              std::filesystem::path working_dir);
ProviderCreation registry_entry_create_probe(const ProviderRegistryEntry& entry,
                                             std::vector<config::ExtensionConfig> extensions);

}  // namespace zelvo::providers
