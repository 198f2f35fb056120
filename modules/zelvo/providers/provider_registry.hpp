#pragma once

// The table of provider kinds the agent can talk to, keyed by provider id. An entry describes a
// kind (its metadata and flags) and holds the constructor that builds a provider of that kind.
// Lookups hand out copies: the constructor is shared, everything else is duplicated, so a copy
// stays usable whatever happens to the table afterwards.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::providers {

// What the registry knows of a kind: its id (the registry key) and the models it is known to offer.
struct ProviderMetadata {
  std::string name;
  std::vector<zelvo_provider_types::ModelInfo> known_models;
  bool operator==(const ProviderMetadata&) const = default;
};

using ProviderHandle = std::shared_ptr<zelvo_provider_types::Provider>;
using ProviderCreation = boost::asio::awaitable<std::expected<ProviderHandle, std::string>>;

// Builds a new provider from the extensions it is given and the directory an outside agent runs
// in (none: the kind's default). Every call makes a new provider; calls may run concurrently.
using ProviderConstructor =
    std::function<ProviderCreation(std::vector<config::ExtensionConfig> extensions,
                                   std::optional<std::filesystem::path> working_dir)>;

struct ProviderRegistryEntry {
  ProviderMetadata metadata;
  // The provider id under which the canonical model registry describes this kind's models.
  std::optional<std::string> catalog_provider_id;
  ProviderConstructor constructor;
  // Sessions of this kind call tools through the tool-call shim.
  bool toolshim = false;
  // Each session gets its own provider, built in its working directory with its extensions;
  // otherwise one provider serves every session.
  bool per_session_instance = false;
  // The provider keeps the conversation's context itself (an outside agent): its sessions get
  // only in-process extensions.
  bool manages_own_context = false;
};

class ProviderRegistry {
 public:
  // Stores the entry under its metadata's name, replacing an entry of that name.
  void insert_entry(ProviderRegistryEntry entry);
  // A copy of the entry stored under exactly `name` (no case folding, no trimming), or
  // "Unknown provider: <name>".
  std::expected<ProviderRegistryEntry, std::string> entry(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ProviderRegistryEntry> entries_;
};

std::expected<ProviderRegistryEntry, std::string> provider_registry_entry(const ProviderRegistry& registry,
                                                                           std::string_view name);

// One call of the entry's constructor: without a working directory, or in `working_dir`. The
// constructor's error comes back unchanged.
ProviderCreation registry_entry_create(const ProviderRegistryEntry& entry,
                                       std::vector<config::ExtensionConfig> extensions);
ProviderCreation registry_entry_create_in_dir(const ProviderRegistryEntry& entry,
                                              std::vector<config::ExtensionConfig> extensions,
                                              std::filesystem::path working_dir);

}  // namespace zelvo::providers
