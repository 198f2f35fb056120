#pragma once

// Per-session bookkeeping of tool confirmations: the tool requests waiting for the user's answer
// with their decisions, the one-permit turn semaphore whose permit the running turn holds (what
// refuses a second turn), a submission lock that puts the session's answers in order, and the
// extension lease the last turn cached. The registry hands out one shared entry per session.

#include <atomic>
#include <cstdint>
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

// The state of a tracked tool request: waiting, or answered with or without a permission.
struct ConfirmationPending {
  bool operator==(const ConfirmationPending&) const = default;
};
struct ConfirmationAnswered {
  std::optional<zelvo_provider_types::Permission> permission;
  bool operator==(const ConfirmationAnswered&) const = default;
};
using ConfirmationState = std::variant<ConfirmationPending, ConfirmationAnswered>;

class ToolConfirmationEntry;

// What the tracked requests tell a turn that waits for answers: keep waiting (nothing tracked, or
// a request still pending), run the machine again (some answer carries a permission), or end
// (every answer went to the provider's own agent).
enum class TurnAnswers { Waiting, Resume, ProviderOnly };

struct TurnAnswersSnapshot {
  TurnAnswers answers = TurnAnswers::Waiting;
  // Fires at the next change after the snapshot was taken.
  zelvo_common::CancellationToken changed;
};

// Proof that a turn owns its session: holds the session's one turn permit until destroyed.
class TurnPermit {
 public:
  TurnPermit(TurnPermit&& other) noexcept : entry_(std::move(other.entry_)) {}
  TurnPermit& operator=(TurnPermit&& other) noexcept;
  TurnPermit(const TurnPermit&) = delete;
  TurnPermit& operator=(const TurnPermit&) = delete;
  ~TurnPermit();

  const std::shared_ptr<ToolConfirmationEntry>& entry() const { return entry_; }

 private:
  friend class ToolConfirmationEntry;
  explicit TurnPermit(std::shared_ptr<ToolConfirmationEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<ToolConfirmationEntry> entry_;
};

using zelvo_common::AsyncMutex;

class ToolConfirmationEntry : public std::enable_shared_from_this<ToolConfirmationEntry> {
 public:
  // The turn permit without waiting; "session already has an active turn" when it is held.
  AgentResult<TurnPermit> try_begin_turn();
  // True when the permit is held (or the semaphore is closed).
  bool turn_in_progress() const;
  // Refuses every later permit.
  void close();

  // Forgets every tracked tool request with its decision.
  void clear();
  void clear_extension_lease();
  std::shared_ptr<ExtensionLease> extension_lease() const;
  void set_extension_lease(std::shared_ptr<ExtensionLease> lease);

  // Tracks the request as waiting for an answer (an answered one stays answered).
  void track(std::string_view tool_request_id);
  // Stores the answer of a pending request and wakes every waiting task. Fails with "tool
  // confirmation request was already answered" or "tool confirmation request is no longer active".
  AgentResult<void> answer(std::string_view tool_request_id, ConfirmationAnswered state);
  // None when the id is unknown or still pending.
  std::optional<ConfirmationAnswered> decision(std::string_view tool_request_id) const;
  bool is_pending(std::string_view tool_request_id) const;
  TurnAnswersSnapshot turn_answers() const;
  // Waits until the request is answered (its decision), or none when it is no longer tracked or
  // the token fires.
  boost::asio::awaitable<std::optional<ConfirmationAnswered>> wait_for_answer(
      std::string tool_request_id, zelvo_common::CancellationToken cancel);

  // Held by an answer submission for its whole run.
  AsyncMutex& submission_lock() { return submission_; }

 private:
  friend class TurnPermit;
  void release_permit();

  std::atomic<bool> permit_taken_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::map<std::string, ConfirmationState, std::less<>> requests_;
  std::shared_ptr<ExtensionLease> lease_;
  // Cancelled and replaced on every change, so that waiters wake and look again.
  zelvo_common::CancellationToken changed_;
  AsyncMutex submission_;
};

class ToolConfirmationCoordinator {
 public:
  // The session's entry, created on first use.
  std::shared_ptr<ToolConfirmationEntry> for_session(std::string_view session_id);
  void remove_session(std::string_view session_id);
  // True when the session has an entry whose turn permit is held.
  bool turn_in_progress(std::string_view session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ToolConfirmationEntry>, std::less<>> sessions_;
};

}  // namespace zelvo::agents
