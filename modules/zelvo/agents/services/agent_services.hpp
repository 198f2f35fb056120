#pragma once

// The object through which the front ends reach their sessions: the session store, the runtime's
// bookkeeping of live sessions, each session's provider and running extensions, the tool
// confirmations and forwarded requests, the inspection chain and the plugin hooks. Shared by
// every connection of a front end.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/services/name_session.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/agents/services/turn_settings.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo::agents {

class ProviderManager;

class AgentServices final : public SessionReleaseHost, public std::enable_shared_from_this<AgentServices> {
 public:
  // Names a session in the background from its first messages; publishes the name to the
  // attached client's channel when there is one.
  using SessionNamer = std::function<boost::asio::awaitable<void>(
      std::string session_id, std::shared_ptr<session::SessionStore> store,
      std::shared_ptr<zelvo_provider_types::Provider> provider, std::optional<SessionEventSender> event_sender,
      const config::Config& config)>;

  std::shared_ptr<session::SessionStore> store;
  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<ProviderManager> provider_manager;
  std::shared_ptr<ActionRequiredManager> action_required = std::make_shared<ActionRequiredManager>();
  std::shared_ptr<ToolInspectionChain> inspection_chain;
  hooks::PluginHooksPtr plugin_hooks;
  // When set, every machine uses these instead of reading the configuration.
  std::optional<TurnSettings> turn_settings;
  // ZELVO_DISABLE_SESSION_NAMING when the services were built.
  bool disable_session_naming = false;
  SessionNamer session_namer = name_session;
  session::PricingLookup pricing;
  // Starts one extension for the services' extension manager; none: start_extension.
  ExtensionStarter extension_starter;
  // The profile of sessions that registered none, and the program's built-in servers by name.
  ClientProfile default_client = ClientProfile::make(true);
  std::vector<std::string> builtin_extension_names;
  // Where releases that outlive a turn run.
  std::optional<boost::asio::any_io_executor> executor;

  // The runtime's registry of per-session tool confirmation entries.
  CoordinatorTable& confirmations() const { return *runtime->confirmations(); }

  // The extension manager of every session of these services, created on first use.
  std::shared_ptr<ExtensionManager> extension_manager();
  // The same; the session does not matter, since one manager keeps every session's extensions.
  std::shared_ptr<ExtensionManager> extension_manager_for(std::string_view) { return extension_manager(); }

  SessionRuntime& session_runtime() override { return *runtime; }
  // Frees what the process holds for a session (runtime entry and running turn, forwarded
  // requests, extension manager, provider); the session store keeps everything.
  boost::asio::awaitable<void> release_session(std::string session_id) override;
  std::optional<boost::asio::any_io_executor> background_executor() override { return executor; }

 private:
  std::mutex extension_mutex_;
  std::shared_ptr<ExtensionManager> extension_manager_;  // guarded by extension_mutex_
};

}  // namespace zelvo::agents
