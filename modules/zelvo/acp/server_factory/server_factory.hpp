#pragma once

// One server factory per command run: it keeps what the command decided, makes the state every
// connection shares once, and serves each new ACP connection with an agent of its own.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-common/once_cell.hpp"
#include "zelvo/acp/server/server_state.hpp"
#include "zelvo/acp/transport/connection_factory.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

struct ServerOptions {
  BuiltinSelection builtins;
  std::filesystem::path config_dir;
  std::vector<AgentSourceRoot> additional_agent_source_roots;
  // Handed on to every agent: replaces the working directory of new and forked sessions.
  std::optional<std::filesystem::path> path;
  bool not_desktop = true;
  bool scheduler = false;
};

class ServerFactory final : public ConnectionFactory, public std::enable_shared_from_this<ServerFactory> {
 public:
  // `executor` runs the connections; `data_dir` holds the session database.
  static std::shared_ptr<ServerFactory> create(ServerOptions options, std::filesystem::path data_dir,
                                               boost::asio::any_io_executor executor);

  const ServerOptions& options() const { return options_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Made on the first call that succeeds; a failed call leaves nothing behind, and the next one
  // tries again.
  boost::asio::awaitable<std::expected<std::shared_ptr<const SharedServerState>, std::string>> shared_state();

  OpenedConnection open_connection() override;

  // Serves one connection whose client speaks through `agent_end` until it ends: success when
  // the client went away, else what ended it.
  boost::asio::awaitable<std::expected<void, std::string>> create_agent(
      std::unique_ptr<zelvo_jsonrpc::Transport> agent_end);

  ServerFactory(ServerOptions options, std::filesystem::path data_dir, boost::asio::any_io_executor executor);

 private:
  ServerOptions options_;
  std::filesystem::path data_dir_;
  boost::asio::any_io_executor executor_;
  zelvo_common::AsyncOnceCell<std::shared_ptr<const SharedServerState>> shared_;
  // The agent services of every connection, made from the shared state by the first connection
  // that gets past making them (a failure leaves the cell empty for the next one).
  zelvo_common::AsyncOnceCell<std::shared_ptr<agents::AgentServices>> factory_wide_;
};

}  // namespace zelvo::acp
