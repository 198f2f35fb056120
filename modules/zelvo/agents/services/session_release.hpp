#pragma once

// Bringing sessions into the session runtime and releasing what they push out: the runtime
// only chooses the idle sessions beyond its capacity; these steps take each one's lock, re-check
// it and let the agent services release it (runtime entry, forwarded requests, extensions,
// provider). At most one session lock is held at a time, so two tasks that each evict the
// other's session never wait on each other.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelvo::agents {

class SessionRuntime;

// What the release steps need of the agent services.
class SessionReleaseHost {
 public:
  virtual ~SessionReleaseHost() = default;

  virtual SessionRuntime& session_runtime() = 0;
  // Releases one session: `SessionRuntime::release` first, then its forwarded requests, its
  // extension clients and, last, its provider. Called under the session's lock; never fails.
  virtual boost::asio::awaitable<void> release_session(std::string session_id) = 0;
  // Where background releases run; none when no asynchronous runtime is available.
  virtual std::optional<boost::asio::any_io_executor> background_executor() = 0;
};

// For each id in order: under that session's lock, releases it unless
// `SessionRuntime::keep_alive` keeps it.
boost::asio::awaitable<void> release_evicted_sessions(SessionReleaseHost& services,
                                                      std::vector<std::string> session_ids);

// The same step over the ids that `SessionRuntime::touch` handed back.
inline boost::asio::awaitable<void> release_idle_sessions(SessionReleaseHost& services,
                                                          std::vector<std::string> session_ids) {
  return release_evicted_sessions(services, std::move(session_ids));
}

// Releases the idle sessions beyond the runtime's capacity.
boost::asio::awaitable<void> release_idle_sessions(SessionReleaseHost& services);

// Makes the session the most recently used one, then releases what that pushed out (after its
// own lock is given back).
boost::asio::awaitable<void> activate_session(SessionReleaseHost& services, std::string session_id);

// Releases the session under its lock.
boost::asio::awaitable<void> release_session_locked(SessionReleaseHost& services, std::string session_id);

// Releases the session under its lock unless the runtime still lists it.
boost::asio::awaitable<void> release_session_if_untracked(SessionReleaseHost& services, std::string session_id);

// Runs `release_idle_sessions` once on a task of its own, which keeps the services alive until
// it is done; does nothing when the services offer no executor.
void spawn_background_release(std::shared_ptr<SessionReleaseHost> services);

}  // namespace zelvo::agents
