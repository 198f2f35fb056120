/*
 * Tracks the tool calls in progress for each session and works out which of them a server's
 * request belongs to. Registering appends an id under the mutex and returns a move-only handle,
 * whose release or destruction removes it again. The handle shares ownership of the registry, so
 * the registry outlives its registrations.
 */
#include "zelvo-mcp/active_tool_calls.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-mcp/request_meta.hpp"

namespace zelvo_mcp {

// Adds nothing to the registry itself; the id must already be listed, as register_active_tool_call
// ensures.
ActiveToolCallRegistration::ActiveToolCallRegistration(std::shared_ptr<ActiveToolCalls> calls, std::string session_id,
                                                       std::string tool_call_request_id)
    : calls_(std::move(calls)),
      session_id_(std::move(session_id)),
      tool_call_request_id_(std::move(tool_call_request_id)) {}

ActiveToolCallRegistration& ActiveToolCallRegistration::operator=(ActiveToolCallRegistration&& other) noexcept {
  if (this != &other) {
    // The id held so far must leave the registry before its names are overwritten. The self-check
    // above keeps a self-move from ending a live registration.
    release();
    calls_ = std::move(other.calls_);
    session_id_ = std::move(other.session_id_);
    tool_call_request_id_ = std::move(other.tool_call_request_id_);
  }
  return *this;
}

void ActiveToolCallRegistration::release() {
  if (!calls_) return;
  calls_->remove(session_id_, tool_call_request_id_);
  // Makes a repeated release do nothing. Otherwise it could remove an equal id that belongs to
  // another registration.
  calls_.reset();
}

// Returns a copy, so callers can use the ids without holding the lock.
std::vector<std::string> ActiveToolCalls::of_session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(session_id);
  return it == calls_.end() ? std::vector<std::string>{} : it->second;
}

void ActiveToolCalls::remove(std::string_view session_id, std::string_view tool_call_request_id) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(session_id);
  if (it == calls_.end()) return;
  auto& ids = it->second;
  // With ids [A, A] one removal leaves [A], matching one handle per copy.
  if (auto id = std::find(ids.begin(), ids.end(), tool_call_request_id); id != ids.end()) ids.erase(id);
  if (ids.empty()) calls_.erase(it);
}

ActiveToolCallRegistration register_active_tool_call(const std::shared_ptr<ActiveToolCalls>& calls,
                                                     std::string session_id, std::string tool_call_request_id) {
  {
    std::lock_guard lock(calls->mutex_);
    auto it = calls->calls_.find(session_id);
    if (it == calls->calls_.end()) it = calls->calls_.emplace(session_id, std::vector<std::string>{}).first;
    it->second.push_back(tool_call_request_id);
  }
  return ActiveToolCallRegistration(calls, std::move(session_id), std::move(tool_call_request_id));
}

std::expected<std::string, zelvo_provider_types::mcp::ErrorData> tool_call_for_request(
    const ActiveToolCalls& calls, const nlohmann::ordered_json* request_meta, std::string_view session_id) {
  // An echoed id is returned without consulting the registry.
  if (auto echoed = meta_get_str(request_meta, kMetaToolCallRequestId)) return std::move(*echoed);
  auto ids = calls.of_session(session_id);
  // Copies count separately, so [A, A] is ambiguous.
  if (ids.size() == 1) return std::move(ids.front());
  const auto message = ids.empty() ? kUnresolvedToolCall : kAmbiguousToolCall;
  return std::unexpected(
      zelvo_provider_types::mcp::ErrorData{zelvo_provider_types::mcp::kInternalError, std::string(message), {}});
}

}  // namespace zelvo_mcp
