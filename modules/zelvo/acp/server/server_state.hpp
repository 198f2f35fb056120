#pragma once

// What every server agent of one server factory shares: the session store, the configuration
// directory and the choices of the command that started the server; and the agent services, made
// once from them when the first connection needs them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::agents {
class AgentServices;
}
namespace zelvo::session {
class SessionStore;
}
namespace zelvo::providers {
class ProviderInventory;
}

namespace zelvo::acp {

// The built-in extensions of new sessions: the defaults when the command named none, otherwise
// exactly the named ones.
struct BuiltinSelection {
  std::vector<std::string> default_builtins;
  std::vector<std::string> requested_builtins;
  bool operator==(const BuiltinSelection&) const = default;
};
BuiltinSelection default_builtins(std::vector<std::string> with_builtin);

// A further directory of agent definitions; `kind` is 0 for every root the commands make.
struct AgentSourceRoot {
  std::filesystem::path path;
  std::uint32_t kind = 0;
  bool operator==(const AgentSourceRoot&) const = default;
};

// Makes a provider by id: the registry's entry for the id and that entry's constructor.
using ProviderFactory = std::function<providers::ProviderCreation(std::string provider_id)>;
ProviderFactory registry_provider_factory();

struct ServerState {
  std::shared_ptr<session::SessionStore> store;
  std::filesystem::path config_dir;
  bool disable_session_naming = false;
  bool not_desktop = true;
  // The model inventory over `store`; every connection shares its set of keys being refreshed.
  std::shared_ptr<const providers::ProviderInventory> inventory;
};

// The state every connection of a factory shares; made once (ServerFactory::shared_state).
struct SharedServerState {
  std::shared_ptr<const ServerState> server_state;
  // The scheduler is not part of this build; a factory asked for one logs so and runs without.
};

// The shared state over `store`; opening the session database starts at once in the background
// on `executor`, so that the first request does not wait for it.
std::shared_ptr<const ServerState> new_server_state(std::shared_ptr<session::SessionStore> store,
                                                    std::filesystem::path config_dir, bool disable_session_naming,
                                                    bool not_desktop, const boost::asio::any_io_executor& executor);

// The agent services of every connection of a factory. Fails when the provider registry cannot
// be started or the tool permissions cannot be read.
boost::asio::awaitable<std::expected<std::shared_ptr<agents::AgentServices>, std::string>> new_agent_services(
    std::shared_ptr<const ServerState> state);

}  // namespace zelvo::acp
