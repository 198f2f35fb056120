#include "zelvo/agents/services/agent_services.hpp"

#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::agents {

std::shared_ptr<ExtensionManager> AgentServices::extension_manager_for(std::string_view session_id) {
  std::lock_guard lock(extension_mutex_);
  auto& manager = extension_managers_[std::string(session_id)];
  if (!manager) manager = std::make_shared<ExtensionManager>(extension_starter);
  return manager;
}

void AgentServices::remove_extension_manager(std::string_view session_id) {
  std::shared_ptr<ExtensionManager> dropped;
  std::lock_guard lock(extension_mutex_);
  const auto found = extension_managers_.find(session_id);
  if (found == extension_managers_.end()) return;
  dropped = std::move(found->second);
  extension_managers_.erase(found);
}

boost::asio::awaitable<void> AgentServices::release_session(std::string session_id) {
  runtime->release(session_id);
  action_required->drop_session_requests(session_id);
  remove_extension_manager(session_id);
  if (provider_manager) provider_manager->remove(session_id);
  co_return;
}

}  // namespace zelvo::agents
