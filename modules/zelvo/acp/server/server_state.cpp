/*
 * Builds the state that connections share and, from it, the agent services. new_server_state
 * assembles the state without waiting and only starts the opening of the session database.
 * new_agent_services takes the store and the command's choices from that state and joins them with
 * the global configuration. The state is handed out as a pointer to const, so its holders read it
 * but do not reassign its fields.
 */
#include "zelvo/acp/server/server_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/frontend/agent_services_setup.hpp"
#include "zelvo/providers/init.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::acp {

// One of the two lists is always empty: no names give {"developer"} as defaults, while {"a", "b"}
// gives just those two as requested, without "developer".
BuiltinSelection default_builtins(std::vector<std::string> with_builtin) {
  if (with_builtin.empty()) return BuiltinSelection{{"developer"}, {}};
  return BuiltinSelection{{}, std::move(with_builtin)};
}

ProviderFactory registry_provider_factory() {
  return [](std::string provider_id) -> providers::ProviderCreation {
    return providers::create_provider_probe(std::move(provider_id), {});
  };
}

namespace {

boost::asio::awaitable<void> warm_up(std::shared_ptr<session::SessionStore> store) {
  auto opened = co_await session::session_store(*store);
  // The coroutine is spawned detached and has no caller to report to, so a failure is only logged,
  // at debug level.
  if (!opened) {
    zelvo_common::log_target("zelvo::acp::server")->debug("opening the session database failed: {}",
                                                          opened.error().display());
  }
}

}  // namespace

std::shared_ptr<const ServerState> new_server_state(std::shared_ptr<session::SessionStore> store,
                                                    std::filesystem::path config_dir, bool disable_session_naming,
                                                    bool not_desktop, const boost::asio::any_io_executor& executor) {
  // warm_up gets its own copy of the shared pointer, which keeps the store alive while it opens;
  // `store` itself is still needed below.
  boost::asio::co_spawn(executor, warm_up(store), boost::asio::detached);
  auto state = std::make_shared<ServerState>();
  // Must stay ahead of the move on the next line, which leaves `store` null.
  state->inventory = std::make_shared<const providers::ProviderInventory>(store);
  state->store = std::move(store);
  state->config_dir = std::move(config_dir);
  state->disable_session_naming = disable_session_naming;
  state->not_desktop = not_desktop;
  return state;
}

boost::asio::awaitable<std::expected<std::shared_ptr<agents::AgentServices>, std::string>> new_agent_services(
    std::shared_ptr<const ServerState> state) {
  // The services are given the executor of the calling coroutine, so the caller decides where they
  // run.
  auto executor = co_await boost::asio::this_coro::executor;
  auto& config = config::Config::global();
  agents::AgentServicesConfig setup;
  setup.store = state->store;
  setup.max_active_agents = agents::max_active_agents(config);
  setup.disable_session_naming = state->disable_session_naming;
  auto services = co_await agents::agent_services_new(std::move(setup), config, executor);
  if (!services) co_return std::unexpected(services.error().message);
  (*services)->default_client = agents::ClientProfile::make(state->not_desktop);
  co_return std::move(*services);
}

}  // namespace zelvo::acp
