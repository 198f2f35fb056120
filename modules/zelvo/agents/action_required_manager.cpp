#include "zelvo/agents/action_required_manager.hpp"

#include <fmt/format.h>

namespace zelvo::agents {

void ActionRequiredManager::register_forwarded(std::string request_id, ForwardedRequest request) {
  std::lock_guard lock(mutex_);
  forwarded_.insert_or_assign(std::move(request_id), std::move(request));
}

bool ActionRequiredManager::is_forwarded(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return forwarded_.contains(request_id);
}

AgentResult<std::pair<std::string, std::string>> ActionRequiredManager::lookup_forwarded(
    std::string_view request_id, std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = forwarded_.find(request_id);
  if (it == forwarded_.end()) return std::pair{std::string(session_id), std::string(request_id)};
  if (it->second.forwarded_to != session_id)
    return std::unexpected(AgentError{fmt::format("Request {} was not forwarded to session {}", request_id, session_id)});
  return std::pair{it->second.origin_session_id, it->second.origin_request_id};
}

void ActionRequiredManager::drop_session_requests(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(forwarded_, [&](const auto& entry) {
    return entry.second.forwarded_to == session_id || entry.second.origin_session_id == session_id;
  });
}

}  // namespace zelvo::agents
