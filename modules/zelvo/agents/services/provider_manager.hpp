#pragma once

// Which provider object each session talks to. Kinds that can serve any session share one
// provider per name across the process, rebuilt after the configuration changed (a setting saved,
// a secret written, a sign-in finished) so that old credentials or endpoints are never reused;
// kinds built for one session (an outside agent started in the session's directory with its
// extensions) get a provider of their own, told the session's model and approval mode once, and
// kept in the session's slot until the session is released or moves to another provider.
//
// Locks: a session's slot is held for a whole provider decision (creation and the calls to the
// new provider included), so concurrent requests for one session run one after the other; the
// shared cache's lock is taken inside a slot's lock, never the other way round; the slot map's
// mutex is held only to find, add or remove a slot.
//
// The operations borrow their arguments until the returned awaitable completes.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
class ProviderRegistry;
class ProviderRegistryCell;
struct ProviderRegistryEntry;
}  // namespace zelvo::providers
namespace zelvo::session {
class SessionStore;
struct Session;
}  // namespace zelvo::session

namespace zelvo::agents {

using ProviderHandle = std::shared_ptr<zelvo_provider_types::Provider>;

// Failures of the provider services: a missing session keeps its kind on the way up.
template <class T>
using ServiceResult = AgentResult<T>;

// A session's own provider, or nothing while the session uses a shared one.
class ProviderSlot {
 public:
  // Access to the slot's provider while its lock is held.
  class Guard {
   public:
    ProviderHandle& provider() { return slot_->provider_; }

   private:
    friend class ProviderSlot;
    Guard(ProviderSlot* slot, zelvo_common::AsyncMutex::Guard lock) : lock_(std::move(lock)), slot_(slot) {}
    zelvo_common::AsyncMutex::Guard lock_;
    ProviderSlot* slot_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  zelvo_common::AsyncMutex mutex_;
  ProviderHandle provider_;
};

class ProviderManager {
 public:
  // `config` must outlive the manager.
  ProviderManager(std::shared_ptr<session::SessionStore> store, const config::Config& config,
                  std::shared_ptr<const providers::ProviderRegistry> registry);
  ProviderManager(const ProviderManager&) = delete;
  ProviderManager& operator=(const ProviderManager&) = delete;

  // The session's slot, created empty on first use.
  std::shared_ptr<ProviderSlot> insert(std::string_view session_id);
  // Forgets the session's slot; a provider that someone still holds lives on with them. Nothing
  // when the session has none.
  void remove(std::string_view session_id);

  friend boost::asio::awaitable<ServiceResult<ProviderHandle>> provider_manager_update(
      ProviderManager& providers, const session::Session& session);
  // The slot's provider when it has the session's provider name, else null. Never builds anything.
  boost::asio::awaitable<ProviderHandle> current_provider(const session::Session& session);

  const std::shared_ptr<session::SessionStore>& store() const { return store_; }
  const config::Config& config() const { return *config_; }
  const providers::ProviderRegistry& registry() const { return *registry_; }
  const std::shared_ptr<const providers::ProviderRegistry>& registry_handle() const { return registry_; }

 private:
  struct CachedProvider {
    std::uint64_t config_generation = 0;
    ProviderHandle provider;
  };

  boost::asio::awaitable<ServiceResult<ProviderHandle>> shared_provider(const providers::ProviderRegistryEntry& entry);
  boost::asio::awaitable<ServiceResult<ProviderHandle>> new_session_provider(const providers::ProviderRegistryEntry& entry,
                                                                             const session::Session& session);

  std::shared_ptr<session::SessionStore> store_;
  const config::Config* config_;
  std::shared_ptr<const providers::ProviderRegistry> registry_;

  zelvo_common::AsyncMutex shared_mutex_;
  std::unordered_map<std::string, CachedProvider> shared_;  // guarded by shared_mutex_

  std::mutex slots_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ProviderSlot>> slots_;  // guarded by slots_mutex_
};

// The provider of a loaded (or changed in memory) session record: the slot's provider when it
// has the session's provider name (nothing else is done then, whatever changed in the record);
// otherwise the shared provider of that name, current for the configuration's revision, or a new
// per-session one built in the session's directory with its extensions and told its model and
// approval mode. Never changes the record; a failure leaves the slot as it was.
boost::asio::awaitable<ServiceResult<ProviderHandle>> provider_manager_update(ProviderManager& providers,
                                                                              const session::Session& session);

// A manager over the process-wide provider registry (started here when it has not been yet).
boost::asio::awaitable<ServiceResult<std::shared_ptr<ProviderManager>>> new_provider_manager(
    std::shared_ptr<session::SessionStore> store, const config::Config& config,
    providers::ProviderRegistryCell& registry);
boost::asio::awaitable<ServiceResult<std::shared_ptr<ProviderManager>>> new_provider_manager(
    std::shared_ptr<session::SessionStore> store, const config::Config& config);

// The stored session's provider, through the manager.
boost::asio::awaitable<ServiceResult<ProviderHandle>> ensure_session_provider(ProviderManager& providers,
                                                                              std::string session_id);

// The stored session's model settings (`resolve_model_config`).
boost::asio::awaitable<ServiceResult<zelvo_provider_types::ModelConfig>> session_model_config(
    ProviderManager& providers, std::string session_id);

// Points the session at a provider and model: makes sure the provider exists, tells it the model
// and stores both in the session record. Nothing is stored when the provider cannot be made.
boost::asio::awaitable<ServiceResult<void>> persist_provider_config(ProviderManager& providers, std::string session_id,
                                                                    std::string provider_name,
                                                                    zelvo_provider_types::ModelConfig model_config);

// Tells the session's provider the new approval mode and stores it. A provider that cannot be made
// does not stop the change; one that refuses the mode does, and nothing is stored.
boost::asio::awaitable<ServiceResult<void>> persist_zelvo_mode(ProviderManager& providers, std::string session_id,
                                                               config::ZelvoMode mode);

}  // namespace zelvo::agents
