#pragma once

// Building the agent services of a front end (a terminal command, a protocol server): the
// process's session store, the live-session bookkeeping, the provider manager over the provider
// registry, the tool inspection chain with the user's saved tool permissions, and the extension
// starter. Every command that talks to a model builds its own services object; the extensions
// it starts live as long as the services do.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
class ProviderRegistryCell;
}

namespace zelvo::agents {

struct AgentServicesConfig {
  std::shared_ptr<session::SessionStore> store;
  // ZELVO_MAX_ACTIVE_AGENTS; 0 counts as 1.
  std::size_t max_active_agents = kDefaultMaxActiveAgents;
  // True: no model-generated session names (ZELVO_DISABLE_SESSION_NAMING).
  bool disable_session_naming = false;
  // The names under which built-in servers start in-process.
  std::vector<std::string> builtin_extension_names;
};

// The configuration's defaults: the process-wide session store, ZELVO_MAX_ACTIVE_AGENTS (100
// when unset or unreadable) and ZELVO_DISABLE_SESSION_NAMING (off unless it reads as true).
// Fails with the store's error when the session database cannot be reached.
session::StoreResult<AgentServicesConfig> agent_services_default_config(const config::Config& config);

// New services from `setup`. `config` must outlive them; `executor` is where work that outlives
// a turn runs. Fails when the provider registry cannot be started or the tool permissions file
// cannot be read.
boost::asio::awaitable<ServiceResult<std::shared_ptr<AgentServices>>> agent_services_new(
    AgentServicesConfig setup, const config::Config& config, boost::asio::any_io_executor executor);
boost::asio::awaitable<ServiceResult<std::shared_ptr<AgentServices>>> agent_services_new(
    AgentServicesConfig setup, const config::Config& config, boost::asio::any_io_executor executor,
    providers::ProviderRegistryCell& registry);

}  // namespace zelvo::agents
