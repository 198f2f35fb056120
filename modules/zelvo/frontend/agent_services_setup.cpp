/*
 * Assembles the services object of a front end in two steps. The first gathers settings and the
 * shared session store from the configuration, and the caller may adjust them; the second is a
 * coroutine that turns them into running parts. The provider manager is made first because the
 * inspection chain is built from it, and the session store is shared by the manager, the security
 * inspectors and the services object.
 */
#include "zelvo/frontend/agent_services_setup.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/tool_permission_store.hpp"
#include "zelvo/providers/init.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

session::StoreResult<AgentServicesConfig> agent_services_default_config(const config::Config& config) {
  auto store = session::shared_session_store();
  if (!store) return std::unexpected(std::move(store.error()));
  AgentServicesConfig setup;
  setup.store = std::move(*store);
  setup.max_active_agents = max_active_agents(config);
  // A missing value and one that is no boolean both end as false; neither makes the setup fail.
  setup.disable_session_naming =
      config.get_param_as("ZELVO_DISABLE_SESSION_NAMING", zelvo_common::read_bool).value_or(false);
  return setup;
}

// `config` and `registry` are held by reference across the suspension below, so both must stay
// alive until the coroutine finishes; `setup` is taken by value and lives in its frame.
boost::asio::awaitable<ServiceResult<std::shared_ptr<AgentServices>>> agent_services_new(
    AgentServicesConfig setup, const config::Config& config, boost::asio::any_io_executor executor,
    providers::ProviderRegistryCell& registry) {
  // The in-process extensions are known from here on, so that names given on the command line and
  // configuration reads find them.
  install_platform_extensions();
  // The store is passed without a move because it is needed again for the services and the
  // inspectors.
  auto providers = co_await new_provider_manager(setup.store, config, registry);
  if (!providers) co_return std::unexpected(std::move(providers.error()));
  // The saved tool permissions live beside the configuration file.
  auto permissions = config::ToolPermissionStore::open(config.primary_config_file().parent_path());
  if (!permissions) co_return std::unexpected(AgentError(permissions.error().message()));

  auto services = std::make_shared<AgentServices>();
  services->store = setup.store;
  // Raises a limit of 0 to 1, so the runtime has room for at least one session.
  services->runtime = std::make_shared<SessionRuntime>(std::max<std::size_t>(setup.max_active_agents, 1));
  services->provider_manager = std::move(*providers);
  // Reads the manager from `services`, since `providers` was moved from just above; this step has
  // to stay after that assignment.
  services->inspection_chain = new_tool_inspection_chain(
      security::security_inspectors(setup.store, services->provider_manager), std::move(*permissions),
      services->provider_manager);
  services->disable_session_naming = setup.disable_session_naming;
  services->pricing = [](std::string_view provider, std::string_view model) {
    return zelvo_provider_types::registry_pricing_for_provider(provider, model);
  };
  services->builtin_extension_names = std::move(setup.builtin_extension_names);
  services->executor = std::move(executor);
  co_return services;
}

boost::asio::awaitable<ServiceResult<std::shared_ptr<AgentServices>>> agent_services_new(
    AgentServicesConfig setup, const config::Config& config, boost::asio::any_io_executor executor) {
  auto made = co_await agent_services_new(std::move(setup), config, std::move(executor),
                                          providers::process_provider_registry());
  co_return made;
}

}  // namespace zelvo::agents
