/*
 * Opens in-memory client connections and serves each with an agent of its own. State and services
 * meant for the whole factory are obtained through the members shared_ and factory_wide_, then put
 * into the configuration of the new agent. The serving coroutine lasts as long as its connection:
 * it waits for the close, gives running work and turns a limited time to end, destroys the
 * connection, stops the agent's forwarders and then reports how the connection ended.
 */
#include "zelvo/acp/server_factory/server_factory.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo-common/poll.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/memory_transport.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/dispatch.hpp"
#include "zelvo/agents/reply_stream.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

}  // namespace

ServerFactory::ServerFactory(ServerOptions options, std::filesystem::path data_dir,
                             boost::asio::any_io_executor executor)
    : options_(std::move(options)), data_dir_(std::move(data_dir)), executor_(std::move(executor)) {}

// Factories need to be owned by a shared_ptr, because serving a connection calls shared_from_this,
// which throws otherwise.
std::shared_ptr<ServerFactory> ServerFactory::create(ServerOptions options, std::filesystem::path data_dir,
                                                     boost::asio::any_io_executor executor) {
  return std::make_shared<ServerFactory>(std::move(options), std::move(data_dir), std::move(executor));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const SharedServerState>, std::string>>
ServerFactory::shared_state() {
  // The builder is handed to shared_ below instead of being called directly. It captures the bare
  // `this`, which holds because the awaiting coroutine keeps the factory alive.
  auto make = [this]() -> boost::asio::awaitable<std::expected<std::shared_ptr<const SharedServerState>, std::string>> {
    auto store = std::make_shared<session::SessionStore>(data_dir_);
    if (options_.scheduler) {
      server_log()->warn("the scheduler is not available in this build; --enable-scheduler has no effect");
    }
    // A setting that is missing or cannot be read as a boolean counts as false, which leaves
    // session naming on.
    bool disable_naming = config::Config::global()
                              .get_param_as("ZELVO_DISABLE_SESSION_NAMING", zelvo_common::read_bool)
                              .value_or(false);
    auto shared = std::make_shared<SharedServerState>();
    shared->server_state =
        new_server_state(std::move(store), options_.config_dir, disable_naming, options_.not_desktop, executor_);
    co_return std::shared_ptr<const SharedServerState>(std::move(shared));
  };
  auto state = co_await shared_.get_or_try_init(make);
  co_return state;
}

// The caller gets the client's end together with a coroutine that has not started yet. Nothing
// answers on that end until the caller runs the coroutine, and the factory must still exist at
// that moment.
OpenedConnection ServerFactory::open_connection() {
  auto [client_end, agent_end] = zelvo_jsonrpc::make_memory_transport_pair(executor_);
  return OpenedConnection{std::move(client_end), create_agent(std::move(agent_end))};
}

// Completes when the connection is over, not when the agent is ready. An error is either a failed
// setup, in which case nothing was served, or the message of the transport failure that ended the
// connection.
boost::asio::awaitable<std::expected<void, std::string>> ServerFactory::create_agent(
    std::unique_ptr<zelvo_jsonrpc::Transport> agent_end) {
  // Keeps the factory alive for as long as the connection is served.
  auto self = shared_from_this();
  auto shared = co_await shared_state();
  if (!shared) co_return std::unexpected(std::move(shared.error()));

  auto state = (*shared)->server_state;
  // The lambda holds its own copy of the state pointer, so building the services does not rely on
  // this coroutine's locals.
  auto make_services = [state]() { return new_agent_services(state); };
  auto services = co_await factory_wide_.get_or_try_init(make_services);
  if (!services) co_return std::unexpected(std::move(services.error()));
  AgentConfig config;
  config.builtins = options_.builtins;
  config.config_dir = options_.config_dir;
  config.additional_agent_source_roots = options_.additional_agent_source_roots;
  config.path = options_.path;
  config.provider_factory = registry_provider_factory();
  config.shared = *shared;
  config.services = std::move(*services);
  config.cli_client = state->not_desktop;
  auto agent = create_server_agent(std::move(config));
  server_log()->info("Created new ACP agent");

  std::optional<zelvo_jsonrpc::TransportError> failure;
  {
    // Each connection gets its own strand, so its handlers do not run at the same time as one
    // another while other connections proceed in parallel. The enclosing block destroys the
    // connection before the forwarders are stopped.
    zelvo_jsonrpc::Connection connection(boost::asio::make_strand(executor_), std::move(agent_end),
                                         std::make_shared<AcpDispatcher>(agent));
    co_await connection.closed();
    // The reason is copied out while the connection still exists, and is returned only after the
    // cleanup has run.
    failure = connection.end_reason();
    // The runs of a client that went away are cancelled with its connection; their works end
    // soon after, and must have ended before the connection's executor can go.
    if (!co_await connection.works_finished(std::chrono::seconds(10))) {
      server_log()->warn("ACP connection ended with work still running");
    }
    // A turn's machine runs as a task of its own and ends soon after its stream was dropped.
    // Only the sessions of this connection count: turns of other connections run on.
    std::vector<std::string> held;
    {
      // The ids are copied under the lock and the lock is released at the end of this block, so it
      // is not held during the wait below. Closed sessions are included because a turn of theirs
      // may still be running.
      auto guard = co_await agent->sessions_mutex.lock();
      held.assign(agent->sessions.begin(), agent->sessions.end());
      held.insert(held.end(), agent->closed_sessions.begin(), agent->closed_sessions.end());
    }
    // With no sessions the condition is true at once, as all_of holds for an empty list.
    std::function<bool()> machines_ended = [held = std::move(held)] {
      return std::ranges::all_of(held, [](const std::string& id) { return agents::running_machine_runs(id) == 0; });
    };
    // This limit comes on top of the earlier one, so the two waits can take about 20 seconds
    // together. Running out of time is logged and the teardown goes on.
    const bool ended = co_await zelvo_common::poll_until(std::move(machines_ended), std::chrono::seconds(10));
    if (!ended) {
      server_log()->warn("ACP connection ended with a turn still running");
    }
  }
  co_await agent->stop_forwarders();
  if (failure) co_return std::unexpected(failure->message);
  co_return std::expected<void, std::string>{};
}

}  // namespace zelvo::acp
