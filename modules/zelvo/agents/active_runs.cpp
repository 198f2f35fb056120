/*
 * Keeps one entry per session that is busy, either with a running turn, with a reservation, or
 * with both, and removes it when the last of the two ends. A plain turn goes through begin and
 * finish; a reserved session goes through reserve, then attach and finish for each turn inside it,
 * then release_reservation. One mutex guards the map and the registered services, and tokens are
 * cancelled and background work is started only after it is released.
 */
#include "zelvo/agents/active_runs.hpp"

#include <stdexcept>
#include <utility>

#include "zelvo-common/uuid.hpp"
#include "zelvo/agents/services/session_release.hpp"

namespace zelvo::agents {

AgentError run_start_refusal(const ActiveRunError& refusal) {
  // Only Busy carries a turn id to name. The other kinds share the text below, and both errors
  // have kind ActiveTurn, so a caller can treat them alike.
  if (refusal.kind == ActiveRunError::Kind::Busy)
    return AgentError{"session already has active run `" + refusal.running_turn_id +
                          "`; use _zelvo/unstable/session/steer",
                      AgentError::Kind::ActiveTurn};
  return AgentError{"session already has an active Live run", AgentError::Kind::ActiveTurn};
}

void ActiveRuns::set_services(std::weak_ptr<SessionReleaseHost> services) {
  std::lock_guard lock(mutex_);
  // A flag of its own is needed because an empty or expired weak_ptr would look as if nothing had
  // been registered.
  if (services_set_) throw std::logic_error("active run services already set");
  services_set_ = true;
  services_ = std::move(services);
}

std::expected<void, ActiveRunError> ActiveRuns::begin(std::string_view session_id, std::string turn_id,
                                                      zelvo_common::CancellationToken cancel) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(session_id);
  if (found != runs_.end()) {
    // Checked before the reservation: a reserved session with a turn inside it is reported as Busy
    // with that turn's id.
    if (found->second.run)
      return std::unexpected(ActiveRunError{ActiveRunError::Kind::Busy, found->second.run->turn_id});
    if (found->second.reserved) return std::unexpected(ActiveRunError{ActiveRunError::Kind::Reserved, {}});
    found->second.run = RunningTurn{std::move(turn_id), std::move(cancel)};
    return {};
  }
  // Not reserved, so finish will remove the whole entry.
  runs_.emplace(std::string(session_id), RunEntry{RunningTurn{std::move(turn_id), std::move(cancel)}, false});
  return {};
}

std::expected<void, ActiveRunError> ActiveRuns::attach(std::string_view session_id, std::string turn_id,
                                                       zelvo_common::CancellationToken cancel) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(session_id);
  if (found == runs_.end()) return std::unexpected(ActiveRunError{ActiveRunError::Kind::NotReserved, {}});
  if (found->second.run)
    return std::unexpected(ActiveRunError{ActiveRunError::Kind::Busy, found->second.run->turn_id});
  // Only the run is filled in. The reserved flag survives, so after finish the session stays
  // reserved and can take the next attach.
  found->second.run = RunningTurn{std::move(turn_id), std::move(cancel)};
  return {};
}

std::optional<std::string> ActiveRuns::current_id(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(session_id);
  if (found == runs_.end() || !found->second.run) return std::nullopt;
  return found->second.run->turn_id;
}

std::optional<zelvo_common::CancellationToken> ActiveRuns::cancel_token(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(session_id);
  if (found == runs_.end() || !found->second.run) return std::nullopt;
  return found->second.run->cancel;
}

// Only signals the turn. The entry stays, and the session counts as active until finish is called
// with the turn's id.
void ActiveRuns::cancel(std::string_view session_id) const {
  // Outside the lock: cancelling may resume a waiting task at once, which may come back here.
  if (auto token = cancel_token(session_id)) token->cancel();
}

bool ActiveRuns::finish(std::string_view session_id, std::string_view turn_id) {
  // Declared before the lock guard, so the ended turn's token is destroyed after the mutex is
  // released.
  std::optional<RunningTurn> ended;
  std::lock_guard lock(mutex_);
  auto found = runs_.find(session_id);
  // The id guards against a late call: if run_A has ended and run_B has started, finish with run_A
  // must not end run_B.
  if (found == runs_.end() || !found->second.run || found->second.run->turn_id != turn_id) return false;
  ended = std::exchange(found->second.run, std::nullopt);
  if (!found->second.reserved) runs_.erase(found);
  return true;
}

bool ActiveRuns::reserve(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // A running turn also blocks the reservation, not only another reservation.
  if (runs_.contains(session_id)) return false;
  runs_.emplace(std::string(session_id), RunEntry{std::nullopt, true});
  return true;
}

void ActiveRuns::release_reservation(std::string_view session_id) {
  std::shared_ptr<SessionReleaseHost> services;
  {
    std::lock_guard lock(mutex_);
    if (auto found = runs_.find(session_id); found != runs_.end()) {
      // A turn still in progress keeps the entry, now as a plain run that finish will remove.
      found->second.reserved = false;
      if (!found->second.run) runs_.erase(found);
    }
    // Null when no services were registered or they are already destroyed. The shared_ptr keeps
    // them alive until the release has been started.
    services = services_.lock();
  }
  // Called without the mutex, so release work that asks is_active can take it. This happens even
  // when the session had no entry.
  if (services) spawn_background_release(std::move(services));
}

bool ActiveRuns::is_active(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return runs_.contains(session_id);
}

namespace {

// The task owns the body, so that a body with captures outlives the caller's copy.
boost::asio::awaitable<void> run_delegated(DelegatedRunBody body, std::string turn_id,
                                           zelvo_common::CancellationToken cancel) {
  co_await body(std::move(turn_id), std::move(cancel));
}

}  // namespace

// The run is registered before the task is handed back, so the session is busy even while the task
// has not been spawned. Nothing here calls finish: ending the run needs the turn id that the body
// receives.
std::expected<boost::asio::awaitable<void>, std::string> start_delegated_run(ActiveRuns& runs,
                                                                             std::string_view session_id,
                                                                             DelegatedRunBody body) {
  zelvo_common::CancellationToken cancel;
  std::string turn_id = "run_" + zelvo_common::new_uuid_v4();
  // attach gets copies, since the id and token are still needed for the body. Its two refusals, no
  // entry and a run in progress, give the same text.
  if (!runs.attach(session_id, turn_id, cancel)) return std::unexpected(std::string("Zelvo is already working on a task."));
  return run_delegated(std::move(body), std::move(turn_id), std::move(cancel));
}

}  // namespace zelvo::agents
