/*
 * Eviction works in two phases: the runtime takes ids off its last-use list, then each id is
 * locked, checked again and released. The second check matters because a session may be used again
 * between the phases. Each call to release_session here is made while that session's lock is held.
 */
#include "zelvo/agents/services/session_release.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/services/session_runtime.hpp"

namespace zelvo::agents {

boost::asio::awaitable<void> release_evicted_sessions(SessionReleaseHost& services,
                                                      std::vector<std::string> session_ids) {
  auto& runtime = services.session_runtime();
  for (auto& session_id : session_ids) {
    // The guard belongs to one iteration, so this lock is returned before the next session's is
    // awaited.
    auto guard = co_await runtime.lock_session(session_id);
    if (runtime.keep_alive(session_id)) continue;
    // The guard keeps its own copy of the id, so moving this one away does not disturb the
    // unlocking.
    co_await services.release_session(std::move(session_id));
  }
}

boost::asio::awaitable<void> release_idle_sessions(SessionReleaseHost& services) {
  auto evicted = services.session_runtime().evict_idle();
  co_await release_evicted_sessions(services, std::move(evicted));
}

boost::asio::awaitable<void> activate_session(SessionReleaseHost& services, std::string session_id) {
  auto& runtime = services.session_runtime();
  std::vector<std::string> evicted;
  {
    auto guard = co_await runtime.lock_session(session_id);
    evicted = runtime.touch(session_id);
  }
  co_await release_evicted_sessions(services, std::move(evicted));
}

boost::asio::awaitable<void> release_session_locked(SessionReleaseHost& services, std::string session_id) {
  auto guard = co_await services.session_runtime().lock_session(session_id);
  co_await services.release_session(std::move(session_id));
}

boost::asio::awaitable<void> release_session_if_untracked(SessionReleaseHost& services, std::string session_id) {
  auto& runtime = services.session_runtime();
  auto guard = co_await runtime.lock_session(session_id);
  // Checked after the wait for the lock, since activate_session may have listed the session in the
  // meantime.
  if (runtime.is_listed(session_id)) co_return;
  co_await services.release_session(std::move(session_id));
}

namespace {

// Takes the pointer by value so that the coroutine's frame owns a share of the services; a
// reference could dangle once the spawning caller returns.
boost::asio::awaitable<void> run_background_release(std::shared_ptr<SessionReleaseHost> services) {
  co_await release_idle_sessions(*services);
}

}  // namespace

void spawn_background_release(std::shared_ptr<SessionReleaseHost> services) {
  auto executor = services->background_executor();
  if (!executor) return;
  // The release belongs to no session, whichever session's task starts it.
  boost::asio::co_spawn(zelvo_common::unscoped_executor(*executor), run_background_release(std::move(services)),
                        boost::asio::detached);
}

}  // namespace zelvo::agents
