/*
 * Four tables, each behind its own mutex, hold the last-use order, the attachments, the steering
 * queues and the session locks. Touching a session moves it to the front of the order, and
 * eviction takes idle ones from the back for the caller to release. The mutexes cover short table
 * edits and are not held across a co_await; longer waits happen on the asynchronous lock of a
 * session or a queue. The last-use list and its index must change together, as the index stores
 * iterators into the list.
 */
#include "zelvo/agents/services/session_runtime.hpp"

#include <algorithm>

#include "zelvo-common/record_reader.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

// A configured 0 is returned as it is; the SessionRuntime constructor raises it to 1.
std::size_t max_active_agents(const config::Config& config) {
  return config.get_param_as("ZELVO_MAX_ACTIVE_AGENTS", zelvo_common::read_usize).value_or(kDefaultMaxActiveAgents);
}

boost::asio::awaitable<void> SteerQueue::push_back(zelvo_provider_types::Message request) {
  auto guard = co_await lock_.lock();
  requests_.push_back(std::move(request));
}

boost::asio::awaitable<std::vector<zelvo_provider_types::Message>> SteerQueue::take_all() {
  auto guard = co_await lock_.lock();
  std::vector<zelvo_provider_types::Message> taken(std::make_move_iterator(requests_.begin()),
                                                   std::make_move_iterator(requests_.end()));
  // Moving the elements out leaves empty shells in the deque, so it still has to be cleared. Both
  // steps share one lock, so a concurrent push lands wholly in this batch or in the next.
  requests_.clear();
  co_return taken;
}

SessionLockGuard::~SessionLockGuard() {
  // A moved-from guard has a null lock_, so only the final owner gives the lock back.
  if (!lock_) return;
  // The permit goes back first: a waiter holds its own handle, so the map's entry outlives this
  // guard while anyone waits, and dropping our handle afterwards never strands an entry.
  permit_.reset();
  runtime_->drop_lock_holder(session_id_, lock_);
}

SessionRuntime::SessionRuntime(std::size_t capacity)
    : active_runs_(std::make_shared<ActiveRuns>()),
      confirmations_(std::make_shared<CoordinatorTable>()),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SessionRuntime::busy(std::string_view session_id) const {
  return confirmations_->has_active_turn(session_id) || active_runs_->is_active(session_id);
}

// Walks from the least recently used end and skips the spared and busy sessions. With capacity 2
// and the list D, C, B, A from the front, the excess is 2; if A is busy and D is spared, B and C
// are returned in that order and D and A stay. When too few sessions are idle, the list simply
// remains above capacity. The caller must hold last_use_mutex_.
std::vector<std::string> SessionRuntime::evict_locked(std::optional<std::string_view> spared) {
  std::vector<std::string> evicted;
  if (last_use_.size() <= capacity_) return evicted;
  const std::size_t excess = last_use_.size() - capacity_;
  std::vector<std::list<std::string>::iterator> chosen;
  for (auto it = last_use_.end(); it != last_use_.begin() && chosen.size() < excess;) {
    --it;
    if (*it == spared || busy(*it)) continue;
    chosen.push_back(it);
  }
  evicted.reserve(chosen.size());
  for (auto it : chosen) {
    // The index entry goes first, while the node still holds its id; the next step moves the
    // string out. Erasing one list node leaves the other chosen iterators valid.
    last_use_index_.erase(*it);
    evicted.push_back(std::move(*it));
    last_use_.erase(it);
  }
  return evicted;
}

std::vector<std::string> SessionRuntime::touch(std::string_view session_id) {
  std::lock_guard lock(last_use_mutex_);
  std::string id(session_id);
  if (auto found = last_use_index_.find(id); found != last_use_index_.end()) {
    // Splicing relinks the node without copying it, so the iterator stored in the index stays
    // valid and needs no update.
    last_use_.splice(last_use_.begin(), last_use_, found->second);
  } else {
    last_use_.push_front(id);
    last_use_index_.emplace(std::move(id), last_use_.begin());
  }
  return evict_locked(session_id);
}

std::vector<std::string> SessionRuntime::evict_over_capacity() {
  std::lock_guard lock(last_use_mutex_);
  return evict_locked(std::nullopt);
}

bool SessionRuntime::keep_alive(std::string_view session_id) {
  std::lock_guard lock(last_use_mutex_);
  std::string id(session_id);
  if (last_use_index_.contains(id)) return true;
  if (!busy(session_id)) return false;
  // At the back, the session is the first candidate for a later eviction once it is idle. Listing
  // it may take the list above capacity again, and nothing is evicted here.
  last_use_.push_back(id);
  last_use_index_.emplace(std::move(id), std::prev(last_use_.end()));
  return true;
}

bool SessionRuntime::is_listed(std::string_view session_id) const {
  std::lock_guard lock(last_use_mutex_);
  return last_use_index_.contains(std::string(session_id));
}

void SessionRuntime::release(std::string_view session_id) {
  {
    std::lock_guard lock(last_use_mutex_);
    if (auto found = last_use_index_.find(std::string(session_id)); found != last_use_index_.end()) {
      last_use_.erase(found->second);
      last_use_index_.erase(found);
    }
  }
  // The attachments are moved out under the mutex and destroyed after it is released, so their
  // destructors, including that of the opaque client data, do not run under the lock.
  std::vector<std::pair<ClientId, ClientAttachment>> dropped;
  {
    std::lock_guard lock(attachments_mutex_);
    if (auto found = attachments_.find(session_id); found != attachments_.end()) {
      dropped = std::move(found->second);
      attachments_.erase(found);
    }
  }
  dropped.clear();
  clear(session_id);
  confirmations_->remove_session(session_id);
  active_runs_->cancel(session_id);
}

// Registers a share of the session's mutex before waiting, so that the map entry survives while
// this caller is queued. If the coroutine is destroyed during the wait, Holder's destructor
// returns the share; on success the share passes to the guard.
boost::asio::awaitable<SessionLockGuard> SessionRuntime::lock_session(std::string session_id) {
  // A waiter's holder of the lock, given back when the wait is abandoned.
  struct Holder {
    SessionRuntime* runtime;
    // Refers to the coroutine's own parameter, which outlives this local, so the id is still
    // readable in the destructor.
    const std::string& id;
    std::shared_ptr<AsyncMutex> lock;
    ~Holder() {
      if (lock) runtime->drop_lock_holder(id, lock);
    }
  } holder{this, session_id, nullptr};
  {
    std::lock_guard lock(session_locks_mutex_);
    auto& entry = session_locks_[session_id];
    if (!entry) entry = std::make_shared<AsyncMutex>();
    holder.lock = entry;
  }
  auto permit = co_await holder.lock->lock();
  // Empties the holder, so its destructor does nothing and the share is given back once, by the
  // guard.
  std::shared_ptr<AsyncMutex> lock = std::move(holder.lock);
  co_return SessionLockGuard(session_id, this, std::move(lock), std::move(permit));
}

std::size_t SessionRuntime::locked_session_count() const {
  std::lock_guard lock(session_locks_mutex_);
  return session_locks_.size();
}

void SessionRuntime::drop_lock_holder(const std::string& session_id, std::shared_ptr<AsyncMutex>& lock) {
  // Every copy and every drop of a holder happens under this lock, so the count is exact here.
  std::lock_guard guard(session_locks_mutex_);
  // A count of 2 means the map's share plus the one being dropped, so nobody else holds or awaits
  // the lock and the entry can go. With one waiter the count is 3 and the entry stays, which keeps
  // later callers on the same mutex.
  if (auto found = session_locks_.find(session_id);
      found != session_locks_.end() && found->second == lock && lock.use_count() == 2)
    session_locks_.erase(found);
  lock.reset();
}

void SessionRuntime::install(std::string_view session_id, ClientId client_id, ClientAttachment attachment) {
  // Declared before the lock guard and therefore destroyed after it, so the old attachment is torn
  // down with the mutex already free.
  std::optional<ClientAttachment> replaced;
  std::lock_guard lock(attachments_mutex_);
  auto found = attachments_.find(session_id);
  if (found == attachments_.end()) found = attachments_.emplace(std::string(session_id), decltype(found->second){}).first;
  auto& clients = found->second;
  // An earlier entry is removed and the new one appended, because the last position marks the
  // current client. With clients 1 and 2 attached in that order, installing 1 again gives 2, 1.
  if (auto same = std::ranges::find(clients, client_id, &std::pair<ClientId, ClientAttachment>::first);
      same != clients.end()) {
    replaced = std::move(same->second);
    clients.erase(same);
  }
  clients.emplace_back(client_id, std::move(attachment));
}

std::optional<ClientAttachment> SessionRuntime::detach(std::string_view session_id, ClientId client_id) {
  std::optional<ClientAttachment> removed;
  std::lock_guard lock(attachments_mutex_);
  auto found = attachments_.find(session_id);
  if (found == attachments_.end()) return std::nullopt;
  auto& clients = found->second;
  if (auto same = std::ranges::find(clients, client_id, &std::pair<ClientId, ClientAttachment>::first);
      same != clients.end()) {
    removed = std::move(same->second);
    clients.erase(same);
  }
  // The last remaining client is returned even when client_id was not attached. An emptied list is
  // erased with its key, which lets contains test the key alone.
  if (!clients.empty()) return clients.back().second;
  attachments_.erase(found);
  return std::nullopt;
}

bool SessionRuntime::entry_matches(std::string_view session_id, ClientId client_id) const {
  std::lock_guard lock(attachments_mutex_);
  auto found = attachments_.find(session_id);
  return found != attachments_.end() &&
         std::ranges::find(found->second, client_id, &std::pair<ClientId, ClientAttachment>::first) !=
             found->second.end();
}

bool SessionRuntime::contains(std::string_view session_id) const {
  std::lock_guard lock(attachments_mutex_);
  return attachments_.contains(session_id);
}

std::vector<std::string> SessionRuntime::sessions_with_client(ClientId client_id) const {
  std::vector<std::string> sessions;
  std::lock_guard lock(attachments_mutex_);
  for (const auto& [session_id, clients] : attachments_)
    if (std::ranges::find(clients, client_id, &std::pair<ClientId, ClientAttachment>::first) != clients.end())
      sessions.push_back(session_id);
  return sessions;
}

std::optional<SessionEventSender> SessionRuntime::latest_event_sender(std::string_view session_id) const {
  std::lock_guard lock(attachments_mutex_);
  auto found = attachments_.find(session_id);
  if (found == attachments_.end() || found->second.empty()) return std::nullopt;
  return found->second.back().second.event_sender;
}

std::shared_ptr<SteerQueue> SessionRuntime::steer_queue(std::string_view session_id) {
  std::lock_guard lock(steer_mutex_);
  auto found = steer_queues_.find(session_id);
  if (found == steer_queues_.end())
    found = steer_queues_.emplace(std::string(session_id), std::make_shared<SteerQueue>()).first;
  return found->second;
}

boost::asio::awaitable<void> SessionRuntime::enqueue_steer(std::string session_id,
                                                           zelvo_provider_types::Message request) {
  // The local pointer keeps the queue alive through the wait, even if clear removes it from the
  // map meanwhile.
  auto queue = steer_queue(session_id);
  co_await queue->push_back(std::move(request));
}

void SessionRuntime::clear(std::string_view session_id) {
  // Outlives the lock guard below, so a queue whose last holder this is gets destroyed after the
  // mutex is free.
  std::shared_ptr<SteerQueue> dropped;
  std::lock_guard lock(steer_mutex_);
  if (auto found = steer_queues_.find(session_id); found != steer_queues_.end()) {
    dropped = std::move(found->second);
    steer_queues_.erase(found);
  }
}

}  // namespace zelvo::agents
