/*
 * Creates the extension manager shared by the sessions on first demand and takes apart what the
 * process holds for one session. Both methods reach the manager through the same mutex-guarded
 * pointer, so a release never creates a manager just to empty it.
 */
#include "zelvo/agents/services/agent_services.hpp"

#include "zelvo/agents/extension_start.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::agents {

std::shared_ptr<ExtensionManager> AgentServices::extension_manager() {
  std::lock_guard lock(extension_mutex_);
  if (!extension_manager_) {
    // Runs once: the fields are read here for the first caller, and assigning them later does not
    // change the manager already built.
    install_platform_extensions();
    ExtensionManager::Options options;
    options.starter = extension_starter ? extension_starter : default_extension_starter();
    options.store = store;
    options.provider_manager = provider_manager;
    options.config = provider_manager ? &provider_manager->config() : nullptr;
    options.default_client = default_client;
    options.builtin_names = builtin_extension_names;
    options.action_required = action_required;
    extension_manager_ = std::make_shared<ExtensionManager>(std::move(options));
  }
  return extension_manager_;
}

boost::asio::awaitable<void> AgentServices::release_session(std::string session_id) {
  runtime->release(session_id);
  action_required->drop_session_requests(session_id);
  std::shared_ptr<ExtensionManager> manager;
  {
    std::lock_guard lock(extension_mutex_);
    manager = extension_manager_;
  }
  // Awaited on a copy of the pointer after the lock is gone, since a std::mutex must not stay held
  // while a coroutine is suspended.
  if (manager) co_await manager->release_session(session_id);
  if (provider_manager) provider_manager->remove(session_id);
}

}  // namespace zelvo::agents
