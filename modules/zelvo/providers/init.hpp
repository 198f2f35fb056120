#pragma once

// The process-wide provider registry and the operations that reach it by provider id.
//
// The registry is started by the first request for it, whoever makes it: the TLS client settings
// are loaded, the built-in kinds registered, the cleanup hooks of the kinds that keep sign-in
// state attached, then the declarative catalogue and the user's custom providers registered. It
// is then kept until the process ends. Start-up runs under a single permit: concurrent first
// requests wait for the one that started it and receive the same registry; a start-up that fails
// (or whose task is abandoned while it waits) leaves the cell empty, so the next request starts
// it again. Once the permit is taken start-up does not suspend.
//
// The registration steps are handed to a cell as callables so that a cell can be started with
// other kinds than the process's (tests, benchmarks).

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::providers {

using SharedProviderRegistry = std::shared_ptr<ProviderRegistry>;
template <class T>
using RegistryResult = std::expected<T, std::string>;

// What start-up does, step by step.
struct RegistryStartupSteps {
  // The TLS client settings of every provider connection; an error stops start-up.
  std::function<RegistryResult<std::optional<ProviderTlsConfig>>()> load_tls;
  // Registers the built-in kinds.
  std::function<void(ProviderRegistry&)> register_builtins;
  // The cleanup hooks attached after the built-in kinds, by provider id; a hook whose id no
  // kind registered is dropped.
  std::function<std::vector<std::pair<std::string, ProviderCleanupHook>>()> cleanup_hooks;
  // Registers the embedded catalogue and the user's custom providers. An error is logged and
  // start-up goes on with what is registered.
  std::function<RegistryResult<void>(ProviderRegistry&)> register_declarative;
};

// The steps of the process's own registry: the TLS settings of the process configuration, and
// the registration steps this build provides.
RegistryStartupSteps default_registry_startup_steps();

// A registry started once, on first request.
class ProviderRegistryCell {
 public:
  explicit ProviderRegistryCell(RegistryStartupSteps steps) : steps_(std::move(steps)) {}
  ProviderRegistryCell(const ProviderRegistryCell&) = delete;
  ProviderRegistryCell& operator=(const ProviderRegistryCell&) = delete;

  // The registry, started by the first call. A failed start-up is "failed to load provider TLS
  // config: " and its cause, and the next call tries again.
  boost::asio::awaitable<RegistryResult<SharedProviderRegistry>> get();
  // The registry when it has started, else null; never starts it.
  SharedProviderRegistry started() const;

 private:
  RegistryResult<SharedProviderRegistry> start() const;

  RegistryStartupSteps steps_;
  zelvo_common::AsyncMutex permit_;
  std::atomic<bool> set_{false};
  SharedProviderRegistry registry_;  // written once, before set_ is raised
};

// A registry with these TLS settings and no entries.
ProviderRegistry new_provider_registry(std::optional<ProviderTlsConfig> tls);

// Runs start-up with these steps, outside any cell.
RegistryResult<SharedProviderRegistry> start_provider_registry(const RegistryStartupSteps& steps);

// The process's cell, with default_registry_startup_steps().
ProviderRegistryCell& process_provider_registry();

// The process-wide registry, started on first use.
boost::asio::awaitable<RegistryResult<SharedProviderRegistry>> provider_registry_get();

// Every kind's metadata and type, in the registry's (unspecified) order.
boost::asio::awaitable<RegistryResult<std::vector<std::pair<ProviderMetadata, ProviderType>>>> list_provider_metadata(
    ProviderRegistryCell& cell);
boost::asio::awaitable<RegistryResult<std::vector<std::pair<ProviderMetadata, ProviderType>>>>
list_provider_metadata();

// A copy of the entry of exactly this id, or "Unknown provider: <id>".
boost::asio::awaitable<RegistryResult<ProviderRegistryEntry>> get_registry_entry(ProviderRegistryCell& cell,
                                                                                 std::string provider_id);
boost::asio::awaitable<RegistryResult<ProviderRegistryEntry>> get_registry_entry(std::string provider_id);

// A provider of this id for the configure wizard and the command line (no working directory,
// not a probe); the extensions are consumed either way.
ProviderCreation create_provider_for_setup(ProviderRegistryCell& cell, std::string provider_id,
                                           std::vector<config::ExtensionConfig> extensions);
ProviderCreation create_provider_for_setup(std::string provider_id, std::vector<config::ExtensionConfig> extensions);

// A provider of this id made for a probe (a check, a sign-in, the ACP server's factory).
ProviderCreation create_provider_probe(ProviderRegistryCell& cell, std::string provider_id,
                                       std::vector<config::ExtensionConfig> extensions);
ProviderCreation create_provider_probe(std::string provider_id, std::vector<config::ExtensionConfig> extensions);

}  // namespace zelvo::providers
