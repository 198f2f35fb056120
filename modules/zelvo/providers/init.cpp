/*
 * Starts the provider registry and answers requests by provider id on top of it. Start-up is a
 * plain synchronous function over a set of steps; the cell wraps it so that it runs on a blocking
 * worker and its result is kept. The listing, lookup and creation functions all await the cell
 * first and pass its error on unchanged. Each comes in two forms, one taking a cell and one using
 * the process's cell.
 */
#include "zelvo/providers/init.hpp"

#include <spdlog/logger.h>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/builtin_registration.hpp"
#include "zelvo/providers/builtin_signin_state.hpp"
#include "zelvo/providers/declarative_registration.hpp"

namespace zelvo::providers {

namespace {

constexpr std::string_view kLogTarget = "zelvo::providers::init";

using MetadataList = std::vector<std::pair<ProviderMetadata, ProviderType>>;

}  // namespace

RegistryStartupSteps default_registry_startup_steps() {
  RegistryStartupSteps steps;
  // The configuration is reached inside the lambda, so making the steps reads nothing yet.
  steps.load_tls = [] { return zelvo_providers::load_provider_tls_config(config::Config::global()); };
  steps.register_builtins = [](ProviderRegistry& registry) { register_builtin_providers(registry); };
  steps.cleanup_hooks = builtin_cleanup_hooks;
  steps.register_declarative = [](ProviderRegistry& registry) { return register_declarative_providers(registry); };
  return steps;
}

ProviderRegistry new_provider_registry(std::optional<ProviderTlsConfig> tls) { return ProviderRegistry(std::move(tls)); }

RegistryResult<SharedProviderRegistry> start_provider_registry(const RegistryStartupSteps& steps) {
  // Stays empty when there is no TLS step; each step may be left unset and is then skipped.
  std::optional<ProviderTlsConfig> tls;
  if (steps.load_tls) {
    auto loaded = steps.load_tls();
    if (!loaded) return std::unexpected("failed to load provider TLS config: " + loaded.error());
    tls = std::move(*loaded);
  }
  auto registry = std::make_shared<ProviderRegistry>(std::move(tls));
  if (steps.register_builtins) steps.register_builtins(*registry);
  if (steps.cleanup_hooks) {
    // Hooks attach to entries that already exist, so this has to follow the built-in registration.
    // The binding is non-const so that each hook can be moved out of the returned list.
    for (auto& [id, hook] : steps.cleanup_hooks()) registry->set_cleanup_hook(id, std::move(hook));
  }
  if (steps.register_declarative) {
    // A failure here is only a warning: the built-in kinds are already in the registry and remain
    // usable.
    if (auto declared = steps.register_declarative(*registry); !declared) {
      zelvo_common::log_target(kLogTarget)->warn("Failed to load custom providers: {}", declared.error());
    }
  }
  return registry;
}

boost::asio::awaitable<RegistryResult<SharedProviderRegistry>> ProviderRegistryCell::get() {
  // Fast path without the permit. The acquire load pairs with the release store below, so a caller
  // that sees true also sees the finished registry_.
  if (set_.load(std::memory_order_acquire)) co_return registry_;
  // Released on every path out, a failed start-up and an abandoned wait included.
  auto permit = co_await permit_.lock();
  // Checked again because another caller may have completed start-up while this one waited for the
  // permit; without it, a second registry would replace the first.
  if (set_.load(std::memory_order_acquire)) co_return registry_;
  // Start-up reads the configuration and the custom providers folder: off the io_context threads.
  auto work = [this] { return start(); };
  auto started = co_await zelvo_common::run_blocking(std::move(work));
  // Returns the error with set_ still false, which is what lets the next call try again.
  if (!started) co_return started;
  // The pointer must be written before the flag is raised: readers on the fast path take no lock
  // and rely on the flag alone.
  registry_ = *started;
  set_.store(true, std::memory_order_release);
  co_return registry_;
}

SharedProviderRegistry ProviderRegistryCell::started() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  return registry_;
}

RegistryResult<SharedProviderRegistry> ProviderRegistryCell::start() const { return start_provider_registry(steps_); }

ProviderRegistryCell& process_provider_registry() {
  // A function-local static: built on first call, once even if several threads arrive together.
  // Building it only stores the steps.
  static ProviderRegistryCell cell(default_registry_startup_steps());
  return cell;
}

boost::asio::awaitable<RegistryResult<SharedProviderRegistry>> provider_registry_get() {
  auto registry = co_await process_provider_registry().get();
  co_return registry;
}

boost::asio::awaitable<RegistryResult<MetadataList>> list_provider_metadata(ProviderRegistryCell& cell) {
  auto registry = co_await cell.get();
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  // The registry itself is behind a shared_ptr, hence the double step through the result and then
  // the pointer.
  co_return (*registry)->list_metadata();
}

boost::asio::awaitable<RegistryResult<MetadataList>> list_provider_metadata() {
  auto listed = co_await list_provider_metadata(process_provider_registry());
  co_return listed;
}

boost::asio::awaitable<RegistryResult<ProviderRegistryEntry>> get_registry_entry(ProviderRegistryCell& cell,
                                                                                 std::string provider_id) {
  auto registry = co_await cell.get();
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  co_return (*registry)->entry(provider_id);
}

boost::asio::awaitable<RegistryResult<ProviderRegistryEntry>> get_registry_entry(std::string provider_id) {
  auto entry = co_await get_registry_entry(process_provider_registry(), std::move(provider_id));
  co_return entry;
}

namespace {

// The entry of the id, then one creation from it; the extensions are released with a failed
// lookup.
ProviderCreation create_by_id(ProviderRegistryCell& cell, std::string provider_id,
                              std::vector<config::ExtensionConfig> extensions, bool probe) {
  // provider_id is taken by value so the coroutine owns it across suspensions; the cell is only
  // referenced and must outlive the call.
  auto entry = co_await get_registry_entry(cell, std::move(provider_id));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // The flag only selects which creation function runs. The entry is a local of this coroutine, so
  // it stays alive while either one is awaited.
  if (probe) {
    auto created = co_await registry_entry_create_probe(*entry, std::move(extensions));
    co_return created;
  }
  auto created = co_await registry_entry_create(*entry, std::move(extensions));
  co_return created;
}

}  // namespace

ProviderCreation create_provider_for_setup(ProviderRegistryCell& cell, std::string provider_id,
                                           std::vector<config::ExtensionConfig> extensions) {
  return create_by_id(cell, std::move(provider_id), std::move(extensions), false);
}

ProviderCreation create_provider_for_setup(std::string provider_id, std::vector<config::ExtensionConfig> extensions) {
  return create_by_id(process_provider_registry(), std::move(provider_id), std::move(extensions), false);
}

ProviderCreation create_provider_probe(ProviderRegistryCell& cell, std::string provider_id,
                                       std::vector<config::ExtensionConfig> extensions) {
  return create_by_id(cell, std::move(provider_id), std::move(extensions), true);
}

ProviderCreation create_provider_probe(std::string provider_id, std::vector<config::ExtensionConfig> extensions) {
  return create_by_id(process_provider_registry(), std::move(provider_id), std::move(extensions), true);
}

}  // namespace zelvo::providers
