#include "zelvo/agents/action_required_manager.hpp"

#include <fmt/format.h>

#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

boost::asio::awaitable<std::optional<ElicitationAnswer>> PendingElicitation::wait(
    zelvo_common::CancellationToken cancel) {
  auto answered = answered_.cancelled();
  if (!co_await zelvo_common::run_unless_cancelled(cancel, std::move(answered))) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  co_return answer_;
}

std::shared_ptr<PendingElicitation> ActionRequiredManager::begin_elicitation(std::string request_id,
                                                                             std::string session_id) {
  auto requester = std::make_shared<PendingElicitation>();
  std::lock_guard lock(mutex_);
  elicitations_.insert_or_assign(std::move(request_id), ElicitationSlot{std::move(session_id), requester, false});
  return requester;
}

boost::asio::awaitable<AgentResult<void>> ActionRequiredManager::submit_elicitation_response(
    session::SessionStore& store, std::string session_id, std::string request_id, ElicitationAnswer answer,
    zelvo_provider_types::Message message) {
  {
    std::lock_guard lock(mutex_);
    const auto it = elicitations_.find(request_id);
    if (it == elicitations_.end()) co_return std::unexpected(AgentError{"Request not found: " + request_id});
    if (it->second.session_id != session_id)
      co_return std::unexpected(AgentError{
          fmt::format("Request {} belongs to session {}, not {}", request_id, it->second.session_id, session_id)});
    if (it->second.completed) co_return std::unexpected(AgentError{"Request already completed: " + request_id});
    if (it->second.requester.expired()) co_return std::unexpected(AgentError{"Response channel closed"});
    // Claimed before the store write, so that a second answer cannot slip in meanwhile.
    it->second.completed = true;
  }
  auto stored = co_await session::add_message(store, session_id, std::move(message));
  std::shared_ptr<PendingElicitation> requester;
  {
    std::lock_guard lock(mutex_);
    const auto it = elicitations_.find(request_id);
    if (it != elicitations_.end()) {
      if (!stored) it->second.completed = false;
      requester = it->second.requester.lock();
    }
  }
  if (!stored) co_return std::unexpected(AgentError::store_message(stored.error()));
  if (!requester) co_return std::unexpected(AgentError{"Response channel closed"});
  {
    std::lock_guard lock(requester->mutex_);
    requester->answer_ = std::move(answer);
  }
  requester->answered_.cancel();
  co_return AgentResult<void>{};
}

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
  std::erase_if(elicitations_, [&](const auto& entry) { return entry.second.session_id == session_id; });
  std::erase_if(forwarded_, [&](const auto& entry) {
    return entry.second.forwarded_to == session_id || entry.second.origin_session_id == session_id;
  });
}

}  // namespace zelvo::agents
