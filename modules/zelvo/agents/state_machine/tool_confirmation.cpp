/*
 * Keeps one turn at a time per session and lets that turn wait for the user's answers to tool
 * requests. A turn begins by taking the lock through try_begin_turn and holds it in a TurnGuard,
 * whose end frees the lease and the lock. Requests are registered first and answered later; each
 * answer or clear fires the current token and puts a fresh one in its place, which sends
 * wait_for_answers back to look at the states again. Requests and lease have separate mutexes.
 */
#include "zelvo/agents/state_machine/tool_confirmation.hpp"

namespace zelvo::agents {

bool ActiveTurnLock::try_acquire() {
  bool expected = false;
  // The compare-exchange lets only one of several simultaneous callers turn the flag from false to
  // true.
  return !closed_.load() && taken_.compare_exchange_strong(expected, true);
}

void ActiveTurnLock::release() { taken_.store(false); }

// A closed lock goes on reading as taken even after the running turn has released it.
bool ActiveTurnLock::is_taken() const { return closed_.load() || taken_.load(); }

void ActiveTurnLock::close() { closed_.store(true); }

TurnGuard& TurnGuard::operator=(TurnGuard&& other) noexcept {
  // Without this test a self-move would release the very turn the guard is holding.
  if (this != &other) {
    release();
    coordinator_ = std::move(other.coordinator_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

TurnGuard::~TurnGuard() { release(); }

// Moving the pointers out leaves them null, so a second call or a moved-from guard does nothing.
// The lease goes first, while the turn lock is still held, so that a following turn cannot have
// its new lease cleared by this one.
void TurnGuard::release() {
  if (auto coordinator = std::move(coordinator_)) coordinator->release_lease_if_idle();
  if (auto lock = std::move(lock_)) lock->release();
}

AgentResult<TurnGuard> ToolConfirmationEntry::try_begin_turn() {
  if (!active_turn_->try_acquire())
    return std::unexpected(AgentError{"session already has an active turn", AgentError::Kind::ActiveTurn});
  // shared_from_this needs the entry to be owned by a shared_ptr, as the table's entries are; the
  // guard then keeps it alive for the turn.
  return TurnGuard(shared_from_this(), active_turn_);
}

void ToolConfirmationEntry::register_request(std::string_view tool_request_id) {
  std::lock_guard lock(mutex_);
  requests_.try_emplace(std::string(tool_request_id), ConfirmationPending{});
}

AgentResult<void> ToolConfirmationEntry::answer(std::string_view tool_request_id,
                                                std::optional<zelvo_provider_types::Permission> permission) {
  zelvo_common::CancellationToken answered;
  {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(tool_request_id);
    if (found == requests_.end())
      return std::unexpected(AgentError{"tool confirmation request is no longer active"});
    if (std::holds_alternative<ConfirmationAnswered>(found->second))
      return std::unexpected(AgentError{"tool confirmation request was already answered"});
    found->second = ConfirmationAnswered{permission};
    // Swapped under the same lock as the state change: earlier waiters hold the old token, and a
    // waiter arriving later gets the new one and is not woken by this answer.
    answered = std::exchange(answered_, zelvo_common::CancellationToken{});
  }
  // Woken after the state is stored and the lock released: a waiter sees the new state.
  answered.cancel();
  return {};
}

std::optional<ConfirmationAnswered> ToolConfirmationEntry::decision(std::string_view tool_request_id) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(tool_request_id);
  if (found == requests_.end()) return std::nullopt;
  if (const auto* answered = std::get_if<ConfirmationAnswered>(&found->second)) return *answered;
  return std::nullopt;
}

bool ToolConfirmationEntry::is_pending(std::string_view tool_request_id) const {
  std::lock_guard lock(mutex_);
  return requests_.contains(tool_request_id);
}

void ToolConfirmationEntry::clear() {
  zelvo_common::CancellationToken answered;
  {
    std::lock_guard lock(mutex_);
    requests_.clear();
    answered = std::exchange(answered_, zelvo_common::CancellationToken{});
  }
  answered.cancel();
}

void ToolConfirmationEntry::clear_lease() {
  // Declared before the lock guard and so destroyed after it, which runs a last owner's lease
  // destructor outside the mutex.
  std::shared_ptr<ExtensionLease> dropped;
  std::lock_guard lock(lease_mutex_);
  dropped.swap(lease_);
}

void ToolConfirmationEntry::reset() {
  clear();
  clear_lease();
}

void ToolConfirmationEntry::release_lease_if_idle() {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = requests_.empty();
  }
  if (idle) clear_lease();
}

boost::asio::awaitable<bool> ToolConfirmationEntry::wait_for_answers(zelvo_common::CancellationToken cancel) {
  for (;;) {
    zelvo_common::CancellationToken answered;
    {
      // The token is taken together with the state it describes, so an answer stored after this
      // look still wakes the wait below.
      std::lock_guard lock(mutex_);
      answered = answered_;
      // Starts true for an empty map, so having no requests, also after a clear, means waiting on
      // rather than finishing.
      bool pending = requests_.empty();
      bool with_permission = false;
      for (const auto& [id, state] : requests_) {
        const auto* given = std::get_if<ConfirmationAnswered>(&state);
        if (!given) {
          pending = true;
          break;
        }
        if (given->permission) with_permission = true;
      }
      if (!pending) co_return with_permission;
    }
    // One answer may leave others open: with two requests, the first answer wakes this wait, the
    // loop finds the second pending and waits again.
    auto woke = co_await zelvo_common::run_unless_cancelled(cancel, answered.cancelled_or_abandoned());
    if (!woke) co_return true;
  }
}

std::shared_ptr<ExtensionLease> ToolConfirmationEntry::extension_lease() const {
  std::lock_guard lock(lease_mutex_);
  return lease_;
}

void ToolConfirmationEntry::set_extension_lease(std::shared_ptr<ExtensionLease> lease) {
  std::shared_ptr<ExtensionLease> dropped;
  std::lock_guard lock(lease_mutex_);
  dropped = std::exchange(lease_, std::move(lease));
}

std::shared_ptr<ToolConfirmationCoordinator> CoordinatorTable::for_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // Indexing creates an empty slot for an unknown session, which the next line fills under the
  // same lock, so simultaneous callers share one coordinator.
  auto& coordinator = sessions_[std::string(session_id)];
  if (!coordinator) coordinator = std::make_shared<ToolConfirmationCoordinator>();
  return coordinator;
}

void CoordinatorTable::remove_session(std::string_view session_id) {
  // Outlives the lock guard, so a coordinator losing its last owner is destroyed after the table
  // is unlocked.
  std::shared_ptr<ToolConfirmationCoordinator> dropped;
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return;
  dropped = std::move(found->second);
  sessions_.erase(found);
}

bool CoordinatorTable::has_active_turn(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  return found != sessions_.end() && found->second->has_active_turn();
}

}  // namespace zelvo::agents
