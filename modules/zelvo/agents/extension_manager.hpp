#pragma once

// The running extensions of one session: starts the extensions a session record enables and
// keeps their clients, so that every lease made for the session shares them.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents {

class ExtensionManager {
 public:
  // Starts the client of one extension, or says why it could not.
  using ClientStarter = std::function<boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>>(
      const config::ExtensionConfig&)>;

  explicit ExtensionManager(ClientStarter starter) : starter_(std::move(starter)) {}

  // Makes sure the extensions the session's extension data enables are running, starting the
  // missing ones, and returns a new lease over them with their current tool lists.
  boost::asio::awaitable<AgentResult<ExtensionLease>> build_session_lease(const Session& session);

 private:
  struct Running {
    config::ExtensionConfig config;
    std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  };
  boost::asio::awaitable<AgentResult<std::shared_ptr<zelvo_mcp::ExtensionClient>>> ensure_running(
      const config::ExtensionConfig& config);

  ClientStarter starter_;
  std::mutex mutex_;
  std::map<std::string, Running, std::less<>> running_;  // by key
};

}  // namespace zelvo::agents
