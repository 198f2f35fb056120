#pragma once

// Per-session bookkeeping of tool confirmations: the tool requests waiting for the user's answer
// with their decisions, the one-permit turn lock that the running turn holds (what refuses a
// second turn), a submission lock that puts the session's answers in order, and the extension
// lease of the current turn. The table hands out one shared coordinator per session.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

class ExtensionLease;

// The state of a registered tool request: waiting, or answered with or without a permission.
struct ConfirmationPending {
  bool operator==(const ConfirmationPending&) const = default;
};
struct ConfirmationAnswered {
  std::optional<zelvo_provider_types::Permission> permission;
  bool operator==(const ConfirmationAnswered&) const = default;
};
using ConfirmationState = std::variant<ConfirmationPending, ConfirmationAnswered>;

class ToolConfirmationEntry;
// The name the rest of the agent uses; `ToolConfirmationEntry` stays the class's own name while
// headers elsewhere still forward-declare it.
using ToolConfirmationCoordinator = ToolConfirmationEntry;

// The session's one-permit turn lock. Shared on its own, so that a turn's hold outlives the
// coordinator's other references.
class ActiveTurnLock {
 public:
  bool try_acquire();
  void release();
  // Taken, or closed for good.
  bool is_taken() const;
  // Refuses every later acquisition.
  void close();

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> closed_{false};
};

// A running turn's hold on its session: the coordinator and the taken turn lock. Releasing it
// releases the lease unless requests are still registered, drops the coordinator, then gives the
// turn lock back.
class TurnGuard {
 public:
  TurnGuard(TurnGuard&& other) noexcept = default;
  TurnGuard& operator=(TurnGuard&& other) noexcept;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard();

  const std::shared_ptr<ToolConfirmationCoordinator>& coordinator() const { return coordinator_; }

 private:
  friend class ToolConfirmationEntry;
  TurnGuard(std::shared_ptr<ToolConfirmationCoordinator> coordinator, std::shared_ptr<ActiveTurnLock> lock)
      : coordinator_(std::move(coordinator)), lock_(std::move(lock)) {}
  void release();

  std::shared_ptr<ToolConfirmationCoordinator> coordinator_;
  std::shared_ptr<ActiveTurnLock> lock_;
};

using zelvo_common::AsyncMutex;

class ToolConfirmationEntry : public std::enable_shared_from_this<ToolConfirmationEntry> {
 public:
  // The turn lock without waiting; "session already has an active turn" when it is held.
  AgentResult<TurnGuard> try_begin_turn();
  bool has_active_turn() const { return active_turn_->is_taken(); }
  // Refuses every later turn (the session is going away).
  void close() { active_turn_->close(); }

  // Adds the request as pending; an id registered already keeps its slot, answered or not.
  void register_request(std::string_view tool_request_id);
  // Stores the answer of a pending request (none: settled without a permission) and wakes every
  // waiter. Fails with "tool confirmation request is no longer active" (not registered) or "tool
  // confirmation request was already answered" (the first answer stays).
  AgentResult<void> answer(std::string_view tool_request_id, std::optional<zelvo_provider_types::Permission> permission);
  // None when the id is not registered or still pending.
  std::optional<ConfirmationAnswered> decision(std::string_view tool_request_id) const;
  // Whether the id is registered, pending or answered.
  bool is_pending(std::string_view tool_request_id) const;

  // Forgets every registered request.
  void clear();
  void clear_lease();
  // clear, then clear_lease.
  void reset();
  // Empties the lease slot when no request is registered.
  void release_lease_if_idle();

  // Waits until at least one request is registered and none is pending. True when some answer
  // carries a permission or when `cancel` fires; false when every answer came without one.
  boost::asio::awaitable<bool> wait_for_answers(zelvo_common::CancellationToken cancel);

  std::shared_ptr<ExtensionLease> extension_lease() const;
  void set_extension_lease(std::shared_ptr<ExtensionLease> lease);

  // Held by an answer submission for its whole run.
  AsyncMutex& submission_lock() { return submission_; }

 private:
  std::shared_ptr<ActiveTurnLock> active_turn_ = std::make_shared<ActiveTurnLock>();
  mutable std::mutex mutex_;
  std::map<std::string, ConfirmationState, std::less<>> requests_;
  // Fired and replaced on every answer and every clear, so that waiters wake and look again.
  zelvo_common::CancellationToken answered_;
  mutable std::mutex lease_mutex_;
  std::shared_ptr<ExtensionLease> lease_;
  AsyncMutex submission_;
};

// The agent services' sessions and their coordinators.
class CoordinatorTable {
 public:
  // The session's coordinator, created on first use.
  std::shared_ptr<ToolConfirmationCoordinator> for_session(std::string_view session_id);
  // Holders of the removed coordinator go on using it until they let go.
  void remove_session(std::string_view session_id);
  // True when the session has a coordinator whose turn lock is taken; never creates one.
  bool has_active_turn(std::string_view session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ToolConfirmationCoordinator>, std::less<>> sessions_;
};

}  // namespace zelvo::agents
