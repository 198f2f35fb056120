/*
 * Attaching a connection to a session runs as one critical section under that session's lock:
 * admission, the client record, the attachment and the last-use touch. The touch may push other
 * sessions out, and their ids leave the locked block in a local vector. The shorter overload runs
 * the longer one with an admission that cannot refuse. Steering messages skip the session lock and
 * go straight to the runtime's queue.
 */
#include "zelvo/agents/services/session_agent.hpp"

#include <utility>
#include <vector>

#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_release.hpp"

namespace zelvo::agents {

boost::asio::awaitable<void> prepare_session_agent(AgentServices& services, ClientId connection,
                                                   SessionAgentEntry entry, std::string session_id) {
  auto admit_all = []() { return std::expected<void, ActiveRunError>{}; };
  // The admission above cannot refuse, so the result is success and carries nothing to act on.
  auto prepared = co_await prepare_session_agent(services, connection, std::move(entry), std::move(session_id), admit_all);
  (void)prepared;
}

boost::asio::awaitable<std::expected<void, ActiveRunError>> prepare_session_agent(AgentServices& services,
                                                                                 ClientId connection,
                                                                                 SessionAgentEntry entry,
                                                                                 std::string session_id,
                                                                                 SessionAdmission admit) {
  auto& runtime = *services.runtime;
  if (services.disable_session_naming) entry.event_sender.reset();
  // Lives outside the block because the guard has to be gone before other sessions are locked;
  // waiting for a second session lock while holding this one could deadlock with a task doing the
  // reverse.
  std::vector<std::string> evicted;
  {
    auto guard = co_await runtime.lock_session(session_id);
    auto admitted = admit();
    if (!admitted) co_return admitted;
    // Comes before the install, which moves the client out of the entry.
    services.extension_manager()->insert_client(session_id, entry.client);
    runtime.install(session_id, connection,
                    ClientAttachment{std::move(entry.client), std::move(entry.event_sender)});
    evicted = runtime.touch(session_id);
  }
  co_await release_evicted_sessions(services, std::move(evicted));
  co_return std::expected<void, ActiveRunError>{};
}

boost::asio::awaitable<void> with_session_runtime(AgentServices& services, std::string session_id,
                                                  zelvo_provider_types::Message message) {
  co_await services.runtime->enqueue_steer(std::move(session_id), std::move(message));
}

}  // namespace zelvo::agents
