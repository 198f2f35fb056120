/*
 * Manages what a client connection holds on the server: its key, its attached sessions and the
 * loop that forwards effort updates. create_server_agent gives each server a key and, when there
 * is an executor, a channel of session ids. forward_effort_updates turns each received id into a
 * session update notification. At the end stop_forwarders waits for the running loops, and the
 * destructor starts the detaching of the sessions still registered under the key.
 */
#include "zelvo/acp/server/acp_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

// Shared by all connections in the process, so that each one attaches to sessions under its own
// key.
std::atomic<std::uint64_t> next_connection_key{0};

// Lets go of what the connection held.
boost::asio::awaitable<void> detach_connection(std::shared_ptr<agents::AgentServices> services,
                                               std::uint64_t connection_key) {
  for (const auto& session_id : services->runtime->sessions_with_client(connection_key)) {
    co_await detach_session(*services, session_id, connection_key);
  }
}

}  // namespace

boost::asio::awaitable<bool> detach_session(agents::AgentServices& services, std::string session_id,
                                            std::uint64_t connection_key) {
  // The guard lives until the coroutine returns, so detaching and the release or handover that
  // follows happen under one session lock.
  auto guard = co_await services.runtime->lock_session(session_id);
  auto remaining = services.runtime->detach(session_id, connection_key);
  // No client is left, so the session is released; false tells the caller so.
  if (!remaining) {
    co_await services.release_session(session_id);
    co_return false;
  }
  // The pointer form of any_cast gives null for another type instead of throwing, and the
  // extension manager is then left as it is.
  if (const auto* profile = std::any_cast<agents::ClientProfile>(&remaining->client_data)) {
    services.extension_manager()->insert_client(session_id, *profile);
  }
  co_return true;
}

AcpServer::AcpServer(AgentConfig config, std::uint64_t connection_key)
    : effort_update_sender(nullptr), config_(std::move(config)), connection_key_(connection_key) {}

AcpServer::~AcpServer() {
  const auto& services = config_.services;
  if (!services || !services->executor) return;
  // A destructor can't await, so the work runs on its own. It receives the shared services and the
  // key by value and never touches this object, which is gone by then.
  boost::asio::co_spawn(*services->executor, detach_connection(services, connection_key_), boost::asio::detached);
}

boost::asio::awaitable<void> AcpServer::stop_forwarders() {
  // Comes before the waits: the effort loop stops when its channel yields nothing more, and this
  // server's sender must not hold it open.
  effort_update_sender = zelvo_common::UnboundedSender<std::string>(nullptr);
  serving_ended.cancel();
  if (effort_forwarder_started) co_await effort_forwarder_done.cancelled();
  bool names_started = false;
  {
    // The flag is copied under the lock and the lock released before the await, so the mutex is
    // not held while the coroutine is suspended.
    std::lock_guard lock(session_name_mutex);
    names_started = name_forwarder_started;
  }
  if (names_started) co_await name_forwarder_done.cancelled();
}

std::shared_ptr<AcpServer> create_server_agent(AgentConfig config) {
  auto agent = std::make_shared<AcpServer>(std::move(config), next_connection_key.fetch_add(1));
  const auto& executor = agent->services().executor;
  // Without an executor there is no channel: the sender stays null and the receiver empty.
  if (executor) {
    auto [sender, receiver] = zelvo_common::make_unbounded_channel<std::string>(*executor);
    agent->effort_update_sender = std::move(sender);
    agent->effort_update_receiver.emplace(std::move(receiver));
  }
  return agent;
}

boost::asio::awaitable<void> forward_effort_updates(zelvo_common::UnboundedReceiver<std::string> receiver,
                                                    std::weak_ptr<AcpServer> agent,
                                                    zelvo_jsonrpc::ConnectionContext connection) {
  while (auto session_id = co_await receiver.receive()) {
    // The strong reference lasts for one round only, so waiting for the next id doesn't keep the
    // server alive. Once the server is gone, the loop ends.
    auto server = agent.lock();
    if (!server) co_return;
    {
      std::lock_guard lock(server->effort_skip_mutex);
      if (server->effort_update_skipped.contains(*session_id)) continue;
    }
    // A session this connection closed gets no updates until it is loaded again.
    bool closed = co_await is_session_closed(*server, *session_id);
    if (closed) continue;
    // A failed build or send is logged and costs only this update; the loop goes on with the next
    // id.
    auto update = co_await build_config_options_update(server, *session_id);
    if (!update) {
      server_log()->warn("Failed to build thinking-effort config update session_id={} error={}", *session_id,
                         update.error().display());
      continue;
    }
    auto sent = co_await connection.notify(std::string(zelvo_acp::method::kSessionUpdate), zelvo_acp::encode(*update));
    if (!sent) {
      server_log()->warn("Failed to forward thinking-effort config update session_id={} error={}", *session_id,
                         sent.error().message);
    }
  }
}

}  // namespace zelvo::acp
