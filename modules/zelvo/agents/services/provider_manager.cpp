/*
 * Finds, builds and reuses the provider for a session, and writes provider, model and mode changes
 * back to the session record. `provider_manager_update` is the centre: it resolves the provider
 * name, locks the session's slot, and then reuses the slot's provider, takes a shared one from the
 * cache, or builds one for the session. The free functions below it load the stored record first
 * and go through that same path. Changes are offered to the provider before they are stored, so a
 * failure there can stop the write.
 */
#include "zelvo/agents/services/provider_manager.hpp"

#include <optional>
#include <utility>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/services/extension_sets.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/init.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

// A provider that refuses a model selection still serves the session with its own.
boost::asio::awaitable<void> apply_model_selection_or_warn(const pt::Provider& provider, const pt::ModelConfig& settings,
                                                           std::string_view log_target) {
  // A refusal is turned into a warning and not returned, so callers carry on with the provider's
  // own selection and have no result to check.
  auto applied = co_await provider.apply_model_selection(settings);
  if (!applied) {
    zelvo_common::log_target(log_target)->warn("Failed to apply model selection to provider: {}",
                                               applied.error().to_string());
  }
}

boost::asio::awaitable<ServiceResult<session::Session>> load_session(ProviderManager& providers,
                                                                     std::string session_id) {
  ZELVO_CO_TRY(auto loaded, co_await session::get_session(*providers.store(), std::move(session_id), false));
  co_return loaded;
}

}  // namespace

// The guard keeps a raw pointer to this slot together with the held mutex. Callers must therefore
// keep the slot's shared pointer alive for longer than the guard.
boost::asio::awaitable<ProviderSlot::Guard> ProviderSlot::lock() {
  auto held = co_await mutex_.lock();
  co_return Guard(this, std::move(held));
}

ProviderManager::ProviderManager(std::shared_ptr<session::SessionStore> store, const config::Config& config,
                                 std::shared_ptr<const providers::ProviderRegistry> registry)
    : store_(std::move(store)), config_(&config), registry_(std::move(registry)) {}

std::shared_ptr<ProviderSlot> ProviderManager::insert(std::string_view session_id) {
  std::lock_guard lock(slots_mutex_);
  // The subscript creates a null entry for an unknown id, which is filled under the same lock, so
  // two simultaneous callers receive the same slot. The returned shared pointer keeps the slot
  // usable even if the id is removed meanwhile.
  auto& slot = slots_[std::string(session_id)];
  if (!slot) slot = std::make_shared<ProviderSlot>();
  return slot;
}

void ProviderManager::remove(std::string_view session_id) {
  std::shared_ptr<ProviderSlot> removed;
  {
    std::lock_guard lock(slots_mutex_);
    auto found = slots_.find(std::string(session_id));
    if (found == slots_.end()) return;
    // The pointer is moved out before the erase, so erasing destroys just an empty pointer and the
    // real release waits until the lock is gone.
    removed = std::move(found->second);
    slots_.erase(found);
  }
  // `removed` (and a provider only it held) is released here, outside the map's mutex.
}

boost::asio::awaitable<ServiceResult<ProviderHandle>> provider_manager_update(ProviderManager& providers,
                                                                              const session::Session& session) {
  // Nothing is locked or created when the session has no provider.
  ZELVO_CO_TRY(auto name, resolve_provider_name(session, *providers.config_));

  // `slot` is declared before `held`, so it is destroyed after it: the guard unlocks while the
  // slot still exists, even if the map has dropped it.
  auto slot = providers.insert(session.id);
  auto held = co_await slot->lock();
  // Reuse is decided by name alone. A changed model or mode in the record does not rebuild the
  // provider, so callers that change those must tell the provider themselves.
  if (held.provider() && held.provider()->name() == name) co_return held.provider();

  ZELVO_CO_TRY(auto entry, providers::provider_registry_entry(*providers.registry_, name));

  // The slot is cleared once the shared provider is available, not before. For example, a session
  // moving from its own provider A to a shared B keeps A in the slot if B cannot be made. An empty
  // slot also sends later calls back to the cache, where the configuration revision is checked
  // again.
  if (!entry.uses_working_dir) {
    auto shared = co_await providers.shared_provider(entry);
    if (!shared) co_return shared;
    held.provider().reset();
    co_return shared;
  }

  auto created = co_await providers.new_session_provider(entry, session);
  if (!created) co_return created;
  // The slot is overwritten after the new provider has been built and has accepted its mode. Until
  // then it holds the previous one, whose different name makes the next call try again.
  held.provider() = *created;
  co_return created;
}

boost::asio::awaitable<ServiceResult<std::shared_ptr<ProviderManager>>> new_provider_manager(
    std::shared_ptr<session::SessionStore> store, const config::Config& config,
    providers::ProviderRegistryCell& registry) {
  // Waits for the registry to be ready and wraps its failure as an agent error, so a manager is
  // created just when there is a registry to give it.
  auto started = co_await registry.get();
  if (!started) co_return std::unexpected(AgentError{std::move(started.error())});
  co_return std::make_shared<ProviderManager>(std::move(store), config, std::move(*started));
}

boost::asio::awaitable<ServiceResult<std::shared_ptr<ProviderManager>>> new_provider_manager(
    std::shared_ptr<session::SessionStore> store, const config::Config& config) {
  auto made = co_await new_provider_manager(std::move(store), config, providers::process_provider_registry());
  co_return made;
}

boost::asio::awaitable<ServiceResult<ProviderHandle>> ProviderManager::shared_provider(
    const providers::ProviderRegistryEntry& entry) {
  // The revision is read before anything is built. If it is 7 here and becomes 8 during creation,
  // the entry is filed under 7, and the next call sees 8 and rebuilds. Reading it afterwards would
  // label a provider made from old settings as current.
  const std::uint64_t generation = config_->revision();
  // The lock stays held across the creation, so a second caller at the same revision waits and
  // then finds the cached provider. The cost is that creations under other names wait as well.
  auto cache = co_await shared_mutex_.lock();
  const std::string& name = entry.metadata.name;
  if (auto cached = shared_.find(name); cached != shared_.end() && cached->second.config_generation == generation) {
    co_return cached->second.provider;
  }
  std::vector<config::ExtensionConfig> no_extensions;
  // Shared providers are created without extensions, since they are not tied to one session. A
  // failed creation leaves the existing cache entry in place.
  ZELVO_CO_TRY(auto created, co_await providers::registry_entry_create(entry, std::move(no_extensions)));
  // Replaces (and releases) an instance made with an older configuration.
  shared_.insert_or_assign(name, CachedProvider{generation, created});
  co_return created;
}

// Builds the provider in the session's directory, then completes its model settings and passes on
// model and mode, in that order. An error at any of these steps drops the new provider, because no
// one else holds it yet; a refused model selection is the exception and is just logged.
boost::asio::awaitable<ServiceResult<ProviderHandle>> ProviderManager::new_session_provider(
    const providers::ProviderRegistryEntry& entry, const session::Session& session) {
  auto extensions = enabled_extensions_or_default(&session.extension_data, *config_);
  ZELVO_CO_TRY(ProviderHandle provider,
               co_await providers::registry_entry_create_in_dir(entry, std::move(extensions), session.working_dir));
  ZELVO_CO_TRY(auto settings, resolve_model_config(session, *config_));
  ZELVO_CO_TRY(auto completed, apply_provider_defaults(entry, std::move(settings), *config_));

  co_await apply_model_selection_or_warn(*provider, completed, "zelvo::agents::provider_manager");
  // Unlike the model selection, a refused mode fails the whole creation, so a provider that did
  // not accept the session's approval mode is not handed out.
  auto mode = co_await provider->update_mode(session.id, session.zelvo_mode);
  if (!mode) co_return std::unexpected(AgentError{"Failed to propagate mode to provider: " + mode.error().to_string()});
  co_return provider;
}

// Waits on the slot's lock, so a creation in progress for this session finishes before the answer
// is given. A session served by a shared provider gets null, because its slot is empty. The
// look-up itself may add an empty slot to the map.
boost::asio::awaitable<ProviderHandle> ProviderManager::current_provider(const session::Session& session) {
  auto name = resolve_provider_name(session, *config_);
  if (!name) co_return nullptr;
  auto slot = insert(session.id);
  auto held = co_await slot->lock();
  if (held.provider() && held.provider()->name() == *name) co_return held.provider();
  co_return nullptr;
}

boost::asio::awaitable<ServiceResult<ProviderHandle>> ensure_session_provider(ProviderManager& providers,
                                                                              std::string session_id) {
  // The loaded record is a local of this coroutine, which keeps it alive for the update that
  // borrows it by reference across its suspensions.
  ZELVO_CO_TRY(auto session, co_await load_session(providers, std::move(session_id)));
  auto provider = co_await provider_manager_update(providers, session);
  co_return provider;
}

// Works from the record and configuration alone, so asking for the settings does not create or
// lock a provider.
boost::asio::awaitable<ServiceResult<pt::ModelConfig>> session_model_config(ProviderManager& providers,
                                                                            std::string session_id) {
  ZELVO_CO_TRY(auto session, co_await load_session(providers, std::move(session_id)));
  co_return resolve_model_config(session, providers.config());
}

// The new settings are tried on a copy of the record in memory first. The store is written at the
// end, after the provider has been obtained and told its model.
boost::asio::awaitable<ServiceResult<void>> persist_provider_config(ProviderManager& providers, std::string session_id,
                                                                    std::string provider_name,
                                                                    pt::ModelConfig model_config) {
  ZELVO_CO_TRY(auto session, co_await load_session(providers, session_id));
  const auto& config = providers.config();

  // An unknown name goes on unchanged: the provider look-up below reports it.
  auto entry = providers::provider_registry_entry(providers.registry(), provider_name);
  // If finalizing fails, the configuration passed in is kept as it is and the change continues.
  if (entry) {
    if (auto finalized = pt::finalize_model_config(provider_name, model_config, config)) {
      model_config = std::move(*finalized);
    }
  }

  // These assignments touch the loaded copy, not the store. They make the update below resolve the
  // requested provider and build it with the requested model.
  session.provider_name = provider_name;
  session.model_config = model_config;
  auto provider = co_await provider_manager_update(providers, session);
  if (!provider) co_return std::unexpected(std::move(provider.error()).prefixed("Could not create provider: "));

  // The provider's own thinking-effort state is an input here, so this step has to follow the
  // provider's creation.
  auto stored = thinking_effort_param(std::move(model_config), (*provider)->thinking_effort_state(), config);
  // Two versions are kept apart: `stored` goes into the session record, while the one completed
  // with provider defaults is used just for telling the provider. The defaults are thus not
  // written into the session as if they had been chosen there.
  std::optional<pt::ModelConfig> with_defaults;
  if (entry) {
    if (auto completed = apply_provider_defaults(*entry, stored, config)) with_defaults = std::move(*completed);
  }
  // Needed even after the update above, because a provider reused by name, or a shared one, was
  // not told the new model there. A refusal is logged and the settings are still stored.
  co_await apply_model_selection_or_warn(**provider, with_defaults ? *with_defaults : stored, "zelvo::agents::services");

  // Name and model configuration are gathered in one update and applied together, so the two are
  // submitted to the store as a pair.
  auto update = session::new_session_update(providers.store(), std::move(session_id));
  update = session::session_update_provider_name(std::move(update), std::move(provider_name));
  update = session::session_update_model_config(std::move(update), std::move(stored));
  auto written = co_await session::apply_session_update(std::move(update));
  if (!written)
    co_return std::unexpected(AgentError(written.error()).prefixed("Failed to persist provider config to session: "));
  co_return ServiceResult<void>{};
}

boost::asio::awaitable<ServiceResult<void>> persist_zelvo_mode(ProviderManager& providers, std::string session_id,
                                                               config::ZelvoMode mode) {
  // A provider that cannot be made is not asked; the mode is stored all the same.
  if (auto provider = co_await ensure_session_provider(providers, session_id)) {
    // A provider built just now was told the mode still in the stored record, so the new mode has
    // to be sent after it. The early return on refusal comes before the update is created, which
    // keeps the stored mode unchanged.
    auto told = co_await (*provider)->update_mode(session_id, mode);
    if (!told) co_return std::unexpected(AgentError{told.error().to_string()});
  }
  auto update = session::new_session_update(providers.store(), std::move(session_id));
  update = session::session_update_zelvo_mode(std::move(update), mode);
  auto written = co_await session::apply_session_update(std::move(update));
  if (!written)
    co_return std::unexpected(AgentError(written.error()).prefixed("Failed to persist zelvo_mode to session: "));
  co_return ServiceResult<void>{};
}

}  // namespace zelvo::agents
