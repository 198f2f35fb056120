#pragma once

// The agent services' bookkeeping of the sessions they serve: the live sessions in last-use
// order with a capacity (idle sessions beyond it are handed back for release), one asynchronous
// lock per session, the clients attached to each session, one steering queue per session, and
// the tool-confirmation and active-run registries it consults to tell whether a session is busy.
// Nothing here is stored: forgetting a session never deletes anything of it.

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

// The capacity when ZELVO_MAX_ACTIVE_AGENTS is absent or not a non-negative integer.
inline constexpr std::size_t kDefaultMaxActiveAgents = 100;

// The configured ZELVO_MAX_ACTIVE_AGENTS, or kDefaultMaxActiveAgents.
std::size_t max_active_agents(const config::Config& config);

// The steering requests of a session, oldest first, behind an asynchronous lock: front ends
// append while a turn runs, and the turn's steering step takes them all at once.
class SteerQueue {
 public:
  boost::asio::awaitable<void> push_back(zelvo_provider_types::Message request);
  // Removes and returns every queued request, in queue order.
  boost::asio::awaitable<std::vector<zelvo_provider_types::Message>> take_all();

 private:
  AsyncMutex lock_;
  std::deque<zelvo_provider_types::Message> requests_;  // guarded by lock_
};

using ClientId = std::uint64_t;

// What the services tell a client about a session outside the events of its turns: so far, that
// the session was given a generated name.
using SessionNotification = std::variant<session::SessionNameUpdate>;
// The sending side of a client's notification channel: sending never waits, and fails once the
// client's side is gone. Each copy is one more holder of the channel.
using SessionEventSender = zelvo_common::UnboundedSender<SessionNotification>;

// One client attached to a session.
struct ClientAttachment {
  // The front end's record for the session's extensions (the client's abilities); kept and
  // handed back unread.
  std::any client_data;
  // None for a client that takes no notifications.
  std::optional<SessionEventSender> event_sender;
};

class SessionRuntime;

// Holds one session's lock; destroying it gives the lock back.
class SessionLockGuard {
 public:
  SessionLockGuard(SessionLockGuard&& other) noexcept = default;
  SessionLockGuard& operator=(SessionLockGuard&&) = delete;
  ~SessionLockGuard();

  const std::string& session_id() const { return session_id_; }

 private:
  friend class SessionRuntime;
  SessionLockGuard(std::string session_id, SessionRuntime* runtime, std::shared_ptr<AsyncMutex> lock,
                   AsyncMutex::Guard permit)
      : session_id_(std::move(session_id)), runtime_(runtime), lock_(std::move(lock)), permit_(std::move(permit)) {}

  std::string session_id_;
  SessionRuntime* runtime_;
  std::shared_ptr<AsyncMutex> lock_;
  std::optional<AsyncMutex::Guard> permit_;
};

class SessionRuntime {
 public:
  // A capacity of 0 counts as 1.
  explicit SessionRuntime(std::size_t capacity);
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  std::size_t capacity() const { return capacity_; }
  const std::shared_ptr<ActiveRuns>& active_runs() const { return active_runs_; }
  const std::shared_ptr<CoordinatorTable>& confirmations() const { return confirmations_; }

  // --- last-use order -----------------------------------------------------------------------

  // Makes the session the most recently used one and takes the idle sessions beyond the
  // capacity out of the list (never this one); they are returned least recently used first,
  // for the release step.
  std::vector<std::string> touch(std::string_view session_id);
  // The same eviction with no session spared.
  std::vector<std::string> evict_over_capacity();
  std::vector<std::string> evict_idle() { return evict_over_capacity(); }
  // The release step's re-check: true when the session is listed (used again since it was
  // evicted), or busy (then it is listed again, as the least recently used).
  bool keep_alive(std::string_view session_id);
  bool is_listed(std::string_view session_id) const;

  // Forgets the session everywhere in the runtime (list, attachments, steering queue,
  // confirmation entry) and cancels its running turn. Its lock is left alone.
  void release(std::string_view session_id);

  // --- session locks ------------------------------------------------------------------------

  // Waits until the caller holds the session's lock.
  boost::asio::awaitable<SessionLockGuard> lock_session(std::string session_id);
  // How many sessions' locks are held or waited for.
  std::size_t locked_session_count() const;

  // --- attached clients ---------------------------------------------------------------------

  // Attaches the client (again), making it the session's current client.
  void install(std::string_view session_id, ClientId client_id, ClientAttachment attachment);
  // Detaches the client; returns a copy of the attachment that is now current, if any.
  std::optional<ClientAttachment> detach(std::string_view session_id, ClientId client_id);
  bool entry_matches(std::string_view session_id, ClientId client_id) const;
  // True while any client is attached to the session.
  bool contains(std::string_view session_id) const;
  std::vector<std::string> sessions_with_client(ClientId client_id) const;
  // The current client's event sender; none when that client takes no notifications.
  std::optional<SessionEventSender> latest_event_sender(std::string_view session_id) const;

  // --- steering -----------------------------------------------------------------------------

  // The session's queue, created empty on first use.
  std::shared_ptr<SteerQueue> steer_queue(std::string_view session_id);
  // The same queue under the name the reply machine's construction uses for it.
  std::shared_ptr<SteerQueue> session_lock(std::string_view session_id) { return steer_queue(session_id); }
  boost::asio::awaitable<void> enqueue_steer(std::string session_id, zelvo_provider_types::Message request);
  // Drops the session's queue; a task still holding it keeps it, and the next use makes a new one.
  void clear(std::string_view session_id);

 private:
  friend class SessionLockGuard;

  // Under the last-use lock; consults the confirmation registry and the active runs.
  bool busy(std::string_view session_id) const;
  std::vector<std::string> evict_locked(std::optional<std::string_view> spared);
  // Drops a holder of a session's lock, and the map's entry when only the map holds it then.
  void drop_lock_holder(const std::string& session_id, std::shared_ptr<AsyncMutex>& lock);

  std::shared_ptr<ActiveRuns> active_runs_;
  std::shared_ptr<CoordinatorTable> confirmations_;
  std::size_t capacity_;

  // Lock order: last_use_mutex_ before the confirmation registry's and the active runs' locks;
  // the other locks here are taken alone.
  mutable std::mutex last_use_mutex_;
  std::list<std::string> last_use_;  // front: most recently used
  std::unordered_map<std::string, std::list<std::string>::iterator> last_use_index_;

  mutable std::mutex attachments_mutex_;
  std::map<std::string, std::vector<std::pair<ClientId, ClientAttachment>>, std::less<>> attachments_;

  std::mutex steer_mutex_;
  std::map<std::string, std::shared_ptr<SteerQueue>, std::less<>> steer_queues_;

  mutable std::mutex session_locks_mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> session_locks_;
};

}  // namespace zelvo::agents
