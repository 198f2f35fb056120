/*
 * Turns a provider's change signals into session ids on a queue. start_provider_update_forwarding
 * obtains the subscription and hands it to provider_update_watcher, which runs as a coroutine of
 * its own, so the caller does not wait for a first change. The watcher is given the queue's sender
 * and the ending token but no pointer to the server.
 */
#include "zelvo/acp/server/provider_updates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"

namespace zelvo::acp {

boost::asio::awaitable<void> start_provider_update_forwarding(std::shared_ptr<AcpServer> server,
                                                              std::string session_id) {
  auto& services = server->services();
  if (!services.executor || !services.provider_manager) co_return;
  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, session_id);
  // A session without a provider has nothing to watch; its request goes on without a word.
  if (!provider || !*provider) co_return;
  auto updates = (*provider)->subscribe_updates();
  if (!updates) co_return;
  boost::asio::co_spawn(*services.executor,
                        provider_update_watcher(std::move(updates), server->effort_update_sender,
                                                std::move(session_id), server->serving_ended),
                        boost::asio::detached);
}

boost::asio::awaitable<void> provider_update_watcher(std::shared_ptr<zelvo_provider_types::ProviderUpdates> updates,
                                                     zelvo_common::UnboundedSender<std::string> queue,
                                                     std::string session_id,
                                                     zelvo_common::CancellationToken serving_ended) {
  while (true) {
    auto changed = co_await zelvo_common::run_unless_cancelled(serving_ended, updates->changed());
    // An empty outer result means that serving ended during the wait; an inner one that tests
    // false means that the subscription has no more changes to give.
    if (!changed || !*changed) co_return;
    // The signal's content is not passed on, so two changes queue the same id twice.
    if (!queue.send(session_id)) co_return;
  }
}

}  // namespace zelvo::acp
